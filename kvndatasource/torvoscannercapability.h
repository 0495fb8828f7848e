#pragma once

// The scanner capability of a Torvo server, computed from the scanner
// attributes and features the server reported when its scan session opened.

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/scannercapability.h"

#include <map>
#include <memory>

class ServerLink;
class TorvoServer;

class KVNDATASOURCE_API TorvoScannerCapability : public ScannerCapability
{
public:
    // server gives the address for the log and the locale texts of the
    // choices; it is not owned and may be null (texts stay untranslated).
    TorvoScannerCapability(TorvoServer* server, const std::map<wxString, wxString>& serverAttributes,
                           const std::map<wxString, wxString>& features);
    TorvoScannerCapability(std::shared_ptr<ServerLink> link,
                           const std::map<wxString, wxString>& serverAttributes,
                           const std::map<wxString, wxString>& features);

    bool IsRemoteScanInitiationAllowed() override;
    const std::vector<ScannerAttribute>& GetScanSources() override;
    const std::vector<ScannerAttribute>& GetPageSizes() override;
    const std::vector<ScannerAttribute>& GetResolutions() override;
    const std::vector<ScannerAttribute>& GetSidesToScan() override;
    const std::vector<ScannerAttribute>& GetColorModes() override;
    const std::vector<ScannerAttribute>& GetOrientations() override;
    std::pair<std::int32_t, std::int32_t> GetMaxResolution() override;
    ScannerAttribute GetDefaultResolution() override;
    std::vector<KVNTypes::FileFormat> GetSupportedFileFormats(const ScannerAttribute settings[6]) override;
    std::vector<KVNTypes::FileFormat> GetAllFileFormats() override;
    bool IsMailBoxPasswordRequired() override;
    bool IsEngineBoxEnabled() override;
    bool IsEngineBoxUserAuthEnabled() override;
    wxString GetEngineBoxUserAuthMode() override;
    bool IsEngineBoxAccountTrackingEnabled() override;

    // The distinct values of a multi-valued setting: KEY, then KEY:1 ..
    // KEY:N where N is the number N_KEY; empty when N_KEY is missing, not a
    // number or not positive.
    std::vector<wxString> CollectAttributeValues(const wxString& key) const;

private:
    bool IsYes(const wxString& name) const;
    const wxString* Find(const wxString& name) const;
    wxString Localized(const wxString& value) const;
    void ReadMailBoxRules();
    void ReadRemoteInitiation();
    void ReadChoices(std::vector<ScannerAttribute>& list, ScannerAttribute::ScannerAttributeType type,
                     const wxString& key);
    void ReadResolutions();
    void ReadSides();
    void ExtractSupportedFileFormatAttribute();

    bool m_bRemoteInitiationAllowed = false;
    std::vector<ScannerAttribute> m_sources;
    std::vector<ScannerAttribute> m_pageSizes;
    std::vector<ScannerAttribute> m_resolutions;
    std::vector<ScannerAttribute> m_sides;
    std::vector<ScannerAttribute> m_colorModes;
    std::vector<ScannerAttribute> m_orientations;
    std::pair<std::int32_t, std::int32_t> m_maxResolution{0, 0};
    ScannerAttribute m_defaultResolution;
    std::vector<KVNTypes::FileFormat> m_fileFormats;
    std::shared_ptr<ServerLink> m_link;
    std::map<wxString, wxString> m_serverAttributes;
    std::map<wxString, wxString> m_features;
    bool m_bMailBoxPasswordRequired = false;
    bool m_bEngineBoxEnabled = false;
    bool m_bEngineBoxUserAuthEnabled = false;
    wxString m_engineBoxUserAuthMode;
    bool m_bEngineBoxAccountTracking = false;
};

#pragma once

// What a server's scanner offers and which mailbox rules the server sets.
// Computed once when a scan session opens; immutable afterwards.

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/kvntypes.h"
#include "kvndatasource/scannerattribute.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <wx/string.h>

class KVNDATASOURCE_API ScannerCapability
{
public:
    ScannerCapability();
    ScannerCapability(const ScannerCapability& other);
    ScannerCapability& operator=(const ScannerCapability& other);
    virtual ~ScannerCapability();

    virtual bool IsRemoteScanInitiationAllowed() = 0;
    // The lists stay valid as long as the capability lives.
    virtual const std::vector<ScannerAttribute>& GetScanSources() = 0;
    virtual const std::vector<ScannerAttribute>& GetPageSizes() = 0;
    virtual const std::vector<ScannerAttribute>& GetResolutions() = 0;
    virtual const std::vector<ScannerAttribute>& GetSidesToScan() = 0;
    virtual const std::vector<ScannerAttribute>& GetColorModes() = 0;
    virtual const std::vector<ScannerAttribute>& GetOrientations() = 0;
    virtual std::pair<std::int32_t, std::int32_t> GetMaxResolution() = 0;
    virtual ScannerAttribute GetDefaultResolution() = 0;
    // settings: the six settings of a scan, indexed by their type.
    virtual std::vector<KVNTypes::FileFormat> GetSupportedFileFormats(const ScannerAttribute settings[6]) = 0;
    virtual std::vector<KVNTypes::FileFormat> GetAllFileFormats() = 0;
    virtual bool IsMailBoxPasswordRequired() = 0;
    virtual bool IsEngineBoxEnabled() = 0;
    virtual bool IsEngineBoxUserAuthEnabled() = 0;
    virtual wxString GetEngineBoxUserAuthMode() = 0;
    virtual bool IsEngineBoxAccountTrackingEnabled() = 0;
};

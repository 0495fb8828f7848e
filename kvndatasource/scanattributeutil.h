#pragma once

// The scan component's copy of the server's scanner attributes and features,
// and the attribute list of a scan start built from them.

#include "kvndatasource/scannerattribute.h"
#include "kvndatasource/serverapiutil.h"

#include <velkora/velkora.h>

#include <map>
#include <memory>
#include <string>

#include <wx/string.h>

class LocaleComponent;

class ScanAttributeUtil
{
public:
    using AttributeMap = std::map<wxString, wxString>;

    ScanAttributeUtil(const AttributeMap& serverAttributes, const AttributeMap& features,
                      std::shared_ptr<LocaleComponent> locale);

    void SetMaps(const AttributeMap& serverAttributes, const AttributeMap& features);
    const AttributeMap& GetServerAttributes() const { return m_serverAttributes; }

    // The list for a scan start; release with VelkoraUtil::FreeScanAttributes.
    ScanAttributes* BuildInitiateScanAttributes(const ScannerAttribute settings[6]);
    void AddPageSizeAttributes(VelkoraUtil::KeyValueList& list, const ScannerAttribute& pageSize);
    void AddDuplexAttributes(VelkoraUtil::KeyValueList& list, const ScannerAttribute& sides);
    void AddUserAttributes(VelkoraUtil::KeyValueList& list);
    // text converted to UTF-8 by the server, or text unchanged.
    void DecodeServerString(const std::string& language, const std::string& text, std::string& result);

    // The name of the user this process runs as.
    static std::string GetUserName();

private:
    AttributeMap m_serverAttributes;
    AttributeMap m_features;
    std::shared_ptr<LocaleComponent> m_pLocale;
};

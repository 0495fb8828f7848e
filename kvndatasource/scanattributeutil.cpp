/*
 * Turns the chosen settings of a scan into the key and value list that starts it.
 * BuildInitiateScanAttributes passes one growing list through the Add methods and converts it
 * last. The stored server attributes decide on mixed page sizes, the stored features on a UTF-8
 * user name, which the locale component converts.
 */
#include "kvndatasource/scanattributeutil.h"

#include "kvndatasource/localecomponent.h"
#include "kvndatasource/scanattributekeys.h"
#include "platform/username.h"

ScanAttributeUtil::ScanAttributeUtil(const AttributeMap& serverAttributes, const AttributeMap& features,
                                     std::shared_ptr<LocaleComponent> locale)
    : m_serverAttributes(serverAttributes), m_features(features), m_pLocale(std::move(locale))
{
}

void ScanAttributeUtil::SetMaps(const AttributeMap& serverAttributes, const AttributeMap& features)
{
    m_serverAttributes = serverAttributes;
    m_features = features;
}

// The array is indexed by ScannerAttributeType, so it must hold all six entries in enum order;
// only each entry's value is read, not its own type or key.
ScanAttributes* ScanAttributeUtil::BuildInitiateScanAttributes(const ScannerAttribute settings[6])
{
    VelkoraUtil::KeyValueList list;

    const wxString& source = settings[ScannerAttribute::ScanSource].value;
    // An unset source is sent as PLATEN, while the other settings are left out when empty.
    list.emplace_back(g_keyScanSource, source.empty() ? g_keyPlaten : source);

    // The server takes one number for both directions.
    const wxString& resolution = settings[ScannerAttribute::Resolution].value;
    if (!resolution.empty())
    {
        list.emplace_back(wxS("RAW_X_RES"), resolution);
        list.emplace_back(wxS("RAW_Y_RES"), resolution);
    }

    AddPageSizeAttributes(list, settings[ScannerAttribute::PageSize]);
    AddDuplexAttributes(list, settings[ScannerAttribute::SidesToScan]);

    const wxString& colorMode = settings[ScannerAttribute::ColorMode].value;
    if (!colorMode.empty())
        list.emplace_back(g_keyColorMode, colorMode);
    const wxString& orientation = settings[ScannerAttribute::Orientation].value;
    if (!orientation.empty())
        list.emplace_back(g_keyOrientation, orientation);

    AddUserAttributes(list);
    return VelkoraUtil::MakeScanAttributes(list);
}

void ScanAttributeUtil::AddPageSizeAttributes(VelkoraUtil::KeyValueList& list,
                                              const ScannerAttribute& pageSize)
{
    if (pageSize.value.empty())
        return;
    list.emplace_back(wxS("PAGESIZE"), pageSize.value);
    if (pageSize.value == wxS("AUTO_PAGESIZE"))
    {
        // Mixed sizes are requested only together with automatic size, and only if the server
        // reports yes, in any letter case; a missing entry counts as no.
        auto it = m_serverAttributes.find(wxS("E_MIXED_PAGESIZE"));
        if (it != m_serverAttributes.end() && it->second.IsSameAs(wxS("YES"), false))
            list.emplace_back(wxS("MIXED_PAGESIZE"), wxS("ON"));
    }
}

void ScanAttributeUtil::AddDuplexAttributes(VelkoraUtil::KeyValueList& list, const ScannerAttribute& sides)
{
    // Both keys state the same choice and must change together: YES with 1, NO with 0. Any other
    // value, an empty one included, adds neither.
    if (sides.value == wxS("SCAN_DOUBLE_SIDE"))
    {
        list.emplace_back(wxS("SCAN_DOUBLE_SIDE"), wxS("YES"));
        list.emplace_back(wxS("Duplex"), wxS("1"));
    }
    else if (sides.value == wxS("SCAN_SINGLE_SIDE"))
    {
        list.emplace_back(wxS("SCAN_DOUBLE_SIDE"), wxS("NO"));
        list.emplace_back(wxS("Duplex"), wxS("0"));
    }
}

void ScanAttributeUtil::AddUserAttributes(VelkoraUtil::KeyValueList& list)
{
    // Held as a string of its own length: a decoded name of any length fits.
    std::string userName = GetUserName();

    auto feature = m_features.find(wxS("UTF8_VERSION"));
    long version = 0;
    // ToLong succeeds only when the whole text is a number, so "2" enters here, while "1", "2.1"
    // or a missing feature sends USERNAME alone.
    if (feature != m_features.end() && feature->second.ToLong(&version, 10) && version >= 2)
    {
        std::string language = m_pLocale ? std::string(m_pLocale->GetLanguage().utf8_str()) : std::string();
        std::string decoded;
        DecodeServerString(language, userName, decoded);
        // USERNAME below then carries the converted name too, so both entries agree.
        userName = decoded;
        list.emplace_back(wxS("UTF8_USERNAME"), wxString::FromUTF8(decoded.c_str()));
    }
    list.emplace_back(wxS("USERNAME"), VelkoraUtil::FromLocal(userName.c_str()));
}

void ScanAttributeUtil::DecodeServerString(const std::string& language, const std::string& text,
                                           std::string& result)
{
    // Only exactly "ja" selects SJIS; "ja_JP" or an empty language is read as ISO8859_1.
    const std::string source = language == "ja" ? "SJIS" : "ISO8859_1";
    std::string decoded;
    if (m_pLocale && m_pLocale->DecodeString(source, text, "UTF8NOBOM", decoded))
        result = decoded;
    else
        result = text;
}

std::string ScanAttributeUtil::GetUserName()
{
    return kvnplatform::GetUserNameA();
}

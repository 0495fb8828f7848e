/*
 * Turns the attribute texts reported by a scanner into ready lists, flags and defaults. The
 * constructor does the whole computation: it copies the attribute map, then each reading step
 * looks up values through Find, IsYes or CollectAttributeValues and fills its own members. The
 * getters afterwards just hand out the stored results, so changed scanner settings need a new
 * object. Lists of choices start with the unnumbered value and follow the server's numbering,
 * except resolutions, which are sorted by size and have their default stored apart. Missing or
 * unreadable attributes raise no error; they give an empty list, a false flag or a built-in
 * fallback.
 */
#include "kvndatasource/torvoscannercapability.h"

#include "kvndatasource/localecomponent.h"
#include "kvndatasource/scanattributekeys.h"
#include "kvndatasource/torvoserver.h"
#include "kvnservices/kvnlogger.h"

#include <algorithm>
#include <limits>

#include <wx/intl.h>

namespace
{

// A whole base-10 number, as the server writes counts and resolutions.
bool ReadNumber(const wxString& text, long& number)
{
    // ToLong succeeds only if the whole text is a number, so "600" passes and "600 dpi" fails. A
    // minus sign is accepted; callers that need a positive number check for it themselves.
    return !text.empty() && text.ToLong(&number, 10);
}

// The decimal text of a positive index as the server writes it: digits
// only, no leading zero.
bool ReadIndex(const wxString& text, long& index)
{
    // Refusing a leading zero rules out index 0 and keeps "01" from passing as a second spelling
    // of index 1. The empty test must come first, as there is no first character to look at
    // otherwise.
    if (text.empty() || text[0] == '0')
        return false;
    for (wxUniChar c : text)
    {
        if (c < '0' || c > '9')
            return false;
    }
    // Digits alone can still overflow a long; ToLong then reports failure and the entry is
    // ignored.
    return text.ToLong(&index, 10);
}

} // namespace

// Takes just the link from the server, so the object does not depend on the server's lifetime. A
// null server becomes a null link, which Localized and the file format fallback both allow for.
TorvoScannerCapability::TorvoScannerCapability(TorvoServer* server,
                                               const std::map<wxString, wxString>& serverAttributes,
                                               const std::map<wxString, wxString>& features)
    : TorvoScannerCapability(server ? server->GetLink() : nullptr, serverAttributes, features)
{
}

// The maps are copied, so the caller's may go away afterwards. The steps in the body read the
// copied attributes, which is why they run after the member initialisers.
TorvoScannerCapability::TorvoScannerCapability(std::shared_ptr<ServerLink> link,
                                               const std::map<wxString, wxString>& serverAttributes,
                                               const std::map<wxString, wxString>& features)
    : m_link(std::move(link)), m_serverAttributes(serverAttributes), m_features(features)
{
    ReadMailBoxRules();
    ReadRemoteInitiation();
    ReadChoices(m_sources, ScannerAttribute::ScanSource, g_keyScanSource);
    ReadChoices(m_pageSizes, ScannerAttribute::PageSize, g_keyPageSize);
    ReadResolutions();
    ReadSides();
    ReadChoices(m_colorModes, ScannerAttribute::ColorMode, g_keyColorMode);
    // Both attributes must say yes before the choices are read; otherwise the orientation list
    // stays empty.
    if (IsYes(wxS("S_ORIENTATION")) && IsYes(wxS("E_ORIENTATION")))
        ReadChoices(m_orientations, ScannerAttribute::Orientation, g_keyOrientation);

    // Needs m_resolutions filled. Values that are not numbers, or that do not fit 32 bits, are
    // skipped before the narrowing cast below. With "600", "300" and "AUTO" the result is {600,
    // 600}; with no usable number it stays {0, 0}.
    long largest = 0;
    bool any = false;
    for (const auto& resolution : m_resolutions)
    {
        long number = 0;
        if (!ReadNumber(resolution.value, number) || number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max())
            continue;
        if (!any || number > largest)
            largest = number;
        any = true;
    }
    m_maxResolution = {static_cast<std::int32_t>(largest), static_cast<std::int32_t>(largest)};

    ExtractSupportedFileFormatAttribute();
}

// Returns a pointer into m_serverAttributes, so that a missing attribute (null) can be told from
// one sent with an empty value. The pointer holds as long as the map is not changed.
const wxString* TorvoScannerCapability::Find(const wxString& name) const
{
    const auto it = m_serverAttributes.find(name);
    return it == m_serverAttributes.end() ? nullptr : &it->second;
}

// Letter case does not matter, and a missing attribute counts as no.
bool TorvoScannerCapability::IsYes(const wxString& name) const
{
    const wxString* value = Find(name);
    return value && value->CmpNoCase(wxS("YES")) == 0;
}

wxString TorvoScannerCapability::Localized(const wxString& value) const
{
    // Falls back to the server's own text when there is no link or no locale component. The
    // connect sequence installs the locale before it makes the scan component, so the texts can be
    // translated here, once, at construction.
    if (m_link)
    {
        if (auto locale = m_link->GetLocaleComponent())
            return locale->GetLocalizedString(value);
    }
    return value;
}

std::vector<wxString> TorvoScannerCapability::CollectAttributeValues(const wxString& key) const
{
    std::vector<wxString> result;
    const wxString* countText = Find(wxS("N_") + key);
    // The count decides whether anything is read: without a positive N_ value even a plain KEY
    // entry is ignored. With N_KEY = 2, KEY = "A", KEY:1 = "A", KEY:2 = "B" and KEY:3 = "C" the
    // result is "A", "B": the repeat is dropped and index 3 lies beyond the count.
    long count = 0;
    if (!countText || !ReadNumber(*countText, count) || count <= 0)
        return result;

    auto append = [&result](const wxString& value)
    {
        if (std::find(result.begin(), result.end(), value) == result.end())
            result.push_back(value);
    };
    // The unnumbered value goes in first; ReadResolutions relies on this to find the default.
    if (const wxString* value = Find(key))
        append(*value);

    // KEY:1 .. KEY:N in index order. Walk the names the server actually sent
    // rather than counting to N, so an absurd count costs nothing.
    const wxString prefix = key + wxS(":");
    std::vector<std::pair<long, const wxString*>> indexed;
    for (auto it = m_serverAttributes.lower_bound(prefix);
         it != m_serverAttributes.end() && it->first.StartsWith(prefix); ++it)
    {
        long index = 0;
        if (ReadIndex(it->first.Mid(prefix.length()), index) && index <= count)
            indexed.emplace_back(index, &it->second);
    }
    // The map orders names as text, which puts KEY:10 before KEY:2, so the entries are sorted
    // again by number.
    std::sort(indexed.begin(), indexed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : indexed)
        append(*entry.second);
    return result;
}

void TorvoScannerCapability::ReadMailBoxRules()
{
    m_bMailBoxPasswordRequired = IsYes(wxS("E_MBOX_PASSWORD"));
    m_bEngineBoxEnabled = IsYes(wxS("ENGINEBOX_ENABLED"));
    if (const wxString* mode = Find(wxS("ENGINEBOX_USERAUTH")))
    {
        // The mode text is kept as sent, whatever it is, while the flag is set for just these two
        // spellings, compared with letter case.
        m_engineBoxUserAuthMode = *mode;
        m_bEngineBoxUserAuthEnabled = (*mode == wxS("INTERNAL") || *mode == wxS("EXTERNAL"));
    }
    const wxString* tracking = Find(wxS("ENGINEBOX_ACCOUNTTRACK"));
    // Tracking counts as on for any value other than an empty one or "OFF"; a missing attribute
    // means off.
    m_bEngineBoxAccountTracking = tracking && !tracking->empty() && *tracking != wxS("OFF");
}

void TorvoScannerCapability::ReadRemoteInitiation()
{
    // A lock holder of NONE or REMOTE allows remote starts by itself. With any other holder, or
    // none reported, one of the two yes/no attributes has to allow them.
    bool lockAllows = false;
    const wxString* lockBy = Find(wxS("SCAN_INIT_LOCKBY"));
    if (lockBy && (lockBy->CmpNoCase(wxS("NONE")) == 0 || lockBy->CmpNoCase(wxS("REMOTE")) == 0))
        lockAllows = true;
    else
        lockAllows = IsYes(wxS("SCAN_REMOTE_INIT")) || IsYes(wxS("REMOTE_SCAN_INIT"));
    // The disabling attribute has to say yes to take effect, so its absence blocks nothing,
    // whereas an absent SCAN_ENABLED does refuse remote starts.
    m_bRemoteInitiationAllowed =
        lockAllows && !IsYes(wxS("KVN_DISABLE_INITIATE")) && IsYes(wxS("SCAN_ENABLED"));
}

void TorvoScannerCapability::ReadChoices(std::vector<ScannerAttribute>& list,
                                         ScannerAttribute::ScannerAttributeType type, const wxString& key)
{
    // Keeps the raw value, used for comparing settings, next to its translated text.
    for (const wxString& value : CollectAttributeValues(key))
        list.emplace_back(type, key, value, Localized(value));
}

void TorvoScannerCapability::ReadResolutions()
{
    std::vector<wxString> values = CollectAttributeValues(g_keyResolution);
    // Must be taken before the sort, while the server's first value is still in front.
    const wxString defaultValue = values.empty() ? wxString() : values.front();

    // Numbers first, largest first; values that are not numbers follow in
    // the server's order. (A strict weak ordering, which std::sort needs.)
    std::stable_sort(values.begin(), values.end(),
                     [](const wxString& a, const wxString& b)
                     {
                         long numberA = 0;
                         long numberB = 0;
                         const bool isNumberA = ReadNumber(a, numberA);
                         const bool isNumberB = ReadNumber(b, numberB);
                         if (isNumberA && isNumberB)
                             return numberA > numberB;
                         return isNumberA && !isNumberB;
                     });

    // For the values "300", "600", "200" the list becomes 600, 300, 200 and the default is still
    // 300. With no values the default stays an empty-constructed attribute.
    bool defaultFound = false;
    for (const wxString& value : values)
    {
        m_resolutions.emplace_back(ScannerAttribute::Resolution, g_keyResolution, value,
                                   wxString::Format(_("%s dpi"), value));
        if (!defaultFound && value == defaultValue)
        {
            m_defaultResolution = m_resolutions.back();
            defaultFound = true;
        }
    }
}

void TorvoScannerCapability::ReadSides()
{
    // Single-sided is offered without asking the server; double-sided is added only on a yes.
    m_sides.emplace_back(ScannerAttribute::SidesToScan, g_keySidesToScan, g_keyScanSingleSide,
                         wxString(_("Single-Sided")));
    if (IsYes(wxS("SUPPORT_DUPLEX")))
        m_sides.emplace_back(ScannerAttribute::SidesToScan, g_keySidesToScan, g_keyScanDoubleSide,
                             wxString(_("Double-Sided")));
}

void TorvoScannerCapability::ExtractSupportedFileFormatAttribute()
{
    // Formats other than these three are dropped, so a server that lists nothing else ends up in
    // the fallback below, just like one that lists none.
    for (const wxString& value : CollectAttributeValues(g_keyFile_Format))
    {
        if (value.CmpNoCase(g_keyPDF) == 0)
            m_fileFormats.push_back(KVNTypes::PDF);
        else if (value.CmpNoCase(g_keyTIFF) == 0)
            m_fileFormats.push_back(KVNTypes::TIFF);
        else if (value.CmpNoCase(g_keyJPEG) == 0)
            m_fileFormats.push_back(KVNTypes::JPEG);
    }
    if (m_fileFormats.empty())
    {
        const wxString ip = m_link ? m_link->GetIP() : wxString();
        KVN_LOG_DEBUG << ip << ", Server returned 0 file formats, defaulting...";
        m_fileFormats = {KVNTypes::PDF, KVNTypes::TIFF};
    }
}

bool TorvoScannerCapability::IsRemoteScanInitiationAllowed()
{
    return m_bRemoteInitiationAllowed;
}
// The reference points into this object and is valid no longer than it. The lists are filled
// during construction and not changed by the methods here; the same goes for the getters that
// follow.
const std::vector<ScannerAttribute>& TorvoScannerCapability::GetScanSources()
{
    return m_sources;
}
const std::vector<ScannerAttribute>& TorvoScannerCapability::GetPageSizes()
{
    return m_pageSizes;
}
const std::vector<ScannerAttribute>& TorvoScannerCapability::GetResolutions()
{
    return m_resolutions;
}
const std::vector<ScannerAttribute>& TorvoScannerCapability::GetSidesToScan()
{
    return m_sides;
}
const std::vector<ScannerAttribute>& TorvoScannerCapability::GetColorModes()
{
    return m_colorModes;
}
const std::vector<ScannerAttribute>& TorvoScannerCapability::GetOrientations()
{
    return m_orientations;
}
std::pair<std::int32_t, std::int32_t> TorvoScannerCapability::GetMaxResolution()
{
    return m_maxResolution;
}
ScannerAttribute TorvoScannerCapability::GetDefaultResolution()
{
    return m_defaultResolution;
}

std::vector<KVNTypes::FileFormat> TorvoScannerCapability::GetSupportedFileFormats(
    const ScannerAttribute settings[6])
{
    // Works on a copy, so the stored list keeps JPEG for the next call. A null settings pointer
    // skips the filter; otherwise the array must reach the colour mode entry. If JPEG is the sole
    // format, black and white gives an empty result.
    std::vector<KVNTypes::FileFormat> formats = m_fileFormats;
    // Black and white cannot be delivered as JPEG.
    if (settings && settings[ScannerAttribute::ColorMode].value == g_keyBlack_White)
    {
        const auto jpeg = std::find(formats.begin(), formats.end(), KVNTypes::JPEG);
        if (jpeg != formats.end())
            formats.erase(jpeg);
    }
    return formats;
}

std::vector<KVNTypes::FileFormat> TorvoScannerCapability::GetAllFileFormats()
{
    return m_fileFormats;
}
bool TorvoScannerCapability::IsMailBoxPasswordRequired()
{
    return m_bMailBoxPasswordRequired;
}
bool TorvoScannerCapability::IsEngineBoxEnabled()
{
    return m_bEngineBoxEnabled;
}
bool TorvoScannerCapability::IsEngineBoxUserAuthEnabled()
{
    return m_bEngineBoxUserAuthEnabled;
}
wxString TorvoScannerCapability::GetEngineBoxUserAuthMode()
{
    return m_engineBoxUserAuthMode;
}
bool TorvoScannerCapability::IsEngineBoxAccountTrackingEnabled()
{
    return m_bEngineBoxAccountTracking;
}

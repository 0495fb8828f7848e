/*
 * Checks a mapping's folder against the file system and its server address against the rules for
 * names. An address passes when either the IPv4 check or the host name check accepts it. The host
 * name check walks the text once, judging each label when its dot arrives and the last one after
 * the loop. No state is kept between calls.
 */
#include "dirlink/common/mappingchecks.h"

#include "kvnservices/kvnservicesutil.h"

#include <wx/filename.h>
#include <wx/log.h>

#include <unistd.h>

namespace
{

bool IsAsciiLetterOrDigit(wxUniChar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsHostName(const wxString& text)
{
    if (text.empty() || text.length() > 253)
        return false;
    size_t labelLength = 0;
    bool labelAllDigits = true;
    wxUniChar previous = '.';
    for (wxUniChar c : text)
    {
        if (c == '.')
        {
            if (labelLength == 0 || previous == '-')
                return false;
            labelLength = 0;
            labelAllDigits = true;
        }
        else
        {
            const bool hyphen = c == '-';
            // The length grows only for an accepted character, so the 64th of a label is the first
            // refused. A hyphen at length 0 would start the label.
            if ((!hyphen && !IsAsciiLetterOrDigit(c)) || (hyphen && labelLength == 0) || ++labelLength > 63)
                return false;
            labelAllDigits = labelAllDigits && c >= '0' && c <= '9';
        }
        previous = c;
    }
    // "10.0.0.300" is a mistyped address, not a name.
    return labelLength != 0 && previous != '-' && !labelAllDigits;
}

} // namespace

bool IsWritableFolder(const wxString& folder)
{
    wxLogNull quiet;
    if (folder.empty() || !wxFileName::DirExists(folder))
        return false;
    // Creating a file takes both write and search permission.
    return ::access(folder.fn_str(), W_OK | X_OK) == 0;
}

bool IsServerAddress(const wxString& text)
{
    return KVNServicesUtil::isValidIPv4AddressFormat(text) || IsHostName(text);
}

bool IsMappedFolder(const ServerSettingsList& servers, const wxString& folder)
{
    for (const ServerSettings& server : servers)
        for (const auto& entry : server.m_mapMappedFolders)
            if (entry.second.m_strFolder == folder)
                return true;
    return false;
}

#include "platform/registry.h"

#include "platform/atomicfile.h"
#include "platform/textconv.h"

#include <wx/crt.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>

namespace kvnplatform
{

namespace
{

// Far above any real registry file, far below what could stall a reader.
constexpr wxFileOffset kMaxFileBytes = 1 << 20;

// The file's text. False when it exists but cannot be read whole, or is
// larger than any registry file: then nothing may be written over it either.
bool ReadText(const wxString& path, wxString& text)
{
    text.clear();
    wxLogNull noLog;
    if (!wxFileName::FileExists(path))
        return true;
    wxFFile file;
    if (!file.Open(path, "rb"))
        return false;
    const wxFileOffset length = file.Length();
    if (length < 0 || length > kMaxFileBytes)
    {
        std::fprintf(stderr, "registry file %s is larger than %ld bytes and is not read\n",
                     static_cast<const char*>(path.utf8_str()), static_cast<long>(kMaxFileBytes));
        return false;
    }
    return file.ReadAll(&text, wxConvUTF8);
}

std::vector<wxString> SplitLines(const wxString& text)
{
    std::vector<wxString> lines;
    wxString line;
    for (wxString::const_iterator it = text.begin(); it != text.end(); ++it)
    {
        if (*it == '\n')
        {
            lines.push_back(line);
            line.clear();
        }
        else if (*it != '\r')
        {
            line += *it;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

bool IsKeyLine(const wxString& line, wxString& key)
{
    const wxString trimmed = wxString(line).Trim(true).Trim(false);
    if (trimmed.length() < 2 || !trimmed.StartsWith(wxS("[")) || !trimmed.EndsWith(wxS("]")))
        return false;
    key = trimmed.Mid(1, trimmed.length() - 2).Trim(true).Trim(false);
    return true;
}

bool IsValueLine(const wxString& line, wxString& name, wxString& value)
{
    const wxString trimmed = wxString(line).Trim(false);
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#')
        return false;
    const size_t eq = trimmed.find('=');
    if (eq == wxString::npos)
        return false;
    name = trimmed.Left(eq).Trim(true);
    value = trimmed.Mid(eq + 1);
    return !name.empty();
}

// A key or value name: read back trimmed, so without white space at either
// end; one line, so without control characters.
bool IsName(const wxString& name)
{
    return !name.empty() && !HoldsControlCharacter(name) && !wxIsspace(name[0]) && !wxIsspace(name.Last());
}

// Replaces the value in its key, or adds it at the key's end, or adds the key.
void SetValue(std::vector<wxString>& lines, const MachineRegistryValue& set)
{
    bool inKey = false;
    size_t insertAt = wxString::npos;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        wxString lineKey, lineName, lineValue;
        if (IsKeyLine(lines[i], lineKey))
        {
            if (inKey)
                break;
            inKey = lineKey.IsSameAs(set.key, false);
            if (inKey)
                insertAt = i + 1;
        }
        else if (inKey)
        {
            if (IsValueLine(lines[i], lineName, lineValue) && lineName.IsSameAs(set.name, false))
            {
                lines[i] = set.name + wxS("=") + set.value;
                return;
            }
            if (!wxString(lines[i]).Trim().empty())
                insertAt = i + 1;
        }
    }
    if (insertAt == wxString::npos)
    {
        lines.push_back(wxS("[") + set.key + wxS("]"));
        insertAt = lines.size();
    }
    lines.insert(lines.begin() + insertAt, set.name + wxS("=") + set.value);
}

} // namespace

wxString MachineRegistryFile()
{
    const char* overridePath = std::getenv("KVN_REGISTRY_FILE");
    if (overridePath != nullptr && *overridePath != '\0')
        return wxString::FromUTF8(overridePath);
    return wxS("/etc/Kavenna/registry");
}

bool ReadMachineRegistryString(const wxString& key, const wxString& name, wxString& value)
{
    wxString text;
    if (!ReadText(MachineRegistryFile(), text))
        return false;
    bool inKey = false;
    for (const wxString& line : SplitLines(text))
    {
        wxString lineKey, lineName, lineValue;
        if (IsKeyLine(line, lineKey))
            inKey = lineKey.IsSameAs(key, false);
        else if (inKey && IsValueLine(line, lineName, lineValue) && lineName.IsSameAs(name, false))
        {
            value = lineValue;
            return true;
        }
    }
    return false;
}

bool IsMachineRegistryKeyName(const wxString& key)
{
    return IsName(key) && key.find_first_of(wxS("[]")) == wxString::npos;
}

bool IsMachineRegistryValueName(const wxString& name)
{
    return IsName(name) && name.find_first_of(wxS("[]=")) == wxString::npos && name[0] != ';' &&
           name[0] != '#';
}

bool IsMachineRegistryValue(const wxString& value)
{
    return !HoldsControlCharacter(value);
}

bool WriteMachineRegistryString(const wxString& key, const wxString& name, const wxString& value)
{
    return WriteMachineRegistryStrings({{key, name, value}});
}

bool WriteMachineRegistryStrings(const std::vector<MachineRegistryValue>& values)
{
    for (const MachineRegistryValue& each : values)
    {
        if (!IsMachineRegistryKeyName(each.key) || !IsMachineRegistryValueName(each.name) ||
            !IsMachineRegistryValue(each.value))
            return false;
    }
    const wxString path = MachineRegistryFile();
    wxString current;
    if (!ReadText(path, current))
        return false;
    std::vector<wxString> lines = SplitLines(current);
    for (const MachineRegistryValue& each : values)
        SetValue(lines, each);

    wxString text;
    for (const wxString& line : lines)
        text += line + wxS("\n");
    const wxScopedCharBuffer utf8 = text.utf8_str();
    if (static_cast<wxFileOffset>(utf8.length()) > kMaxFileBytes)
        return false;

    wxLogNull noLog;
    const wxFileName fileName(path);
    if (!fileName.GetPath().empty() &&
        !wxFileName::Mkdir(fileName.GetPath(), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL))
        return false;
    // Beside the file, then renamed over it: a failed write keeps the old file.
    return WriteFileReplacing(std::string(path.fn_str()), std::string(utf8.data(), utf8.length()));
}

} // namespace kvnplatform

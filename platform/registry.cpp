#include "platform/registry.h"

#include "platform/folderwalk.h"
#include "platform/storeupdate.h"
#include "platform/textconv.h"
#include "platform/username.h"

#include <wx/crt.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvnplatform
{

namespace
{

// Far above any real registry file, far below what could stall a reader.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// Whether the path's last part names a folder ("sub/", ".", ".."), which no
// file can take the place of.
bool NamesAFolder(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return last.empty() || last == "." || last == "..";
}

// The file as reached through its folder's descriptor: the folder's way is
// walked once (platform/folderwalk.h), and the file is named through the
// descriptor from then on, so that no link put on the way later leads the
// read, the lock or the rewrite into another folder.
struct ReachedFile
{
    FolderDescriptor folder; // closed when the folder is not there
    std::string access;      // the file's name through the descriptor
    // The way is in the hands of a user other than this one (root on a
    // user's folder), who could put a link of theirs at the file's name:
    // the file is then not opened through a link, which could name a file
    // of root's that the rewrite would open to all.
    bool inAnotherUsersFolder = false;
};

// False, with the cause, when the way to the file's folder may not be taken
// (a link of a user's that leads out of that user's folders...). With
// make, a missing folder is made through the walk.
bool ReachFile(const std::string& path, bool make, ReachedFile& file, std::string& why)
{
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    ReachedFolder reached = ReachFolder(folder, make ? MissingFolders::Make : MissingFolders::Allow, 0777);
    if (!reached.Reached())
    {
        why = reached.problem;
        return false;
    }
    file.inAnotherUsersFolder = !reached.handedOverAt.empty();
    if (!reached.whole)
    {
        if (make)
        {
            why = "its folder " + ShownOnOneLine(folder) + " is not made in a folder of the user " +
                  ShownUserName(reached.owner);
            return false;
        }
        return true;
    }
    file.folder = std::move(reached.folder);
    file.access = file.folder.Path() + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
    return true;
}

// The file's lines, each without its line feed (a carriage return before it
// stays, and is written back as it was). A missing file (or folder) has none.
// Refused or Damaged, with the cause in why, when the file cannot be read whole.
StoreReadState ReadLinesOf(const std::string& path, const ReachedFile& file, std::vector<std::string>& lines,
                           std::string& why)
{
    lines.clear();
    why.clear();
    if (NamesAFolder(path))
    {
        why = "the path names a folder, not a file";
        return StoreReadState::Refused;
    }
    if (!file.folder.IsOpen())
        return StoreReadState::Missing; // no folder, no file
    // O_NONBLOCK: a FIFO in the file's place must not hang the open.
    const bool noLink = file.inAnotherUsersFolder;
    const int fd = ::open(file.access.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noLink ? O_NOFOLLOW : 0));
    if (fd < 0)
    {
        if (errno == ENOENT)
            return StoreReadState::Missing;
        why = noLink && errno == ELOOP ? "it is a link in a folder of another user" : std::strerror(errno);
        return StoreReadState::Refused;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0)
        why = std::strerror(errno);
    else if (S_ISDIR(info.st_mode))
        why = "it is a folder";
    else if (!S_ISREG(info.st_mode))
        why = "it is not a regular file";
    std::string bytes;
    // One byte more than the limit tells a file that is larger, or grew.
    char buffer[65536];
    while (why.empty() && bytes.size() <= kMaxFileBytes)
    {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            why = std::strerror(errno);
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (why.empty() && bytes.size() > kMaxFileBytes)
        why = "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    if (!why.empty())
        return StoreReadState::Refused;

    std::string::size_type start = 0;
    while (start < bytes.size())
    {
        std::string::size_type end = bytes.find('\n', start);
        if (end == std::string::npos)
            end = bytes.size();
        lines.push_back(bytes.substr(start, end - start));
        if (!IsUtf8(lines.back()))
        {
            why = "line " + std::to_string(lines.size()) + " is not UTF-8";
            lines.clear();
            return StoreReadState::Damaged;
        }
        start = end + 1;
    }
    return StoreReadState::Read;
}

bool ReadLines(const std::string& path, const ReachedFile& file, std::vector<std::string>& lines,
               std::string& error)
{
    std::string why;
    const StoreReadState state = ReadLinesOf(path, file, lines, why);
    if (state == StoreReadState::Read || state == StoreReadState::Missing)
        return true;
    error = "cannot read the machine registry " + ShownOnOneLine(path) + ": " + why;
    return false;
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
    // A carriage return ends the line, not the value.
    if (!value.empty() && value.Last() == '\r')
        value.RemoveLast();
    return !name.empty();
}

// A key or value name: read back trimmed, so without white space at either
// end; one line, so without control characters.
bool IsName(const wxString& name)
{
    return !name.empty() && !HoldsControlCharacter(name) && !wxIsspace(name[0]) && !wxIsspace(name.Last());
}

// Replaces the value in its key, or adds it at the key's end, or adds the key.
void SetValue(std::vector<std::string>& lines, const MachineRegistryValue& set)
{
    const std::string line = ToUtf8(set.name + wxS("=") + set.value);
    bool inKey = false;
    size_t insertAt = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const wxString text = FromUtf8(lines[i]);
        wxString lineKey, lineName, lineValue;
        if (IsKeyLine(text, lineKey))
        {
            if (inKey)
                break;
            inKey = lineKey.IsSameAs(set.key, false);
            if (inKey)
                insertAt = i + 1;
        }
        else if (inKey)
        {
            if (IsValueLine(text, lineName, lineValue) && lineName.IsSameAs(set.name, false))
            {
                lines[i] = line;
                return;
            }
            if (!wxString(text).Trim().empty())
                insertAt = i + 1;
        }
    }
    if (insertAt == std::string::npos)
    {
        lines.push_back(ToUtf8(wxS("[") + set.key + wxS("]")));
        insertAt = lines.size();
    }
    lines.insert(lines.begin() + insertAt, line);
}

// Whether each value may be written; error names the first that may not.
bool MayAllBeWritten(const std::vector<MachineRegistryValue>& values, std::string& error)
{
    for (const MachineRegistryValue& each : values)
    {
        if (!IsMachineRegistryKeyName(each.key) || !IsMachineRegistryValueName(each.name) ||
            !IsMachineRegistryValue(each.value))
        {
            error = "the value " + Printable(ToUtf8(each.name)) + " of [" + Printable(ToUtf8(each.key)) +
                    "] cannot be held by the file as given";
            return false;
        }
    }
    return true;
}

} // namespace

std::string MachineRegistryPath()
{
    const char* overridePath = std::getenv("KVN_REGISTRY_FILE");
    if (overridePath != nullptr && *overridePath != '\0')
        return overridePath;
    return "/etc/Kavenna/registry";
}

wxString MachineRegistryFile()
{
    return FromUtf8(ShownOnOneLine(MachineRegistryPath()));
}

bool MachineRegistryContents::Find(const wxString& key, const wxString& name, wxString& value) const
{
    bool inKey = false;
    for (const std::string& line : m_lines)
    {
        const wxString text = FromUtf8(line);
        wxString lineKey, lineName, lineValue;
        if (IsKeyLine(text, lineKey))
            inKey = lineKey.IsSameAs(key, false);
        else if (inKey && IsValueLine(text, lineName, lineValue) && lineName.IsSameAs(name, false))
        {
            value = lineValue;
            return true;
        }
    }
    return false;
}

bool ReadMachineRegistry(MachineRegistryContents& contents, std::string& error)
{
    const std::string path = MachineRegistryPath();
    ReachedFile file;
    std::string why;
    if (!NamesAFolder(path) && !ReachFile(path, false, file, why))
    {
        error = "cannot read the machine registry " + ShownOnOneLine(path) + ": " + why;
        return false;
    }
    return ReadLines(path, file, contents.m_lines, error);
}

bool ReadMachineRegistryString(const wxString& key, const wxString& name, wxString& value)
{
    MachineRegistryContents contents;
    std::string error;
    return ReadMachineRegistry(contents, error) && contents.Find(key, name, value);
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

bool UpdateMachineRegistry(const MachineRegistryChange& change, std::string& error)
{
    const std::string path = MachineRegistryPath();
    const std::string cannot = "cannot write the machine registry " + ShownOnOneLine(path) + ": ";
    if (NamesAFolder(path))
    {
        error = cannot + "the path names a folder, not a file";
        return false;
    }
    // The folder is reached once (made when missing, so that the lock has
    // its place beside the file), and the file, its lock and its rewrite
    // are named through its descriptor.
    ReachedFile file;
    std::string why;
    if (!ReachFile(path, true, file, why))
    {
        error = cannot + why;
        return false;
    }
    // A file that cannot be read is refused before its lock is made; read
    // again under the lock, as it may have changed.
    MachineRegistryContents current;
    if (!ReadLines(path, file, current.m_lines, error))
        return false;
    StoreUpdateSteps steps;
    steps.read = [&](std::string& why) { return ReadLinesOf(path, file, current.m_lines, why); };
    steps.apply = [&](std::string& bytes, bool&, std::string& refused)
    {
        std::vector<MachineRegistryValue> values;
        if (!change(current, values, refused) || !MayAllBeWritten(values, refused))
            return false;
        std::vector<std::string> lines = std::move(current.m_lines);
        for (const MachineRegistryValue& each : values)
            SetValue(lines, each);
        for (const std::string& line : lines)
            bytes += line + "\n";
        if (bytes.size() > kMaxFileBytes)
        {
            refused = "it would grow larger than " + std::to_string(kMaxFileBytes) + " bytes";
            return false;
        }
        return true;
    };
    // A registry that cannot be read whole is the administrator's to mend:
    // refused, never replaced.
    StoreUpdateOptions options;
    options.keepDamagedAside = false;
    options.shownAs = path;
    const StoreUpdateResult result = UpdateStore(file.access, "the machine registry", steps, options);
    if (!result.ok)
        error = result.error;
    return result.ok;
}

bool WriteMachineRegistryStrings(const std::vector<MachineRegistryValue>& values, std::string& error)
{
    // Refused before the file, or its lock, is touched.
    if (!MayAllBeWritten(values, error))
    {
        error = "cannot write the machine registry " + ShownOnOneLine(MachineRegistryPath()) + ": " + error;
        return false;
    }
    return UpdateMachineRegistry(
        [&values](const MachineRegistryContents&, std::vector<MachineRegistryValue>& set, std::string&)
        {
            set = values;
            return true;
        },
        error);
}

bool WriteMachineRegistryStrings(const std::vector<MachineRegistryValue>& values)
{
    std::string error;
    return WriteMachineRegistryStrings(values, error);
}

bool WriteMachineRegistryString(const wxString& key, const wxString& name, const wxString& value)
{
    return WriteMachineRegistryStrings({{key, name, value}});
}

} // namespace kvnplatform

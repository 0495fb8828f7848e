#include "platform/programdata.h"

#include "platform/textconv.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace kvnplatform
{

namespace
{

// The folder named by a variable's bytes, as they are. Paths are kept as
// text of UTF-8 throughout the suite: bytes that do not decode to a text that
// gives them back cannot be such a path, and read as one they would name
// another folder (the file system's root, for a value that decodes to
// nothing). The process then ends, naming the variable, before anything is
// made or written anywhere.
wxString FolderOf(const char* variable, const char* bytes)
{
    const wxString folder = FromUtf8(bytes);
    if (ToUtf8(folder) != bytes)
    {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s is not UTF-8 text: no configuration folder is derived from it\n",
                     program_invocation_short_name, variable);
        std::_Exit(1);
    }
    return folder.EndsWith(wxS("/")) ? folder : folder + wxS('/');
}

// The machine-wide folder is used when this user may write the suite's
// folder there: root, or a user the folder was made writable for.
bool MachineWideWritable()
{
    if (::access("/var/lib/Kavenna", W_OK) == 0)
        return true;
    return errno == ENOENT && ::access("/var/lib", W_OK) == 0;
}

// $XDG_DATA_HOME, else ~/.local/share, with a trailing '/'.
wxString UserDataFolder()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data != nullptr && data[0] == '/')
        return FolderOf("XDG_DATA_HOME", data);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return FolderOf("HOME", home) + wxS(".local/share/");
    const passwd* user = ::getpwuid(::geteuid());
    return FolderOf("the user's home folder", user != nullptr ? user->pw_dir : "/") + wxS(".local/share/");
}

} // namespace

wxString ProgramDataFolder()
{
    const char* drive = std::getenv("SYSTEMDRIVE");
    if (drive == nullptr || *drive == '\0')
        return MachineWideWritable() ? wxS("/var/lib/") : UserDataFolder();
    return FolderOf("SYSTEMDRIVE", drive) + wxS("ProgramData/");
}

} // namespace kvnplatform

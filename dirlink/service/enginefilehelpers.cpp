#include "dirlink/service/enginefilehelpers.h"

#include "dirlink/common/writeall.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "dirlink/service/enginestate.h"
#include "dirlink/service/jobnames.h"
#include "dirlink/service/ownchanges.h"
#include "kvnservices/kvnlogger.h"
#include "platform/atomicfile.h"
#include "platform/leftovers.h"

#include <wx/filefn.h>
#include <wx/filename.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

std::string Native(const wxString& path)
{
    return std::string(path.fn_str());
}

// Opens a path for writing, creating it or emptying it, without following a
// symbolic link and without emptying anything that is not a regular file.
int OpenRegularForWrite(const wxString& path)
{
    const std::string native = Native(path);
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0)
        return -1;
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

FILE* g_debugFile = nullptr;

// Closes the debug file when the library goes.
struct DebugFileOpenClose
{
    DebugFileOpenClose()
    {
        if (const char* path = std::getenv("KVN_DIRLINK_DEBUG_FILE"))
            g_debugFile = std::fopen(path, "a");
    }
    ~DebugFileOpenClose()
    {
        if (g_debugFile)
            std::fclose(g_debugFile);
        g_debugFile = nullptr;
    }
} g_debugFileOpenClose;

} // namespace

long DosDateTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const long date = ((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday;
    const long time = (local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2);
    return (date << 16) | time;
}

bool IsFolderWritable(const wxString& folder)
{
    const wxString path = folder + wxFILE_SEP_PATH + wxString::Format("KVNTest%ld.tmp", DosDateTimeNow());
    OwnChanges::Note(path);
    const int fd = OpenRegularForWrite(path);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(Native(path).c_str());
    return true;
}

bool CreateWriteTestFile(const wxString& folder)
{
    const wxString path = folder + wxFILE_SEP_PATH + "VNTest_RWTEST.tmp";
    const int fd = OpenRegularForWrite(path);
    if (fd < 0)
        return false;
    ::close(fd);
    GrantFileAccess(path);
    return true;
}

wxString GetDownloadTempFolder()
{
    wxString folder = wxFileName::GetTempDir();
    if (!folder.EndsWith(wxFILE_SEP_PATH))
        folder += wxFILE_SEP_PATH;
    folder += "KVN6";
    if (!wxDirExists(folder))
        wxFileName::Mkdir(folder, 0777, wxPATH_MKDIR_FULL);
    return folder + wxFILE_SEP_PATH;
}

namespace
{

// Gives a file (st its status) the group and the mode of the folder (dir
// its status), less the execute bits, which mean "enter" for the folder, not
// "run". What already matches is left alone: every change is an event for the
// folder's watchers.
template <typename ChangeGroup, typename ChangeMode>
void MatchFolderAccess(const struct stat& dir, const struct stat& st, ChangeGroup changeGroup,
                       ChangeMode changeMode)
{
    if (st.st_gid != dir.st_gid && changeGroup(dir.st_gid) != 0)
    {
        // Not the owner of the group: the mode below still applies.
    }
    const mode_t mode = dir.st_mode & 0666;
    if ((st.st_mode & 07777) != mode)
        changeMode(mode);
}

} // namespace

void GrantFileAccess(const wxString& file)
{
    const wxString folder = wxFileName(file).GetPath();
    struct stat dir
    {
    };
    if (::stat(Native(folder).c_str(), &dir) != 0)
        return;
    const std::string native = Native(file);
    struct stat st
    {
    };
    if (::lstat(native.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    MatchFolderAccess(
        dir, st, [&](gid_t group) { return ::chown(native.c_str(), static_cast<uid_t>(-1), group); },
        [&](mode_t mode) { return ::chmod(native.c_str(), mode); });
}

bool GrantFileAccess(int fd, const struct stat& st, const wxString& folder)
{
    struct stat dir
    {
    };
    if (!S_ISREG(st.st_mode) || ::stat(Native(folder).c_str(), &dir) != 0)
        return false;
    MatchFolderAccess(
        dir, st, [fd](gid_t group) { return ::fchown(fd, static_cast<uid_t>(-1), group); },
        [fd](mode_t mode) { return ::fchmod(fd, mode); });
    return true;
}

void DebugPrint(const char* format, ...)
{
    char text[2047];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", text);
    if (g_debugFile)
    {
        std::fprintf(g_debugFile, "%s\n", text);
        std::fflush(g_debugFile);
    }
}

namespace
{

bool HasUnsafeCharacter(const wxString& text)
{
    for (wxUniChar c : text)
    {
        const wxUint32 v = c.GetValue();
        if (v == '/' || v == '\\' || v < 0x20 || v == 0x7f)
            return true;
    }
    return false;
}

} // namespace

bool IsSafeJobName(const wxString& name)
{
    return !name.empty() && name != "." && name != ".." && !HasUnsafeCharacter(name);
}

bool IsSafeJobFormat(const wxString& format)
{
    return format != "." && format != ".." && !HasUnsafeCharacter(format) &&
           format.utf8_str().length() <= kMaxJobFormatBytes;
}

bool CanNameLocalFile(const KnownJob& job)
{
    return IsSafeJobName(job.fileName) && IsSafeJobFormat(job.fileFormat);
}

bool IsJpegFormat(const wxString& format)
{
    return format.CmpNoCase("JPEG") == 0 || format.CmpNoCase("jpg") == 0;
}

wxString JobFileName(const wxString& name, const wxString& format)
{
    return format.empty() ? name : name + "." + format;
}

wxString LocalJobFile(const wxString& folder, const wxString& name, const wxString& format)
{
    return folder + wxFILE_SEP_PATH + JobFileName(name, format);
}

void ChangeFolderIcon(const wxString& folder, bool warning)
{
    const wxString icon = KVNHelper::GetInstallPath() + "Resources" + wxFILE_SEP_PATH + "Images" +
                          wxFILE_SEP_PATH + (warning ? "kvn_warning.ico" : "kvn_ok.ico");
    // The icon file is rewritten; the watcher must not take that for a user's change.
    OwnChanges::Note(folder + wxFILE_SEP_PATH + "Desktop.ini");
    if (!KVNHelper::SetFolderIconIni(folder, wxString(), true))
        KVN_LOG_ERROR << "Failed to create Desktop ini File in " << folder;
    if (!KVNHelper::SetFolderIconIni(folder, icon, false))
        KVN_LOG_ERROR << "Failed to update Desktop ini File in " << folder;
}

bool IsRegularFile(const wxString& path)
{
    struct stat st
    {
    };
    return ::lstat(Native(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsRealDirectory(const wxString& path)
{
    struct stat st
    {
    };
    return ::lstat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteRegularFile(const wxString& path)
{
    if (!IsRegularFile(path))
        return false;
    OwnChanges::Note(path);
    return ::unlink(Native(path).c_str()) == 0;
}

namespace
{

bool CopyBytes(int in, int out)
{
    char buffer[1 << 16];
    for (;;)
    {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        if (got == 0)
            return true;
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!WriteAll(out, buffer, static_cast<size_t>(got)))
            return false;
    }
}

std::atomic<unsigned> g_partCounter{0};

// A part file's name begins so; its maker follows ("PID-START"), then "-N".
const char kPartPrefix[] = ".kvnpart-";

// Copies from to a new hidden file beside to; its path, empty on failure.
// The bytes are on the disk before the file is given its name.
wxString CopyBeside(const wxString& from, const wxString& to)
{
    const wxString part = wxFileName(to).GetPath() + wxFILE_SEP_PATH +
                          wxString::FromUTF8(kPartPrefix + kvnplatform::OwnProcessMark() + "-" +
                                             std::to_string(g_partCounter.fetch_add(1)));
    const std::string partNative = Native(part);
    const int in = ::open(Native(from).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return wxString();
    const int out = ::open(partNative.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (out < 0)
    {
        ::close(in);
        return wxString();
    }
    bool ok = CopyBytes(in, out);
    ok = (::fsync(out) == 0) && ok;
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok)
    {
        ::unlink(partNative.c_str());
        return wxString();
    }
    // Its rename reports it gone from the folder.
    OwnChanges::Note(part);
    return part;
}

bool RenameReplacing(const std::string& from, const std::string& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves from to to with `give` (a rename that replaces or one that does
// not); across file systems the bytes are copied beside the target first and
// the copy given the name.
bool MoveFile(const wxString& from, const wxString& to, bool* copied,
              bool (*give)(const std::string& from, const std::string& to))
{
    if (copied)
        *copied = false;
    const std::string source = Native(from);
    const std::string target = Native(to);
    if (give(source, target))
        return true;
    if (errno != EXDEV)
        return false;
    const wxString part = CopyBeside(from, to);
    if (part.empty())
        return false;
    if (!give(Native(part), target))
    {
        const int error = errno;
        ::unlink(Native(part).c_str());
        errno = error;
        return false;
    }
    ::unlink(source.c_str());
    if (copied)
        *copied = true;
    return true;
}

} // namespace

void RemoveLeftPartFiles(const wxString& folder)
{
    kvnplatform::RemoveFilesOfEndedMakers(
        Native(folder),
        [](const std::string& name)
        {
            return name.compare(0, sizeof kPartPrefix - 1, kPartPrefix) == 0 ? sizeof kPartPrefix - 1
                                                                             : std::string::npos;
        },
        [&folder](const std::string& name)
        {
            KVN_LOG_INFO << "Removed " << wxString::FromUTF8(name) << " from " << folder
                         << ", a copy an ended engine left unfinished";
        });
}

bool MoveFileReplacing(const wxString& from, const wxString& to, bool* copied)
{
    // A rename over an existing file reports no removal of that file, so the
    // target needs no note; the hidden copy does.
    return MoveFile(from, to, copied, &RenameReplacing);
}

bool MoveFileNoReplace(const wxString& from, const wxString& to, bool* copied)
{
    return MoveFile(from, to, copied, &kvnplatform::RenameNoReplace);
}

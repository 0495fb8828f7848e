#include "dirlink/commonsources/kvnhelper.h"

#include "dirlink/common/mappingchecks.h"

#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/atomicfile.h"
#include "platform/cryptoapi.h"
#include "platform/desktopini.h"
#include "platform/fileattributes.h"
#include "platform/registry.h"
#include "platform/shellfolder.h"
#include "platform/shellnotify.h"
#include "platform/textconv.h"

#include <kvnbuildsettings.h>

#include <wx/filename.h>
#include <wx/log.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The key container in whose context the password key is derived.
const wxString kKeyContainer = wxS("KCMHrbZlglmtolg");

const wxString kShellClassInfo = wxS(".ShellClassInfo");
// Shells from 4.72 on know folder icons in Desktop.ini.
constexpr uint32_t kFirstShellWithFolderIcons = 0x40048;

std::atomic<bool> g_vistaOrLater{false};

long long FileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

void Notify(long eventId, uint32_t itemType, const wxString& path, long number = 0)
{
    kvnplatform::ShellNotification n;
    n.eventId = eventId;
    n.flags = itemType | kvnplatform::ShellItemFlush;
    n.path = path;
    n.number = number;
    kvnplatform::ShellChangeNotify(n);
}

// Lets Desktop.ini be written again; a link in its place is left alone (the
// write replaces it).
void ClearReadOnlyAndSystem(const wxString& ini)
{
    struct stat st;
    if (::lstat(ini.fn_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const uint32_t attributes = kvnplatform::GetFileAttributes(ini);
    if (attributes == kvnplatform::InvalidFileAttributes)
        return;
    kvnplatform::SetFileAttributes(
        ini, attributes & ~(kvnplatform::FileAttributeReadOnly | kvnplatform::FileAttributeSystem));
}

// A folder opened by its name without following a link there; Path() names
// the opened folder itself, whatever is at the name later.
class OpenFolder
{
public:
    explicit OpenFolder(const wxString& name)
        : m_fd(::open(name.fn_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
    {
    }
    ~OpenFolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    wxString Path() const { return wxString::Format("/proc/self/fd/%d", m_fd); }

private:
    int m_fd;
};

} // namespace

bool KVNHelper::CryptPasswordBuffer(const unsigned char* input, uint32_t inputLength, unsigned char** output,
                                    int32_t* outputLength, bool encrypt)
{
    if (output == nullptr || outputLength == nullptr || (input == nullptr && inputLength > 0) ||
        inputLength > static_cast<uint32_t>(INT32_MAX))
        return false;

    if (!kvnplatform::CryptAcquireContainer(kKeyContainer, false) &&
        !kvnplatform::CryptAcquireContainer(kKeyContainer, true))
        return false;

    // The key is the MD5 digest of the pass phrase (without its terminating zero).
    static const char kPassPhrase[] = KVN_PASSWORD_PASSPHRASE;
    std::array<uint8_t, 16> digest;
    if (!kvnplatform::CryptHashMd5(kPassPhrase, sizeof(kPassPhrase) - 1, digest))
        return false;
    const kvnplatform::Rc4Key key(digest.data(), digest.size());

    // RC4 is a stream cipher: the same operation both ways, as many bytes out as in.
    (void)encrypt;
    std::unique_ptr<unsigned char[]> result(new unsigned char[inputLength > 0 ? inputLength : 1]);
    if (inputLength > 0)
        std::memcpy(result.get(), input, inputLength);
    key.Apply(result.get(), inputLength);

    *output = result.release();
    *outputLength = static_cast<int32_t>(inputLength);
    return true;
}

bool KVNHelper::WriteToPasswordFile(const char* path, const char* data, int length)
{
    // Owner-only: the file holds a login. An existing file is made so too.
    int fd = -1;
    if (path != nullptr && data != nullptr && length >= 1)
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool written = false;
    if (fd >= 0)
    {
        written = ::fchmod(fd, 0600) == 0 && kvnplatform::WriteAll(fd, data, static_cast<size_t>(length));
        written = ::close(fd) == 0 && written;
    }
    if (!written)
        KVN_LOG_ERROR << "Unable to open the file " << (path ? path : "") << " or file does not exist";
    return written;
}

void KVNHelper::ReadPasswordFromFile(const char* path, char** buffer, int* length)
{
    if (length == nullptr)
        return;
    *length = 0;
    if (path == nullptr || buffer == nullptr)
        return;
    const long long size = FileSize(path);
    if (size <= 0)
        return; // missing or empty: nothing to read, nothing to tell
    if (size > kMaxPasswordFileSize)
    {
        KVN_LOG_ERROR << "The password file " << path << " is too large (" << size << " bytes)";
        return;
    }

    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
    {
        KVN_LOG_ERROR << "Unable to open the file " << path << " or file does not exist";
        return;
    }
    std::unique_ptr<char[]> bytes(new char[static_cast<size_t>(size)]);
    const size_t got = std::fread(bytes.get(), 1, static_cast<size_t>(size), file);
    std::fclose(file);
    if (got != static_cast<size_t>(size))
    {
        KVN_LOG_ERROR << "Unable to read the file " << path;
        return;
    }
    *buffer = bytes.release();
    *length = static_cast<int>(size);
}

bool KVNHelper::SavePassword(const wxString& password, const wxString& path)
{
    wxLogNull noLog;

    std::string plain = kvnplatform::ToUtf8(password);
    plain.push_back('\0');

    unsigned char* cipher = nullptr;
    int32_t cipherLength = 0;
    if (!CryptPasswordBuffer(reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<uint32_t>(plain.size()), &cipher, &cipherLength, true))
    {
        std::fill(plain.begin(), plain.end(), '\0');
        KVN_LOG_ERROR << "Unable to encipher the password for " << path;
        return false;
    }
    std::fill(plain.begin(), plain.end(), '\0');
    std::unique_ptr<unsigned char[]> cipherBytes(cipher);

    // Owner-only, as the file holds a login; written beside the file and
    // renamed over it, so the old file stays until the new one is complete.
    if (cipherLength < 1 ||
        !kvnplatform::WriteFileReplacing(
            kvnplatform::ToUtf8(path),
            std::string(reinterpret_cast<const char*>(cipherBytes.get()), static_cast<size_t>(cipherLength)),
            0600))
    {
        const int error = errno; // the caller tells the cause
        KVN_LOG_ERROR << "Unable to replace the password file " << path;
        errno = error;
        return false;
    }
    return true;
}

bool KVNHelper::ReadPassword(const wxString& path, wxString& password)
{
    const std::string native = kvnplatform::ToUtf8(path);
    if (FileSize(native) <= 0)
        return true; // nothing stored

    char* bytes = nullptr;
    int length = 0;
    ReadPasswordFromFile(native.c_str(), &bytes, &length);
    if (length <= 0)
        return false;
    std::unique_ptr<char[]> fileBytes(bytes);

    unsigned char* plain = nullptr;
    int32_t plainLength = 0;
    if (!CryptPasswordBuffer(reinterpret_cast<const unsigned char*>(fileBytes.get()),
                             static_cast<uint32_t>(length), &plain, &plainLength, false))
        return false;
    std::unique_ptr<unsigned char[]> plainBytes(plain);

    // The text ends at the first zero byte.
    const char* text = reinterpret_cast<const char*>(plainBytes.get());
    const size_t textLength = strnlen(text, static_cast<size_t>(plainLength));
    // Strict UTF-8: a password read the way the toolkit's decoder would let
    // it through would not be the one written back.
    const bool strict = KVNServicesUtil::IsValidUtf8(plainBytes.get(), textLength);
    const wxString decoded = strict ? wxString::FromUTF8(text, textLength) : wxString();
    const bool valid = textLength == 0 || (strict && !decoded.empty());
    std::memset(plainBytes.get(), 0, static_cast<size_t>(plainLength));
    if (!valid)
    {
        KVN_LOG_ERROR << "The password file " << path << " does not hold a readable password";
        return false;
    }
    password = decoded;
    return true;
}

bool KVNHelper::GetPasswordDirectory(wxString& folder, bool inDirlinkFolder)
{
    folder = KVNServicesUtil::GetConfigDirectory() + (inDirlinkFolder ? wxS("Dirlink") : wxS("VIZ"));
    if (wxFileName::DirExists(folder))
        return true;
    wxLogNull noLog;
    return wxFileName::Mkdir(folder, 0777, wxPATH_MKDIR_FULL) || wxFileName::DirExists(folder);
}

wxString KVNHelper::GetInstallPath()
{
    wxString path;
    if (!kvnplatform::ReadMachineRegistryString(wxS("SOFTWARE\\Zellcor\\Kavenna"), wxS("InstallPath"), path))
        return wxString();
    if (!path.empty())
        path += wxFileName::GetPathSeparator();
    return path;
}

int KVNHelper::SetFolderIconIni(const wxString& folderName, const wxString& iconFile, bool reset)
{
    // The folder as it is now, opened without following a link at its name
    // and reached from here on through what was opened: a link put in its
    // place, now or while this runs, never takes the marker elsewhere.
    const OpenFolder opened(folderName);
    if (!opened.IsOpen())
    {
        KVN_LOG_ERROR << "The folder " << folderName << " is gone or is a link: its icon is left as it is";
        return 0;
    }
    // Desktop.ini is read, changed and replaced by each writer in turn.
    const kvnplatform::FolderIniLock update(opened.Fd());
    if (!update.Held())
    {
        KVN_LOG_ERROR << "The folder " << folderName << " cannot be locked: its icon is left as it is";
        return 0;
    }
    const wxString folder = opened.Path();
    const wxString ini = wxFileName(folder, wxS("Desktop.ini")).GetFullPath();
    // What the shell is told and the log shows: the name the folder was given.
    const wxString iniName = wxFileName(folderName, wxS("Desktop.ini")).GetFullPath();
    if (kvnplatform::IsProfileFileTooLarge(ini))
    {
        KVN_LOG_ERROR << "The file " << iniName << " is larger than " << kvnplatform::kMaxProfileFileSize
                      << " bytes and is left as it is";
        return 0;
    }
    const wxString refusal = kvnplatform::ProfileFileRefusal(ini);
    if (!refusal.empty())
    {
        KVN_LOG_ERROR << "The file " << iniName << " is left as it is: " << refusal;
        return 0;
    }

    if (kvnplatform::GetShellVersion() >= kFirstShellWithFolderIcons)
    {
        g_vistaOrLater = kvnplatform::GetSystemMajorVersion() > 5;
        const bool vistaOrLater = g_vistaOrLater;
        const bool folderExists = wxFileName::DirExists(folder);

        if (!reset && folderExists)
        {
            ClearReadOnlyAndSystem(ini);
            kvnplatform::WriteProfileString(kShellClassInfo, wxS("IconFile"), iconFile, ini);
            kvnplatform::WriteProfileString(kShellClassInfo, wxS("IconIndex"), wxS("00"), ini);
            if (vistaOrLater)
            {
                kvnplatform::FolderCustomSettings settings;
                settings.mask = kvnplatform::FolderCustomIconFile;
                settings.iconFile =
                    kvnplatform::GetProfileString(kShellClassInfo, wxS("IconFile"), wxS("00"), ini, 400);
                settings.iconIndex = 0;
                kvnplatform::SetFileAttributes(ini, kvnplatform::FileAttributeNormal);
                kvnplatform::SetFolderCustomSettings(settings, folder, kvnplatform::FolderCustomForceWrite);
            }
        }
        if (reset && folderExists)
        {
            ClearReadOnlyAndSystem(ini);
            kvnplatform::FolderCustomSettings settings;
            settings.mask = kvnplatform::FolderCustomIconFile;
            settings.iconFile =
                wxFileName(kvnplatform::GetSystemDirectory(), wxS("shell32.dll")).GetFullPath();
            settings.iconIndex = 3;
            kvnplatform::SetFileAttributes(ini, kvnplatform::FileAttributeNormal);
            kvnplatform::SetFolderCustomSettings(settings, folder, kvnplatform::FolderCustomForceWrite);
        }
        if (!vistaOrLater)
        {
            // Older shells read Desktop.ini only in read-only or system folders.
            const uint32_t attributes = kvnplatform::GetFileAttributes(folder);
            const uint32_t marks = kvnplatform::FileAttributeReadOnly | kvnplatform::FileAttributeSystem;
            if (attributes != kvnplatform::InvalidFileAttributes && (attributes & marks) != marks)
                kvnplatform::SetFileAttributes(folder, attributes | marks);
        }

        Notify(kvnplatform::ShellEventAttributes, kvnplatform::ShellItemPath, iniName);
        Notify(kvnplatform::ShellEventUpdateImage, kvnplatform::ShellItemNumber, wxString(),
               kvnplatform::GetSystemImageIndex(ini));
        Notify(reset ? kvnplatform::ShellEventUpdateDir : kvnplatform::ShellEventMkDir,
               kvnplatform::ShellItemPath, iniName);
        Notify(kvnplatform::ShellEventAssocChanged, kvnplatform::ShellItemIdList, wxString());
    }

    const uint32_t attributes = kvnplatform::GetFileAttributes(ini);
    if (attributes == kvnplatform::InvalidFileAttributes)
        return 0;
    return kvnplatform::SetFileAttributes(ini, attributes | kvnplatform::FileAttributeReadOnly |
                                                   kvnplatform::FileAttributeSystem)
               ? 1
               : 0;
}

bool KVNHelper::ResetIconOfUnmappedFolder(const std::vector<ServerSettings>& servers, const wxString& folder)
{
    if (folder.empty() || IsMappedFolder(servers, folder) || !wxDirExists(folder))
        return true;
    return SetFolderIconIni(folder, wxEmptyString, true) != 0;
}

// kvndirlinkmap: maps a mailbox to a folder (or removes a mapping) through
// the mapping data layer, as the mapping dialog would, and tells the folder
// engine by re-creating the marker file. For demonstrations and diagnosis.
//
//   kvndirlinkmap add --server ADDRESS --mailbox ID --folder FOLDER
//                     [--server-name NAME] [--mailbox-name NAME] [--password-stdin]
//   kvndirlinkmap remove --server ADDRESS --mailbox ID
//   kvndirlinkmap list
//
// The password is read from the first line of standard input, never from the
// command line, where other users could see it; from a terminal after a
// prompt on standard error, without echo. A mapping is refused, as the
// mapping dialog refuses it, unless it names a server address and a folder
// that can take files. Removing a mapping that is not there fails (exit
// status 1); so does every password that cannot be stored as given.

#include "dirlink/common/mappingchecks.h"
#include "dirlink/common/markerfile.h"
#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "platform/stopsignals.h"
#include "kvnservices/kvnservicesutil.h"
#include "kvnservices/toolkitasserts.h"
#include "platform/ownfolder.h"
#include "platform/programdata.h"
#include "platform/textconv.h"
#include "platform/username.h"

#include <wx/filename.h>
#include <wx/init.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace
{

const char* const kUsage =
    "usage: kvndirlinkmap add --server ADDRESS --mailbox ID --folder FOLDER\n"
    "                         [--server-name NAME] [--mailbox-name NAME] [--password-stdin]\n"
    "       kvndirlinkmap remove --server ADDRESS --mailbox ID\n"
    "       kvndirlinkmap list\n"
    "Maps a mailbox of a server to a folder in the mapping file the folder engine reads\n"
    "(<configuration directory>/Dirlink/KVN_Dirlink.xml), removes a mapping, or lists them,\n"
    "and tells a running engine to reload it. A folder whose last mapping is removed gets\n"
    "the standard folder icon again (its Desktop.ini), as the mapping dialog gives it.\n"
    "list shows the mappings as the last change left them, without waiting for a change\n"
    "under way.\n"
    "ADDRESS is a dotted IPv4 address or a host name; FOLDER must exist and take files.\n"
    "Every value is UTF-8 text without control characters (no line break, no tab);\n"
    "ADDRESS, ID and FOLDER are not empty.\n"
    "  --password-stdin  read the mailbox's password from the first line of standard input\n"
    "                    (from a terminal: after a prompt, without echo); an empty line is\n"
    "                    an empty password, no line at all, a NUL byte, text that is not\n"
    "                    UTF-8 or more than 4095 bytes is refused\n"
    "The configuration directory must be a folder of this user's (or root's), reached\n"
    "through folders and links of this user's or root's: the tool does nothing where\n"
    "a folder or a link of another user's, or a folder anyone may change, is on the\n"
    "way.\n"
    "Exit status: 0 done, 1 the folder cannot take files, the password was refused or\n"
    "interrupted, the mapping file could not be read or written, there is no such\n"
    "mapping to remove, or the configuration directory is not this user's (nothing is\n"
    "stored then), or the mapping was removed but its folder's icon could not be reset,\n"
    "2 bad command line.\n";

// A bad command line: what is wrong, then how to get the usage.
int BadCommandLine(const std::string& what)
{
    std::fprintf(stderr, "kvndirlinkmap: %s (see kvndirlinkmap --help)\n", what.c_str());
    return 2;
}

// What reading the password gave.
enum class PasswordRead
{
    Read,
    NoInput,    // the input ended before anything, not even a line end, came
    HasNul,     // a NUL byte
    NotUtf8,    // not UTF-8 text
    TooLong,    // longer than a password file can hold
    ReadFailed, // the input could not be read (errno says why)
};

// A password file holds the password's UTF-8 bytes and one zero byte.
constexpr size_t kMaxPasswordBytes = KVNHelper::kMaxPasswordFileSize - 1;

// The terminal's settings from before the prompt, for the signal handler.
termios g_savedTerminal{};
volatile sig_atomic_t g_terminalChanged = 0;

const int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A signal at the prompt: the terminal gets its echo back and nothing is
// stored. Only async-signal-safe calls here.
extern "C" void OnSignalAtPrompt(int)
{
    if (g_terminalChanged)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerminal);
    static const char kText[] = "\nkvndirlinkmap: interrupted; nothing stored\n";
    const ssize_t ignored = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    ::_exit(1);
}

// Catches the signals that end a program at a prompt, or gives them back
// their default.
void SetPromptSignals(bool handled)
{
    HandleSignalsUnlessIgnored(kPromptSignals, handled ? OnSignalAtPrompt : SIG_DFL);
}

// The first line of fd without its line end ("\n" or "\r\n"), or all of the
// input when it has no line end. Reads one byte at a time, so that nothing
// after the line is taken, and no more than a password can hold.
PasswordRead ReadPasswordLine(int fd, std::string& line)
{
    line.clear();
    bool any = false;
    for (;;)
    {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return PasswordRead::ReadFailed;
        if (n == 0)
        {
            if (!any)
                return PasswordRead::NoInput;
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (c == '\0')
            return PasswordRead::HasNul;
        if (line.size() == kMaxPasswordBytes + 1) // room for a '\r' before the line end
            return PasswordRead::TooLong;
        line.push_back(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > kMaxPasswordBytes)
        return PasswordRead::TooLong;
    if (!KVNServicesUtil::IsValidUtf8(reinterpret_cast<const unsigned char*>(line.data()), line.size()))
        return PasswordRead::NotUtf8;
    return PasswordRead::Read;
}

// Reads the password from standard input: from a terminal after a prompt on
// standard error and without echo. A signal at the prompt restores the
// terminal and ends the program (status 1).
PasswordRead ReadPassword(const wxString& mailbox, const wxString& server, wxString& password)
{
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &g_savedTerminal) == 0;
    SetPromptSignals(true);
    if (terminal)
    {
        // Echo goes off before the prompt shows, so that nothing typed after
        // it is echoed or thrown away.
        termios quiet = g_savedTerminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        g_terminalChanged = 1;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fprintf(stderr, "Password of mailbox %s on %s: ", mailbox.utf8_str().data(),
                     server.utf8_str().data());
        std::fflush(stderr);
    }
    std::string line;
    const PasswordRead result = ReadPasswordLine(STDIN_FILENO, line);
    const int readError = errno;
    if (terminal)
    {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_savedTerminal);
        g_terminalChanged = 0;
        if (result == PasswordRead::NoInput)
            std::fputc('\n', stderr); // the prompt's line, which no line end closed
    }
    SetPromptSignals(false);
    if (result == PasswordRead::Read)
        password = wxString::FromUTF8(line.data(), line.size());
    std::fill(line.begin(), line.end(), '\0');
    errno = readError;
    return result;
}

// Why a password could not be read, for the user.
std::string PasswordReadError(PasswordRead result)
{
    switch (result)
    {
    case PasswordRead::NoInput:
        return "no password on standard input (an empty line gives an empty password)";
    case PasswordRead::HasNul:
        return "the password holds a NUL byte";
    case PasswordRead::NotUtf8:
        return "the password is not UTF-8 text";
    case PasswordRead::TooLong:
        return "the password is longer than " + std::to_string(kMaxPasswordBytes) + " bytes";
    case PasswordRead::ReadFailed:
        return std::string("cannot read the password from standard input: ") + std::strerror(errno);
    case PasswordRead::Read:
        break;
    }
    return std::string();
}

// The mapping file could not be read or changed: the cause, status 1.
int CannotUse(const char* what, const wxString& path, const std::string& cause)
{
    std::fprintf(stderr, "kvndirlinkmap: cannot %s %s: %s\n", what, path.utf8_str().data(), cause.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (argc < 2)
        return BadCommandLine("name a command: add, remove or list");
    // Looked at before anything is opened: a closed standard input would
    // otherwise be the first file the program opens.
    const bool inputOpen = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
    KVNLogger::LogToolkitAsserts();
    wxInitializer init;
    if (!init.IsOk())
        return 1;
    const std::string command = argv[1];
    if (command != "add" && command != "remove" && command != "list")
        return BadCommandLine("unknown command " + command);
    wxString server, serverName, mailbox, mailboxName, folder, password;
    bool passwordFromStdin = false;
    // The options that take a value; the names may be left empty (they
    // then default to the address and the id).
    const struct
    {
        const char* name;
        wxString* value;
        bool mayBeEmpty;
    } valueOptions[] = {
        {"--server", &server, false},   {"--server-name", &serverName, true},
        {"--mailbox", &mailbox, false}, {"--mailbox-name", &mailboxName, true},
        {"--folder", &folder, false},
    };
    for (int i = 2; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--password-stdin")
        {
            passwordFromStdin = true;
            continue;
        }
        const auto* taken = std::find_if(std::begin(valueOptions), std::end(valueOptions),
                                         [&](const auto& candidate) { return option == candidate.name; });
        if (taken == std::end(valueOptions))
            return BadCommandLine("unknown option " + option);
        if (i + 1 >= argc)
            return BadCommandLine(option + " needs a value");
        // A value given that cannot be taken is said to be so, not taken
        // for a missing option.
        const std::string value = argv[++i];
        // Each value is one line of the mapping file and of the listing.
        if (!kvnplatform::IsOneLineUtf8Text(value))
            return BadCommandLine(option + " is not UTF-8 text without control characters");
        if (value.empty() && !taken->mayBeEmpty)
            return BadCommandLine(option + " is empty");
        *taken->value = wxString::FromUTF8(value.data(), value.size());
    }
    if (command == "list" && argc > 2)
        return BadCommandLine("list takes no options");

    // The mapping, its passwords and the marker are files of the user whose
    // configuration directory it is: where another user owns a folder on its
    // way, or a link stands in it, that user decides what would be read,
    // made and written (root would leave files there that the user could no
    // longer change). Nothing is done there. A command that writes makes
    // the folders through the walk that checks them: no one may plant a
    // link where one of them is to be made.
    const wxString config = kvnplatform::ProgramDataFolder() + wxS("Kavenna/");
    const std::string engineFolder = (config + wxS("Dirlink")).utf8_string();
    std::string notItsOwn;
    if (command == "list" ? !kvnplatform::IsPathOfItsOwn(engineFolder, &notItsOwn)
                          : !kvnplatform::MakePathOfItsOwn(engineFolder, &notItsOwn))
    {
        std::fprintf(stderr, "kvndirlinkmap: %s: nothing is read or written there\n", notItsOwn.c_str());
        return 1;
    }

    XMLReadWrite& mapping = XMLReadWrite::GetInstance();
    ServerSettingsList servers;

    if (command == "list")
    {
        // Writers replace the file whole: it is read as the last one left
        // it, without waiting for one that holds the lock now.
        std::string cause;
        if (mapping.ReadLatestServerSettings(servers, &cause) != 0)
            return CannotUse("read", mapping.GetXMLFilePath(), cause);
        for (const ServerSettings& entry : servers)
            for (const auto& mapped : entry.m_mapMappedFolders)
                std::printf("%s\t%s\t%s\n", entry.m_strNameIP.utf8_str().data(),
                            mapped.first.utf8_str().data(), mapped.second.m_strFolder.utf8_str().data());
        return 0;
    }
    if (server.empty() || mailbox.empty() || (command == "add" && folder.empty()))
        return BadCommandLine(command == "add" ? "add needs --server, --mailbox and --folder"
                                               : "remove needs --server and --mailbox");
    if (command == "remove" && passwordFromStdin)
        return BadCommandLine("--password-stdin goes with add");
    if (command == "add")
    {
        // What the mapping dialog refuses is refused here too.
        if (!IsServerAddress(server))
            return BadCommandLine("--server " + std::string(server.utf8_str()) + " is not a server address");
        folder = wxFileName(folder).GetAbsolutePath();
        if (!IsWritableFolder(folder))
        {
            std::fprintf(stderr, "kvndirlinkmap: %s is not a folder that files can be written to\n",
                         folder.utf8_str().data());
            return 1;
        }
    }
    if (passwordFromStdin)
    {
        if (!inputOpen)
        {
            std::fputs("kvndirlinkmap: standard input is closed: no password to read; nothing stored\n",
                       stderr);
            return 1;
        }
        const PasswordRead result = ReadPassword(mailbox, server, password);
        if (result != PasswordRead::Read)
        {
            std::fprintf(stderr, "kvndirlinkmap: %s; nothing stored\n", PasswordReadError(result).c_str());
            return 1;
        }
    }

    std::string cause;
    bool notMapped = false;
    wxString unmappedFolder; // the folder of the mapping removed
    // One read-change-write under the mapping file's lock, on what the file
    // holds then; nothing is done without the lock, and a file that could not
    // be read is not replaced by one without its mappings.
    const auto change = [&](ServerSettingsList& current, std::string& refused)
    {
        ServerSettings* entry = nullptr;
        for (ServerSettings& candidate : current)
            if (candidate.m_strNameIP == server)
                entry = &candidate;
        if (command == "add")
        {
            if (!entry)
            {
                current.emplace_back();
                entry = &current.back();
                entry->m_strNameIP = server;
                entry->m_strDisplayName = serverName.empty() ? server : serverName;
                entry->m_nStatus = ServerStatusLoggedIn;
            }
            MappedFolderSettings& mapped = entry->m_mapMappedFolders[mailbox];
            mapped.m_strMailboxName = mailboxName.empty() ? mailbox : mailboxName;
            mapped.SetPassword(password);
            mapped.m_strFolder = folder;
            mapped.m_nStatus = FolderStatusOk;
        }
        else
        {
            if (!entry || entry->m_mapMappedFolders.count(mailbox) == 0)
            {
                notMapped = true;
                refused = "no such mapping";
                return false;
            }
            unmappedFolder = entry->m_mapMappedFolders[mailbox].m_strFolder;
            entry->m_mapMappedFolders.erase(mailbox);
        }
        servers = current;
        return true;
    };
    const bool written = mapping.UpdateMapping(change, &cause);
    if (notMapped)
    {
        std::fprintf(stderr, "kvndirlinkmap: there is no mapping of mailbox %s on server %s\n",
                     mailbox.utf8_str().data(), server.utf8_str().data());
        return 1;
    }
    if (!written)
    {
        std::fprintf(stderr, "kvndirlinkmap: %s; nothing was changed\n", cause.c_str());
        return 1;
    }
    // The engine reloads the mapping when the marker appears. The change is
    // stored either way: a failure here is not the command's.
    if (!RecreateMarkerFile())
        std::fprintf(stderr,
                     "kvndirlinkmap: the mapping is stored, but a running folder engine could not be told "
                     "(the marker file cannot be made); it reads the mapping when it next starts\n");
    // A folder no mailbox maps any more shows as an ordinary folder again.
    if (!KVNHelper::ResetIconOfUnmappedFolder(servers, unmappedFolder))
    {
        std::fprintf(stderr,
                     "kvndirlinkmap: the mapping was removed, but the icon of %s could not be reset (see the "
                     "log)\n",
                     unmappedFolder.utf8_str().data());
        return 1;
    }
    return 0;
}

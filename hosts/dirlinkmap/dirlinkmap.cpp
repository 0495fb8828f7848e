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
// prompt on standard error, without echo. Removing a mapping that is not
// there fails (exit status 1).

#include "dirlink/common/markerfile.h"
#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "platform/namedmutex.h"

#include <wx/filename.h>
#include <wx/init.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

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
    "and tells a running engine to reload it.\n"
    "  --password-stdin  read the mailbox's password from the first line of standard input\n"
    "                    (from a terminal: after a prompt, without echo)\n"
    "Exit status: 0 done, 1 the mapping file could not be read or written, or there is no\n"
    "such mapping to remove, 2 bad command line.\n";

// A bad command line: what is wrong, then how to get the usage.
int BadCommandLine(const std::string& what)
{
    std::fprintf(stderr, "kvndirlinkmap: %s (see kvndirlinkmap --help)\n", what.c_str());
    return 2;
}

// The first line of standard input. From a terminal, after a prompt on
// standard error and without echo.
wxString ReadPassword(const wxString& mailbox, const wxString& server)
{
    termios saved{};
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal)
    {
        std::fprintf(stderr, "Password of mailbox %s on %s: ", mailbox.utf8_str().data(),
                     server.utf8_str().data());
        std::fflush(stderr);
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return wxString::FromUTF8(line.c_str());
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
    wxInitializer init;
    if (!init.IsOk())
        return 1;
    const std::string command = argv[1];
    if (command != "add" && command != "remove" && command != "list")
        return BadCommandLine("unknown command " + command);
    wxString server, serverName, mailbox, mailboxName, folder, password;
    bool passwordFromStdin = false;
    for (int i = 2; i < argc; ++i)
    {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--password-stdin")
            passwordFromStdin = true;
        else if (option == "--server" && hasValue)
            server = wxString::FromUTF8(argv[++i]);
        else if (option == "--server-name" && hasValue)
            serverName = wxString::FromUTF8(argv[++i]);
        else if (option == "--mailbox" && hasValue)
            mailbox = wxString::FromUTF8(argv[++i]);
        else if (option == "--mailbox-name" && hasValue)
            mailboxName = wxString::FromUTF8(argv[++i]);
        else if (option == "--folder" && hasValue)
            folder = wxString::FromUTF8(argv[++i]);
        else if (option.rfind("--", 0) == 0 && !hasValue &&
                 (option == "--server" || option == "--server-name" || option == "--mailbox" ||
                  option == "--mailbox-name" || option == "--folder"))
            return BadCommandLine(option + " needs a value");
        else
            return BadCommandLine("unknown option " + option);
    }
    if (command == "list" && argc > 2)
        return BadCommandLine("list takes no options");

    XMLReadWrite& mapping = XMLReadWrite::GetInstance();
    ServerSettingsList servers;

    if (command == "list")
    {
        if (mapping.ReadServerSettingsFromXML(servers) != 0)
        {
            std::fprintf(stderr, "kvndirlinkmap: cannot read %s\n",
                         mapping.GetXMLFilePath().utf8_str().data());
            return 1;
        }
        for (const ServerSettings& entry : servers)
            for (const auto& mapped : entry.m_mapMappedFolders)
                std::printf("%s\t%s\t%s\n", entry.m_strNameIP.utf8_str().data(),
                            mapped.first.utf8_str().data(), mapped.second.m_strFolder.utf8_str().data());
        return 0;
    }
    if (server.empty() || mailbox.empty() || (command == "add" && folder.empty()))
        return BadCommandLine(command == "add" ? "add needs --server, --mailbox and --folder"
                                               : "remove needs --server and --mailbox");
    if (passwordFromStdin)
        password = ReadPassword(mailbox, server);

    bool written = false;
    {
        // One read-change-write under the mapping file's lock.
        struct Hold
        {
            named_mutex& m;
            explicit Hold(named_mutex& mutex) : m(mutex) { m.lock(); }
            ~Hold() { m.unlock(); }
        } hold(mapping.GetMutex());
        // A file that could not be read is not replaced by one without its mappings.
        if (XMLReadWrite::ReadServerSettingsFromXML(mapping.GetXMLFilePath(), servers) != 0)
        {
            std::fprintf(stderr, "kvndirlinkmap: cannot read %s\n",
                         mapping.GetXMLFilePath().utf8_str().data());
            return 1;
        }
        ServerSettings* entry = nullptr;
        for (ServerSettings& candidate : servers)
            if (candidate.m_strNameIP == server)
                entry = &candidate;
        if (command == "add")
        {
            if (!entry)
            {
                servers.emplace_back();
                entry = &servers.back();
                entry->m_strNameIP = server;
                entry->m_strDisplayName = serverName.empty() ? server : serverName;
                entry->m_nStatus = ServerStatusLoggedIn;
            }
            MappedFolderSettings& mapped = entry->m_mapMappedFolders[mailbox];
            mapped.m_strMailboxName = mailboxName.empty() ? mailbox : mailboxName;
            mapped.SetPassword(password);
            mapped.m_strFolder = wxFileName(folder).GetAbsolutePath();
            mapped.m_nStatus = FolderStatusOk;
        }
        else if (!entry || entry->m_mapMappedFolders.erase(mailbox) == 0)
        {
            std::fprintf(stderr, "kvndirlinkmap: there is no mapping of mailbox %s on server %s\n",
                         mailbox.utf8_str().data(), server.utf8_str().data());
            return 1;
        }
        written = XMLReadWrite::WriteServerSettingsToXML(mapping.GetXMLFilePath(), servers);
    }
    if (!written)
    {
        std::fprintf(stderr, "kvndirlinkmap: cannot write %s\n", mapping.GetXMLFilePath().utf8_str().data());
        return 1;
    }
    // The engine reloads the mapping when the marker appears.
    if (!RecreateMarkerFile())
    {
        std::fprintf(stderr, "kvndirlinkmap: cannot create the marker file\n");
        return 1;
    }
    return 0;
}

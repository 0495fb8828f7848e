// The imaging application as a process: its command line, where its files
// go, and what it says when an acquisition fails, against the imaging
// service with the real driver and the simulated server.

#include "tests/hosts/wiaservice/wiaservicefixture.h"

#include "kvndatasource/kvnconfig.h"
#include "platform/leftovers.h"
#include "tests/support/torvofixture.h"
#include "torvosim/pages.h"
#include "torvosim/scenario.h"

#include <dirent.h>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <vector>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

using wiatest::ServiceProcess;

const char* const kFlatbed = "KVN0000\\Root\\Flatbed";
constexpr int kJobBytes = 16 << 20;

struct AppRun
{
    int status = -1; // exit status, -1 when killed
    int signal = 0;  // the signal that ended it, when killed
    std::string out;
    std::string err;
};

// Starts the application with stdout and stderr in files of their own;
// beforeExec, when given, runs in the child first.
pid_t StartApp(const std::string& folder, const std::vector<std::string>& args,
               const std::function<void()>& beforeExec = nullptr)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        if (beforeExec)
            beforeExec();
        const int out = ::open((folder + "/app.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((folder + "/app.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<const char*> argv = {KVN_WIA_APP};
        for (const std::string& arg : args)
            argv.push_back(arg.c_str());
        argv.push_back(nullptr);
        ::execv(KVN_WIA_APP, const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    return pid;
}

AppRun FinishApp(const std::string& folder, pid_t pid, int timeoutMs = 120000)
{
    AppRun run;
    int status = 0;
    const bool ended = wiatest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
    if (!ended)
    {
        ADD_FAILURE() << "the application did not end";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    run.out = kvntest::ReadFile(folder + "/app.out");
    run.err = kvntest::ReadFile(folder + "/app.err");
    return run;
}

AppRun RunApp(const std::string& folder, const std::vector<std::string>& args)
{
    return FinishApp(folder, StartApp(folder, args));
}

// The names in a folder with their sizes.
std::map<std::string, long long> Listing(const std::string& folder)
{
    std::map<std::string, long long> entries;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return entries;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info;
        entries[name] = ::stat((folder + "/" + name).c_str(), &info) == 0 ? info.st_size : -1;
    }
    ::closedir(dir);
    return entries;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(WiaAppCommandLine, HelpAndBadCommandLines)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-cli");
    const std::string untouched = kvntest::MakeTempDir("wiaapp-untouched");
    ::setenv("KVN_REGISTRY_FILE", (untouched + "/registry").c_str(), 1);
    const std::string socket = untouched + "/wia.sock";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"--socket", socket, "acquire", "--help"}, {"register", "-h"}})
    {
        SCOPED_TRACE(args.back());
        const AppRun run = RunApp(folder, args);
        EXPECT_EQ(0, run.status);
        EXPECT_TRUE(Has(run.out, "usage: kvnwiaapp")) << run.out;
        for (const char* command : {"acquire DEVICE ITEM FOLDER", "server [ADDRESS", "register --driver PATH",
                                    "props DEVICE ITEM", "Exit status"})
            EXPECT_TRUE(Has(run.out, command)) << command;
        EXPECT_EQ("", run.err);
        EXPECT_TRUE(Listing(untouched).empty());
    }

    struct Bad
    {
        std::vector<std::string> args;
        const char* says;
    };
    const Bad cases[] = {
        {{}, "no command given"},
        {{"scan"}, "unknown command scan"},
        {{"--frob", "devices"}, "unknown option --frob"},
        {{"--socket"}, "--socket needs a PATH"},
        {{"items"}, "items takes DEVICE"},
        {{"devices", "KVN0000"}, "devices takes no arguments"},
        {{"props", "KVN0000", "Root", "12x"}, "12x is not a property id"},
        {{"write", "KVN0000", "Root", "4103=X4:1"}, "cannot read 4103=X4:1"},
        // values and ids beyond their type are refused, never wrapped
        {{"props", "KVN0000", "Root", "4294973443"}, "4294973443 is not a property id"},
        {{"props", "KVN0000", "Root", "-1"}, "-1 is not a property id"},
        {{"write", "KVN0000", "Root", "6147=I4:4294967496"},
         "6147=I4:4294967496: 4294967496 is not a value of I4"},
        {{"write", "KVN0000", "Root", "6147=I4:-4294967096"},
         "6147=I4:-4294967096: -4294967096 is not a value"},
        {{"write", "KVN0000", "Root", "6147=I4:2147483648"}, "2147483648 is not a value of I4"},
        {{"write", "KVN0000", "Root", "6147=I4:0x100000000"}, "0x100000000 is not a value of I4"},
        {{"write", "KVN0000", "Root", "6147=I4:"}, "6147=I4:: no value is not a value of I4"},
        {{"write", "KVN0000", "Root", "4294973443=I4:200"}, "4294973443 is not a property id"},
        {{"write", "KVN0000", "Root", "-4294961149=I4:200"}, "-4294961149 is not a property id"},
        {{"write", "KVN0000", "Root", "4103=UI4:4294967296"}, "4294967296 is not a value of UI4"},
        {{"write", "KVN0000", "Root", "4103=UI4:-1"}, "-1 is not a value of UI4"},
        {{"write", "KVN0000", "Root", "4103=UI4:99999999999999999999"}, "is not a value of UI4"},
        {{"acquire", "KVN0000", "Flatbed", folder, "6147=I4:4294967496"},
         "acquire: 6147=I4:4294967496: 4294967496"},
        {{"acquire", "KVN0000", "Flatbed", folder, "4294973443=I4:200"}, "4294973443 is not a property id"},
        {{"caps", "KVN0000", "some"}, "some is none of"},
        // a dialog's file name is one plain name, refused before anything opens
        {{"dialog", "KVN0000", folder, "../escape"}, "dialog: ../escape is not a plain file name"},
        {{"dialog", "KVN0000", folder, ".."}, "dialog: .. is not a plain file name"},
        {{"dialog", "KVN0000", folder, ""}, "dialog:  is not a plain file name"},
        {{"dialog", "KVN0000", folder, "sub/scan"}, "dialog: sub/scan is not a plain file name"},
        {{"dialog", "KVN0000", folder, "a\\b"}, "is not a plain file name"},
        {{"dialog", "KVN0000", folder, "line\nbreak"}, "dialog: line\\x0Abreak is not a plain file name"},
        {{"acquire", "KVN0000", "Flatbed", folder, "--skip", "0"}, "--skip needs a file number"},
        {{"acquire", "KVN0000", "Flatbed", folder, "--cancel"}, "--cancel needs a file number"},
        {{"register", "--id"}, "--id needs a value"},
        {{"register", "--id", "KVN0001"}, "--driver PATH is missing"},
        {{"register", "--driver", "x.so", "--colour", "red"}, "unknown option --colour"},
        {{"server", "127.0.0.2", "Front", "extra"}, "at most ADDRESS and NAME"},
    };
    for (const Bad& c : cases)
    {
        SCOPED_TRACE(c.says);
        const AppRun run = RunApp(folder, c.args);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        EXPECT_TRUE(Listing(untouched).empty());
    }
}

// A service whose answers have the common members right and the others of
// the wrong type: each command fails with a message, never a signal.
TEST(WiaAppAnswers, MembersOfTheWrongTypeAreAnErrorNotAnAbort)
{
    const std::string folder = kvntest::MakeTempDir("wrongtypes");
    const std::string socketPath = folder + "/service.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    const std::string answer =
        R"({"ok":true,"error":"","hr":"0x00000000","devices":[{"id":5,"name":[],"driver":{}}],)"
        R"("items":[{"fullName":1,"flags":"x"}],"events":[{"event":2}]})"
        "\n";
    std::thread service(
        [&]
        {
            // Answers each connection's first line, until the listener is shut.
            for (;;)
            {
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd < 0)
                    return;
                char byte = 0;
                while (::read(fd, &byte, 1) == 1 && byte != '\n')
                {
                }
                (void)!::write(fd, answer.data(), answer.size());
                ::close(fd);
            }
        });
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"devices"}, {"items", "KVN0000"}, {"events"}})
    {
        std::vector<std::string> line{"--socket", socketPath};
        line.insert(line.end(), args.begin(), args.end());
        const AppRun run = RunApp(folder, line);
        EXPECT_EQ(run.status, 1) << args[0] << ": " << run.err;
        EXPECT_TRUE(Has(run.err, "an answer that cannot be read")) << args[0] << ": " << run.err;
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    service.join();
}

// Only an address that reads back the same becomes the current server;
// anything else leaves the one before.
TEST(WiaAppCurrentServer, OnlyAnAddressThatReadsBackTheSameIsStored)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-server");
    const AppRun set = RunApp(folder, {"server", "127.0.0.2", "Front Office"});
    ASSERT_EQ(0, set.status) << set.err;
    EXPECT_EQ("current server 127.0.0.2\n", set.out);

    struct Bad
    {
        std::vector<std::string> args;
        const char* says;
    };
    const Bad cases[] = {
        {{"server", "\xFF\xFE"}, "not four dotted numbers"},
        {{"server", "127.0.0.\xC3"}, "not four dotted numbers"},
        {{"server", "hello world"}, "not four dotted numbers"},
        {{"server", "127.0.0.3\t"}, "not four dotted numbers"},
        {{"server", "127.0.0.3\nFront"}, "not four dotted numbers"},
        {{"server", "127.0.0.256"}, "not four dotted numbers"},
        {{"server", "127.0.0.3", "Back\tOffice"}, "control character"},
        {{"server", "127.0.0.3", "Back\nOffice"}, "control character"},
        {{"server", "127.0.0.3", "Back\xC2\x85Office"}, "control character"},
        {{"server", "127.0.0.3", "Back\xC2\x80"}, "control character"},
        {{"server", "127.0.0.3", "Back\xC2\x9F"}, "control character"},
        {{"server", "127.0.0.3", "Back \xE9"}, "not UTF-8"},
        {{"server", "127.0.0.3", "Back\xED\xA0\x80"}, "not UTF-8"}, // a surrogate
        {{"server", "127.0.0.3", "Back\xED\xBF\xBF"}, "not UTF-8"},
        {{"server", "127.0.0.3", "Back\xC0\xAF"}, "not UTF-8"}, // overlong forms
        {{"server", "127.0.0.3", "Back\xE0\x80\xAF"}, "not UTF-8"},
        {{"server", "127.0.0.3", std::string(5000, 'x')}, "too long"},
    };
    const std::string file = KVNConfig().GetFilePath().utf8_string();
    for (const Bad& c : cases)
    {
        SCOPED_TRACE(c.args.back().substr(0, 40));
        const std::string before = kvntest::ReadFile(file);
        const AppRun run = RunApp(folder, c.args);
        EXPECT_TRUE(kvntest::ReadFile(file) == before) << "a command that failed changed the file";
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_TRUE(Has(run.err, "the current server stays as it was")) << run.err;
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        const AppRun shown = RunApp(folder, {"server"});
        EXPECT_EQ(0, shown.status) << shown.err;
        EXPECT_EQ("127.0.0.2\tFront Office\t\n", shown.out);
    }

    // A long name that still reads back is kept whole, as is any UTF-8.
    for (const std::string& name : {std::string(3000, 'n'), std::string("B\xC3\xBCro \xE2\x82\xAC")})
    {
        const AppRun longer = RunApp(folder, {"server", "127.0.0.4", name});
        EXPECT_EQ(0, longer.status) << longer.err;
        EXPECT_EQ("127.0.0.4\t" + name + "\t\n", RunApp(folder, {"server"}).out);
    }
}

// A configuration file that cannot be read is named by every `server`, which
// then exits 1: showing leaves it where it is, byte for byte; setting keeps
// one copy of it aside (one per damage, however often it is set) before it
// replaces it.
TEST(WiaAppCurrentServer, ADamagedConfigurationIsNamedAndNeverLost)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-damaged");
    const std::string file = KVNConfig().GetFilePath().utf8_string();
    const std::string damaged = "not the settings";
    auto keptCopies = [&]
    {
        std::vector<std::string> kept;
        for (const auto& [name, size] : Listing(file.substr(0, file.rfind('/'))))
            if (name.rfind("kvn_config.unreadable-", 0) == 0)
                kept.push_back(name);
        return kept;
    };
    kvntest::WriteFile(file, damaged);

    const AppRun shown = RunApp(folder, {"server"});
    EXPECT_EQ(1, shown.status);
    EXPECT_EQ("", shown.out);
    EXPECT_TRUE(Has(shown.err, file + " cannot be read")) << shown.err;
    EXPECT_FALSE(Has(shown.err, "no current server")) << shown.err;
    EXPECT_TRUE(kvntest::ReadFile(file) == damaged) << "a read moved or changed the file";
    EXPECT_TRUE(keptCopies().empty());

    for (int round = 0; round < 3; ++round)
    {
        kvntest::WriteFile(file, damaged);
        const AppRun set = RunApp(folder, {"server", "127.0.0.5", "Front"});
        EXPECT_EQ(1, set.status);
        EXPECT_EQ("current server 127.0.0.5\n", set.out);
        EXPECT_TRUE(Has(set.err, "a copy is kept as " + file + ".unreadable-")) << set.err;
    }
    const std::vector<std::string> kept = keptCopies();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(damaged, kvntest::ReadFile(file.substr(0, file.rfind('/') + 1) + kept[0]));
    const AppRun again = RunApp(folder, {"server"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ("127.0.0.5\tFront\t\n", again.out);
}

// Each `server` answers for its own write: run from several processes at once,
// every one succeeds, though another's value may be the current one right
// after; and a store that other programs keep open meanwhile does not undo it.
TEST(WiaAppCurrentServer, ServersSetAtOnceEachSucceed)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-servers");
    std::vector<std::string> folders;
    for (int p = 0; p < 4; ++p)
        folders.push_back(kvntest::MakeTempDir("wiaapp-server-" + std::to_string(p)));
    KVNConfig panel; // open all along, as a scan panel's is
    panel.SetValue("RESOLUTION", "300", true);
    for (int round = 0; round < 10; ++round)
    {
        std::vector<pid_t> runs;
        for (int p = 0; p < 4; ++p)
            runs.push_back(StartApp(folders[p], {"server", "127.0.1." + std::to_string(p), "Set by hand"}));
        for (int p = 0; p < 4; ++p)
        {
            const AppRun run = FinishApp(folders[p], runs[p]);
            EXPECT_EQ(0, run.status) << "round " << round << ": " << run.err;
        }
    }
    const AppRun last = RunApp(folder, {"server", "127.2.2.6", "Set by hand"});
    ASSERT_EQ(0, last.status) << last.err;
    panel.SetValue("COLOR_MODE", "GRAYSCALE", true);
    panel.Flush();
    EXPECT_EQ("127.2.2.6\tSet by hand\t\n", RunApp(folder, {"server"}).out);
}

// The imaging programs derive the configuration folder as the suite does: a
// variable it is taken from that is not UTF-8 text ends them, naming it,
// before they use or make any other folder.
TEST(WiaAppConfigurationFolder, AVariableThatIsNotUtf8IsNamedAndNothingElseIsUsed)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-folder");
    const std::string drive = "\"$(printf '" + folder + "/d\\377')\"";
    struct Case
    {
        const char* what;
        std::string commandLine;
    };
    const Case cases[] = {
        {"devices", "SYSTEMDRIVE=" + drive + " " KVN_WIA_APP " devices"},
        {"server shown", "SYSTEMDRIVE=" + drive + " " KVN_WIA_APP " server"},
        {"server set", "SYSTEMDRIVE=" + drive + " " KVN_WIA_APP " server 127.0.0.3 Back"},
        {"the service", "SYSTEMDRIVE=" + drive + " timeout -s KILL 60 " KVN_WIA_SERVICE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const kvntest::CommandResult run = kvntest::RunCommand(c.commandLine);
        EXPECT_EQ(1, run.status) << run.err;
        EXPECT_TRUE(Has(run.err, "SYSTEMDRIVE is not UTF-8 text")) << run.err;
        EXPECT_TRUE(Listing(folder).empty()) << "nothing is made under another name";
    }
}

// Only a library the service can load is registered as a driver, and by a
// path that holds wherever the service runs.
TEST(WiaAppRegister, OnlyALibraryIsRecordedAsADriver)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-register");
    const std::string registry = folder + "/registry";
    ::setenv("KVN_REGISTRY_FILE", registry.c_str(), 1);
    kvntest::WriteFile(folder + "/notes.so", "not a library");
    struct Bad
    {
        std::vector<std::string> args;
        const char* says;
    };
    const Bad cases[] = {
        {{"register", "--driver", "/nonexistent.so"},
         "cannot use /nonexistent.so: No such file or directory"},
        {{"register", "--driver", folder + "/notes.so"}, "it is not a shared library"},
        {{"register", "--driver", folder}, "it is not a shared library"},
        {{"register", "--driver", KVN_WIA_DRIVER, "--ui", folder + "/missing.so"},
         "missing.so: No such file"},
    };
    for (const Bad& c : cases)
    {
        SCOPED_TRACE(c.says);
        const AppRun run = RunApp(folder, c.args);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        EXPECT_FALSE(kvntest::FileExists(registry));
    }

    char resolved[PATH_MAX];
    ASSERT_TRUE(::realpath(KVN_WIA_DRIVER, resolved));
    const std::string driver = resolved;
    const std::string driverFolder = driver.substr(0, driver.rfind('/'));
    const std::string name = driver.substr(driver.rfind('/') + 1);
    const std::string command = "cd '" + driverFolder + "' && '" KVN_WIA_APP "' register --driver " + name;
    const kvntest::CommandResult run = kvntest::RunCommand(command);
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("registered KVN0000\n", run.out);
    EXPECT_TRUE(Has(kvntest::ReadFile(registry), "DriverLibrary=" + driver + "\n"))
        << kvntest::ReadFile(registry);
}

// Each value of a device becomes a line of the registry file, its id also a
// part of a key's name and an entry of the device list: a value that would
// change the file's lines or the list is refused, and nothing is written.
TEST(WiaAppRegister, AValueTheRegistryCannotHoldIsRefusedBeforeAnythingIsWritten)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-register-values");
    const std::string registry = folder + "/registry";
    ::setenv("KVN_REGISTRY_FILE", registry.c_str(), 1);
    const AppRun first = RunApp(folder, {"register", "--driver", KVN_WIA_DRIVER});
    ASSERT_EQ(0, first.status) << first.err;
    const std::string before = kvntest::ReadFile(registry);

    struct Bad
    {
        const char* option;
        std::string value;
        const char* says;
    };
    const char* const notAnId = "is not a device id";
    const char* const notText = "is not UTF-8 text without control characters";
    const Bad cases[] = {
        {"--id", "KVN1]\n[SOFTWARE\\Other]", "--id \"KVN1]\\x0A[SOFTWARE\\x5COther]\" "},
        {"--id", "KVN1\r", "--id \"KVN1\\x0D\" "},
        {"--id", "KVN\xC2\x85", "--id \"KVN\\xC2\\x85\" "},
        {"--id", "KVN 1=x", notAnId},
        {"--id", "KVN1=x", notAnId},
        {"--id", "KVN1;KVN2", notAnId},
        {"--id", "KVN\\Sub", notAnId},
        {"--id", "[KVN1]", notAnId},
        {"--id", "", notAnId},
        {"--id", "\xFF", notText},
        {"--name", "Front\nOffice", "--name \"Front\\x0AOffice\" "},
        {"--name", "Caf\xE9", notText},
        {"--port", "kvn://x\r", "--port \"kvn://x\\x0D\" "},
        {"--driver", folder + "/a\n[b].so", notText},
        // Surrogates, overlong forms and code points above U+10FFFF are not
        // UTF-8, whatever a decoder makes of them.
        {"--id", "S\xED\xA0\x80", "--id \"S\\xED\\xA0\\x80\" is not UTF-8"},
        {"--id", "K\xC0\xAF", notText},
        {"--name", "Front \xED\xBF\xBF", notText},
        {"--name", "\xF4\x90\x80\x80", notText},
        {"--port", "kvn://\xF8\x88\x80\x80\x80", notText},
        {"--ui", folder + "/\xE0\x80\xAF.so", notText},
        // White space beyond ASCII.
        {"--id",
         "KVN\xC2\xA0"
         "1",
         notAnId},
        {"--id", "KVN\xE2\x80\x83", notAnId},
        {"--id", "\xE3\x80\x80KVN", notAnId},
        // A line separator is refused as text that would break a line.
        {"--id", "KVN\xE2\x80\xA8", notText},
    };
    for (const Bad& c : cases)
    {
        SCOPED_TRACE(c.option + (" " + c.value));
        std::vector<std::string> args = {"register", c.option, c.value};
        if (std::string(c.option) != "--driver")
            args.insert(args.end(), {"--driver", KVN_WIA_DRIVER});
        const AppRun run = RunApp(folder, args);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        EXPECT_TRUE(Has(run.err, "nothing was recorded")) << run.err;
        EXPECT_EQ(run.err.size(), run.err.find('\n') + 1) << "one line, and nothing else: " << run.err;
        EXPECT_TRUE(before == kvntest::ReadFile(registry)) << kvntest::ReadFile(registry);
    }
}

// The registration is one write of the file: one that fails on the way (the
// disk full, or the file-size limit of `ulimit -f`, which hold for root too)
// records nothing of the device, leaves nothing beside the file and says why.
TEST(WiaAppRegister, AWriteThatFailsOnTheWayRecordsNothing)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-register-full");
    const std::string registry = folder + "/registry";
    ::setenv("KVN_REGISTRY_FILE", registry.c_str(), 1);
    const AppRun first = RunApp(folder, {"register", "--driver", KVN_WIA_DRIVER});
    ASSERT_EQ(0, first.status) << first.err;
    const std::string before = kvntest::ReadFile(registry);
    // Room for the second device's key and first value, not for all; the
    // limit and the signal's default disposition are the application's own.
    const rlimit limit = {before.size() + 120, before.size() + 120};
    const AppRun run =
        FinishApp(folder, StartApp(folder, {"register", "--driver", KVN_WIA_DRIVER, "--id", "KVN0001"},
                                   [&limit]
                                   {
                                       ::signal(SIGXFSZ, SIG_DFL);
                                       ::setrlimit(RLIMIT_FSIZE, &limit);
                                   }));
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(Has(run.err, "cannot write the machine registry " + registry +
                                 ": File too large; nothing was recorded"))
        << run.err;
    EXPECT_TRUE(before == kvntest::ReadFile(registry)) << kvntest::ReadFile(registry);
    std::set<std::string> names; // no new file left beside it, but its lock
    for (const auto& entry : Listing(folder))
        names.insert(entry.first);
    EXPECT_EQ((std::set<std::string>{"app.err", "app.out", "registry", "registry.lock"}), names);

    const AppRun again = RunApp(folder, {"register", "--driver", KVN_WIA_DRIVER, "--id", "KVN0001"});
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_TRUE(Has(kvntest::ReadFile(registry), "Devices=KVN0000;KVN0001\n")) << kvntest::ReadFile(registry);
}

// Registrations at the same time each keep the others': every one that
// reports success is in the file and its device list.
TEST(WiaAppRegister, RegistrationsAtTheSameTimeAreAllRecorded)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-register-together");
    const std::string registry = folder + "/registry";
    ::setenv("KVN_REGISTRY_FILE", registry.c_str(), 1);
    constexpr int kApps = 10;
    std::vector<std::pair<std::string, pid_t>> apps;
    for (int i = 0; i < kApps; ++i)
    {
        const std::string own = kvntest::MakeTempDir("app");
        apps.emplace_back(own,
                          StartApp(own, {"register", "--driver", KVN_WIA_DRIVER, "--id",
                                         "K" + std::to_string(i), "--name", "Scanner " + std::to_string(i)}));
    }
    for (int i = 0; i < kApps; ++i)
    {
        const AppRun run = FinishApp(apps[i].first, apps[i].second);
        EXPECT_EQ(0, run.status) << run.err;
        EXPECT_EQ("registered K" + std::to_string(i) + "\n", run.out);
    }
    const std::string file = kvntest::ReadFile(registry);
    const std::size_t list = file.find("Devices=");
    ASSERT_NE(std::string::npos, list) << file;
    std::set<std::string> listed;
    std::stringstream ids(file.substr(list + 8, file.find('\n', list) - list - 8));
    for (std::string id; std::getline(ids, id, ';');)
        EXPECT_TRUE(listed.insert(id).second) << id << " listed twice";
    for (int i = 0; i < kApps; ++i)
    {
        const std::string id = "K" + std::to_string(i);
        EXPECT_EQ(1u, listed.count(id)) << file;
        EXPECT_TRUE(Has(file, "[SYSTEM\\CurrentControlSet\\Control\\StillImage\\" + id +
                                  "]\nFriendlyName=Scanner " + id.substr(1) + "\n"))
            << file;
    }
}

// A registration that cannot be written says why, and leaves the registry
// byte for byte as it was.
TEST(WiaAppRegister, ARegistrationThatCannotBeWrittenSaysWhy)
{
    const std::string folder = kvntest::MakeTempDir("wiaapp-register-why");
    const std::string registry = folder + "/registry";
    ::setenv("KVN_REGISTRY_FILE", registry.c_str(), 1);
    const AppRun first = RunApp(folder, {"register", "--driver", KVN_WIA_DRIVER, "--name", "Front desk"});
    ASSERT_EQ(0, first.status) << first.err;
    const std::string registered = kvntest::ReadFile(registry);
    struct Case
    {
        const char* label;
        std::string path;     // KVN_REGISTRY_FILE
        std::string contents; // of the registry, written first when not empty
        std::vector<std::string> args;
        std::string says;
    };
    const std::string latin1 = "[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/k\xE4venna\n" + registered;
    const std::vector<std::string> other = {"register", "--driver", KVN_WIA_DRIVER, "--id", "DEV1"};
    const Case cases[] = {
        {"a line that is not UTF-8", registry, latin1, other,
         "cannot read the machine registry " + registry + ": line 2 is not UTF-8; nothing was recorded"},
        {"an id that differs only in case",
         registry,
         registered,
         {"register", "--driver", KVN_WIA_DRIVER, "--id", "kvn0000", "--name", "Back office"},
         "the id kvn0000 names the registered device KVN0000"},
        {"a folder's path", folder + "/sub/", "", other,
         "the machine registry " + folder + "/sub/: the path names a folder, not a file"},
        {"a path that is not UTF-8", folder + "/k\xE4venna/", "", other,
         "the machine registry " + folder + "/k\\xE4venna/: the path names a folder"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        ::setenv("KVN_REGISTRY_FILE", c.path.c_str(), 1);
        if (!c.contents.empty())
            kvntest::WriteFile(c.path, c.contents);
        const auto listing = Listing(folder);
        const AppRun run = RunApp(folder, c.args);
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_TRUE(Has(run.err, c.says)) << run.err;
        if (!c.contents.empty())
        {
            EXPECT_TRUE(c.contents == kvntest::ReadFile(c.path)) << kvntest::ReadFile(c.path);
        }
        auto after = Listing(folder);
        after.erase("app.out");
        after.erase("app.err");
        auto expected = listing;
        expected.erase("app.out");
        expected.erase("app.err");
        EXPECT_EQ(expected, after);
    }
}

// A scan that makes a job of one small page.
const char* const kOnePageScan = "[{\"when\":\"initiate\",\"event\":\"scanning\"},"
                                 "{\"when\":\"initiate\",\"event\":\"page\"},"
                                 "{\"when\":\"finish\",\"event\":\"created\"}]";

// A scanner, a mailbox "Sales" with the large job 42 and a scan of the
// steps given.
std::string Scenario(const std::string& steps = kOnePageScan)
{
    return "{\"servers\":[{\"address\":\"127.0.0.2\",\"scannerAttributes\":["
           "[\"SCAN_ENABLED\",\"YES\"],[\"SCAN_INIT_LOCKBY\",\"NONE\"],[\"N_SCAN_SOURCE\",\"2\"],"
           "[\"SCAN_SOURCE:1\",\"PLATEN\"],[\"SCAN_SOURCE:2\",\"ADF\"],[\"N_RESOLUTION\",\"2\"],"
           "[\"RESOLUTION:1\",\"300\"],[\"RESOLUTION:2\",\"600\"],[\"N_COLOR_MODE\",\"2\"],"
           "[\"COLOR_MODE:1\",\"COLOR\"],[\"COLOR_MODE:2\",\"GRAYSCALE\"]],"
           "\"mailboxes\":[{\"id\":\"Scans\"},{\"id\":\"Sales\",\"password\":\"1234\"}],"
           "\"sessionMailbox\":\"Scans\",\"nextJobId\":500,"
           "\"jobs\":[{\"id\":42,\"mailbox\":\"Sales\",\"formats\":[\"TIFF\"],\"syntheticSize\":" +
           std::to_string(kJobBytes) +
           "}],"
           "\"scan\":{\"steps\":" +
           steps + ",\"job\":{\"formats\":[\"TIFF\"],\"colorMode\":\"COLOR\",\"width\":53,\"height\":40}}}]}";
}

class AppAcquisition : public testing::Test
{
protected:
    void Start(bool currentServer = true, const std::string& scan = kOnePageScan)
    {
        ASSERT_TRUE(m_sim.Start(Scenario(scan)));
        ServiceProcess::RegisterDriver();
        KVNConfig config(wxS("kvn_config"));
        KVNConfig::KVNConfigServerEntry entry;
        if (currentServer)
            entry = {"127.0.0.2", "Front Office", "Torvo 4500"};
        config.SetCurrentServer(entry);
        ASSERT_TRUE(m_service.Start()) << kvntest::ReadFile(m_service.Folder() + "/stderr");
        m_folder = kvntest::MakeTempDir("acquired");
        m_runs = kvntest::MakeTempDir("runs");
    }

    std::vector<std::string> Args(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"--socket", m_service.Socket()});
        return args;
    }

    AppRun App(const std::vector<std::string>& args) { return RunApp(m_runs, Args(args)); }

    // The extension's hand-over of the mailbox job 42, then its acquisition.
    std::vector<std::string> HandOver() const
    {
        return Args({"acquire", "KVN0000", kFlatbed, m_folder, "38914=I4:1", "38915=BSTR:127.0.0.2",
                     "38916=BSTR:Sales", "38917=BSTR:1234", "38918=I4:42", "4106=CLSID:WiaImgFmt_TIFF"});
    }

    kvntest::TorvoSim m_sim;
    ServiceProcess m_service;
    std::string m_folder;
    std::string m_runs;
};

TEST_F(AppAcquisition, AFolderThatCannotTakeFilesFailsBeforeTheScan)
{
    Start();
    kvntest::WriteFile(m_folder + "/plain", "x");
    struct Case
    {
        std::string folder;
        const char* reason;
    };
    const Case cases[] = {{m_folder + "/missing", "No such file or directory"},
                          {m_folder + "/plain", "Not a directory"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const AppRun run = App({"acquire", "KVN0000", kFlatbed, c.folder, "6147=I4:300"});
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_TRUE(Has(run.err, "cannot write into " + c.folder + ": " + c.reason)) << run.err;
    }
    // Nothing was scanned at the copier.
    EXPECT_EQ(0u, m_sim.CallLog("SCAN_initiateScan").size());
}

TEST_F(AppAcquisition, ASecondAcquisitionNeverOverwritesTheFirst)
{
    Start();
    const AppRun first = App({"acquire", "KVN0000", kFlatbed, m_folder});
    ASSERT_EQ(0, first.status) << first.err;
    ASSERT_EQ(m_folder + "/Flatbed-1.tif\n", first.out);
    const std::string firstBytes = kvntest::ReadFile(m_folder + "/Flatbed-1.tif");
    EXPECT_EQ(torvosim::RenderJob(m_sim.Jobs().at(500), "TIFF", 1), firstBytes);

    const AppRun second = App({"acquire", "KVN0000", kFlatbed, m_folder});
    ASSERT_EQ(0, second.status) << second.err;
    EXPECT_EQ(m_folder + "/Flatbed-1 (2).tif\n", second.out);
    EXPECT_EQ(firstBytes, kvntest::ReadFile(m_folder + "/Flatbed-1.tif"));
    EXPECT_EQ(torvosim::RenderJob(m_sim.Jobs().at(501), "TIFF", 1),
              kvntest::ReadFile(m_folder + "/Flatbed-1 (2).tif"));
    // Only the two files: no part file stays behind.
    EXPECT_EQ(2u, Listing(m_folder).size());
}

// Where the folder's file system has neither a no-replace rename nor hard
// links, each acquisition still gets a name of its own, never replacing
// another's file.
TEST_F(AppAcquisition, WithoutHardLinksOrANoReplaceRenameEachFileStillGetsItsName)
{
    Start();
    const std::string asan = std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                             ":verify_asan_link_order=0";
    const auto withoutLinks = [&]
    {
        ::setenv("LD_PRELOAD", KVN_NO_LINKS, 1);
        ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    };
    for (const char* name : {"Flatbed-1.tif", "Flatbed-1 (2).tif"})
    {
        SCOPED_TRACE(name);
        const AppRun run = FinishApp(
            m_runs, StartApp(m_runs, Args({"acquire", "KVN0000", kFlatbed, m_folder}), withoutLinks));
        ASSERT_EQ(0, run.status) << run.err;
        EXPECT_EQ(m_folder + "/" + name + "\n", run.out);
    }
    EXPECT_EQ(torvosim::RenderJob(m_sim.Jobs().at(500), "TIFF", 1),
              kvntest::ReadFile(m_folder + "/Flatbed-1.tif"));
    EXPECT_EQ(torvosim::RenderJob(m_sim.Jobs().at(501), "TIFF", 1),
              kvntest::ReadFile(m_folder + "/Flatbed-1 (2).tif"));
    EXPECT_EQ(2u, Listing(m_folder).size());
}

// A crash right after an acquisition finds the whole file under its name,
// never an empty one: the file is on the disk before it takes its name.
TEST_F(AppAcquisition, EachFileIsOnTheDiskBeforeItTakesItsName)
{
    Start();
    const std::string log = m_runs + "/synced";
    const std::string asan = std::string(std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "") +
                             ":verify_asan_link_order=0";
    const AppRun run = FinishApp(m_runs, StartApp(m_runs, Args({"acquire", "KVN0000", kFlatbed, m_folder}),
                                                  [&]
                                                  {
                                                      ::setenv("LD_PRELOAD", KVN_SYNC_WATCH, 1);
                                                      ::setenv("KVN_TEST_SYNC_LOG", log.c_str(), 1);
                                                      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
                                                  }));
    ASSERT_EQ(0, run.status) << run.err;
    const std::string path = m_folder + "/Flatbed-1.tif";
    ASSERT_EQ(path + "\n", run.out);
    struct stat saved;
    ASSERT_EQ(0, ::stat(path.c_str(), &saved));
    std::istringstream synced(kvntest::ReadFile(log));
    unsigned long long inode = 0;
    std::string name;
    bool syncedBeforeNamed = false;
    while (synced >> inode && std::getline(synced >> std::ws, name))
        syncedBeforeNamed |= inode == saved.st_ino && name != path;
    EXPECT_TRUE(syncedBeforeNamed) << kvntest::ReadFile(log);
}

TEST_F(AppAcquisition, TheServerDyingMidTransferKeepsNoFile)
{
    Start();
    ASSERT_TRUE(m_sim.Fault(
        "{\"kind\":\"delay\",\"call\":\"SCAN_getDataInMailbox\",\"serverIndex\":-1,\"delayMs\":200}"));
    const pid_t app = StartApp(m_runs, HandOver());
    ASSERT_TRUE(wiatest::WaitFor([&] { return m_sim.CallLog("SCAN_getDataInMailbox").size() >= 2; }, 90000));
    m_sim.Kill();
    const AppRun run = FinishApp(m_runs, app);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.out);
    EXPECT_TRUE(Has(run.err, "WIA_ERROR_DEVICE_COMMUNICATION")) << run.err;
    EXPECT_TRUE(Listing(m_folder).empty());
    EXPECT_FALSE(m_service.TraceHas("All files successfully transferred"));
}

// A server error for the second block cuts a job whose listing gives no size
// to hold it against: the acquisition fails, keeps no file and says why.
TEST_F(AppAcquisition, AJobCutByAServerErrorKeepsNoFile)
{
    Start();
    const char* const listings[] = {
        "\"removeAttributes\":[\"FILESIZE\"],\"sizeField\":-1",
        "\"attributes\":{\"FILESIZE\":\"0\"}",
        "\"attributes\":{\"FILESIZE\":\"-5\"}",
    };
    ASSERT_TRUE(m_sim.Fault(
        "{\"kind\":\"failRead\",\"call\":\"SCAN_getDataInMailbox\",\"offset\":1048576,\"code\":-17}"));
    for (const char* listing : listings)
    {
        SCOPED_TRACE(listing);
        const int id = m_sim.AddJob(std::string("{\"mailbox\":\"Sales\",\"formats\":[\"TIFF\"],"
                                                "\"syntheticSize\":2200000,") +
                                    listing + "}");
        ASSERT_GT(id, 0);
        const AppRun run = App({"acquire", "KVN0000", kFlatbed, m_folder, "38914=I4:1",
                                "38915=BSTR:127.0.0.2", "38916=BSTR:Sales", "38917=BSTR:1234",
                                "38918=I4:" + std::to_string(id), "4106=CLSID:WiaImgFmt_TIFF"});
        EXPECT_EQ(1, run.status) << run.out;
        EXPECT_TRUE(Has(run.err, "WIA_ERROR_DEVICE_COMMUNICATION")) << run.err;
        EXPECT_TRUE(Listing(m_folder).empty());
        EXPECT_TRUE(m_service.TraceHas("could not be read after 1048576 bytes"));
    }
}

TEST_F(AppAcquisition, AKilledApplicationLeavesNoPartialFileUnderItsName)
{
    Start();
    const pid_t app = StartApp(m_runs, HandOver());
    // Killed as soon as anything appears in the folder.
    ASSERT_TRUE(wiatest::WaitFor([&] { return !Listing(m_folder).empty(); }, 120000));
    ::kill(app, SIGKILL);
    FinishApp(m_runs, app);
    for (const auto& [name, size] : Listing(m_folder))
    {
        if (name[0] != '.')
        {
            EXPECT_EQ(kJobBytes, size) << name << " is not whole";
        }
    }
    // What it left half written goes with the next run into the folder; a
    // part file of a process that runs stays.
    const std::string running = kvnplatform::PartFileNameFor("other.tif", 0);
    kvntest::WriteFile(m_folder + "/" + running, "being written");
    const AppRun next = FinishApp(m_runs, StartApp(m_runs, HandOver()));
    EXPECT_EQ(0, next.status) << next.err;
    for (const auto& entry : Listing(m_folder))
    {
        if (entry.first.find(".part-") != std::string::npos)
        {
            EXPECT_EQ(running, entry.first);
        }
    }
}

// Stopped between two pages of a feeder scan, while its part file waits
// for the next page, the application removes the part file before it ends,
// and ends by the first stop signal it took, whatever comes after it.
TEST_F(AppAcquisition, AnApplicationStoppedBySignalRemovesItsPartFile)
{
    Start(true, "[{\"when\":\"initiate\",\"event\":\"scanning\"},{\"when\":\"initiate\",\"event\":\"page\"},"
                "{\"when\":\"initiate\",\"event\":\"page\"},{\"when\":\"initiate\",\"event\":\"page\"},"
                "{\"when\":\"initiate\",\"event\":\"created\"}]");
    // Each page waits at the server: the first page's part file stays open
    // meanwhile.
    ASSERT_TRUE(m_sim.Fault(
        "{\"kind\":\"delay\",\"call\":\"SCAN_getDataInMailbox\",\"serverIndex\":-1,\"delayMs\":400}"));
    const struct
    {
        int first;
        std::vector<int> later;
    } cases[] = {
        {SIGINT, {}},
        {SIGTERM, {}},
        {SIGHUP, {}},
        {SIGTERM, {SIGHUP}},
        {SIGTERM, {SIGINT, SIGHUP}},
        {SIGINT, {SIGHUP, SIGTERM}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "first " << c.first << ", then " << c.later.size() << " more");
        const pid_t app = StartApp(m_runs, Args({"acquire", "KVN0000", "KVN0000\\Root\\Feeder", m_folder}));
        const bool partFile = wiatest::WaitFor(
            [&]
            {
                for (const auto& entry : Listing(m_folder))
                    if (entry.first.find(".part-") != std::string::npos)
                        return true;
                return false;
            },
            120000);
        ::kill(app, c.first);
        // Once it has taken the first (or has ended), the others.
        EXPECT_TRUE(wiatest::WaitFor(
            [&]
            {
                siginfo_t ended{};
                return kvntest::ReadFile(m_runs + "/app.err").find("stopping on") != std::string::npos ||
                       (::waitid(P_PID, static_cast<id_t>(app), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                        ended.si_pid == app);
            },
            30000));
        for (const int signal : c.later)
            ::kill(app, signal);
        const AppRun run = FinishApp(m_runs, app);
        ASSERT_TRUE(partFile) << run.err;
        EXPECT_EQ(c.first, run.signal) << "ended by the first signal (status " << run.status << ")";
        EXPECT_TRUE(Listing(m_folder).empty());
    }
}

// The application killed while the server scans, and would scan for ever:
// the scan is cancelled at the server, and the device and the scanner are
// free for the next application at once.
TEST_F(AppAcquisition, AnApplicationKilledDuringAScanThatNeverEndsLeavesTheDeviceFree)
{
    Start(true,
          "[{\"when\":\"initiate\",\"event\":\"scanning\"},{\"when\":\"cancel\",\"event\":\"cancelled\"}]");
    for (std::size_t scan = 1; scan <= 2; ++scan)
    {
        SCOPED_TRACE(scan);
        const pid_t app = StartApp(m_runs, Args({"acquire", "KVN0000", kFlatbed, m_folder}));
        ASSERT_TRUE(
            wiatest::WaitFor([&] { return m_sim.CallLog("SCAN_initiateScan").size() == scan; }, 60000));
        ::kill(app, SIGKILL);
        FinishApp(m_runs, app);
        // The device answers the next application within what a loaded
        // machine takes, far from the time a silent scan could last.
        const AppRun items = FinishApp(m_runs, StartApp(m_runs, Args({"items", "KVN0000"})), 30000);
        EXPECT_EQ(0, items.status) << items.err;
        EXPECT_TRUE(wiatest::WaitFor(
            [&] { return m_service.TraceCount("cancelling the scan at the server") == scan; }, 30000))
            << m_service.Trace();
        EXPECT_LE(scan, m_sim.CallLog("SCAN_cancelScan").size());
    }
    EXPECT_TRUE(Listing(m_folder).empty());
}

TEST_F(AppAcquisition, WithoutACurrentServerTheCauseIsNamed)
{
    Start(false);
    const AppRun write = App({"write", "KVN0000", kFlatbed, "4103=I4:2"});
    EXPECT_EQ(1, write.status);
    EXPECT_TRUE(Has(write.err, "0x80070057 (E_INVALIDARG")) << write.err;
    EXPECT_TRUE(Has(write.err, "there is no current server")) << write.err;
    const AppRun props = App({"props", "KVN0000", kFlatbed});
    EXPECT_TRUE(Has(props.err, "there is no current server")) << props.err;

    const AppRun none = App({"server"});
    EXPECT_EQ(1, none.status);
    EXPECT_EQ("no current server\n", none.out);
    const AppRun set = App({"server", "127.0.0.2", "Front Office"});
    EXPECT_EQ(0, set.status) << set.err;
    const AppRun shown = App({"server"});
    EXPECT_EQ(0, shown.status);
    EXPECT_EQ("127.0.0.2\tFront Office\t\n", shown.out);

    // A configuration file that cannot be read is named, and fails the command.
    const std::string file = KVNConfig().GetFilePath().utf8_string();
    kvntest::WriteFile(file, "not the settings");
    const AppRun damaged = App({"props", "KVN0000", kFlatbed});
    EXPECT_EQ(1, damaged.status);
    EXPECT_TRUE(Has(damaged.err, file + " cannot be read")) << damaged.err;
    EXPECT_EQ("not the settings", kvntest::ReadFile(file));
}

} // namespace

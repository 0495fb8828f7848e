// torvosim: serves simulated scan servers on loopback from a scenario file.

#include "platform/stopsignals.h"
#include "torvosim/control.h"
#include "torvosim/filewrite.h"
#include "torvosim/scenario.h"
#include "torvosim/simlog.h"
#include "torvosim/statefile.h"
#include "torvosim/world.h"

#if defined(TORVOSIM_HAVE_APISERVER)
#include "torvosim/apiserver.h"
#endif
#if defined(TORVOSIM_HAVE_DISCOVERY)
#include "torvosim/discoveryresponder.h"
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace asio = boost::asio;

namespace
{

// The defaults quoted here repeat the initial values in Options, and the READY line repeats the
// format printed by main, so a change to either has to be made in both places.
const char* const kUsage =
    "Usage: torvosim [options]\n"
    "Serves simulated scan servers on loopback addresses, one per server of the scenario.\n"
    "\n"
    "  --scenario FILE        scenario to serve (JSON, see docs/torvosim.md)\n"
    "  --state FILE           keep the state in FILE: loaded instead of the scenario when it\n"
    "                         exists, written after every change and at exit\n"
    "  --port N               TCP port of every server (default 47310; 0 picks a free one)\n"
    "  --discovery-port N     UDP port of the discovery responder (default 47311; 0 picks one)\n"
    "  --control-port N       TCP port of the control channel on 127.0.0.1 (default 0: picks one)\n"
    "  --ready-file FILE      once serving, write the ports chosen as JSON to FILE\n"
    "  --no-discovery         do not answer discovery\n"
    "  --exit-with-parent     stop as on SIGTERM when the starting process ends\n"
    "  --log-level LEVEL      debug, info (default), warning or error\n"
    "  --help                 show this text\n"
    "\n"
    "Once serving it prints one line: READY api=N discovery=N control=N\n"
    "SIGHUP, SIGINT or SIGTERM stop it cleanly (the state file is written first); the first\n"
    "counts, later ones change nothing.\n"
    "Exit status: 0 when stopped, 1 when it cannot serve (a bad scenario, a port taken),\n"
    "2 for a bad command line.\n";

// Filled by ParseOptions before anything is opened. The log level has no field because it takes
// effect while the arguments are being read.
struct Options
{
    std::string scenario;
    std::string state;
    std::string readyFile;
    int port = 47310;
    int discoveryPort = 47311;
    int controlPort = 0;
    bool discovery = true;
    bool exitWithParent = false;
};

// Accepts a whole decimal number from 0 to 65535 and leaves port untouched otherwise. strtol stops
// at the first character it cannot use, so "80x" fails on *end, and empty text fails on *text. A
// number too large for long comes back as the largest or smallest long, which the range check
// rejects.
bool ParsePort(const char* text, int& port)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (!*text || *end || value < 0 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

// Returns -1 when the program should go on, otherwise the exit status that main returns at once: 0
// after help, 2 for a bad command line. Arguments are taken left to right, so a repeated option
// keeps its last value, and an error ahead of --help wins over it.
int ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--no-discovery")
        {
            o.discovery = false;
            continue;
        }
        if (arg == "--exit-with-parent")
        {
            o.exitWithParent = true;
            continue;
        }
        // Checking the name before looking for a value means a mistyped last option is reported as
        // unknown, not as lacking a value. A new option with a value needs an entry here as well
        // as a branch below.
        static const char* const withValue[] = {"--scenario", "--state",          "--ready-file",
                                                "--port",     "--discovery-port", "--control-port",
                                                "--log-level"};
        if (std::none_of(std::begin(withValue), std::end(withValue), [&](const char* n) { return arg == n; }))
        {
            std::fprintf(stderr, "torvosim: unknown option %s (see --help)\n", arg.c_str());
            return 2;
        }
        if (i + 1 >= argc)
        {
            std::fprintf(stderr, "torvosim: %s needs a value\n", arg.c_str());
            return 2;
        }
        // Stepping i here consumes the value, so the loop does not read it as an option. A value
        // that begins with dashes is therefore taken as it stands.
        const char* v = argv[++i];
        bool ok = true;
        if (arg == "--scenario")
            o.scenario = v;
        else if (arg == "--state")
            o.state = v;
        else if (arg == "--ready-file")
            o.readyFile = v;
        else if (arg == "--port")
            ok = ParsePort(v, o.port);
        else if (arg == "--discovery-port")
            ok = ParsePort(v, o.discoveryPort);
        else if (arg == "--control-port")
            ok = ParsePort(v, o.controlPort);
        else
        {
            // Only --log-level can get here, since the list above has let through no other name
            // without a branch. An option added to the list alone would be parsed as a log level.
            torvosim::LogLevel level;
            ok = torvosim::ParseLogLevel(v, level);
            if (ok)
                torvosim::SetLogLevel(level);
        }
        if (!ok)
        {
            std::fprintf(stderr, "torvosim: bad value \"%s\" for %s\n", v, arg.c_str());
            return 2;
        }
    }
    // Either file is enough at this point. Whether a state file given alone really exists is
    // checked later in main.
    if (o.scenario.empty() && o.state.empty())
    {
        std::fprintf(stderr, "torvosim: give --scenario FILE or --state FILE (see --help)\n");
        return 2;
    }
    return -1;
}

// A port free on every address given, for the servers that share one port.
[[maybe_unused]] unsigned short FreeTcpPort(const std::string& address)
{
    // Binding to port 0 makes the system pick a free port. The acceptor closes on return, so the
    // number is only a hint: another process may take it before the caller binds, which is why
    // main tries repeatedly.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(asio::ip::tcp::v4(), ec);
    a.bind({asio::ip::make_address(address), 0}, ec);
    // One check covers both calls, because bind on a socket that failed to open sets the error
    // too. The result 0 means no port was found.
    return ec ? 0 : a.local_endpoint().port();
}

[[maybe_unused]] unsigned short FreeUdpPort()
{
    asio::io_context io;
    asio::ip::udp::socket s(io);
    boost::system::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    s.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
    return ec ? 0 : s.local_endpoint().port();
}

} // namespace

int main(int argc, char** argv)
{
    using namespace torvosim;
    Options options;
    if (const int rc = ParseOptions(argc, argv, options); rc >= 0)
        return rc;
    // A host that crashes must not leave its simulated servers holding ports.
    if (options.exitWithParent)
    {
        // The parent's id is read before the death signal is requested, so that the two readings
        // enclose the request.
        const pid_t parent = ::getppid();
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The kernel sends the signal only for a parent that dies after the prctl call. If the
        // parent ended just before it, this process has already been handed to another parent and
        // no signal would come, so the changed id is the cue to leave.
        if (::getppid() != parent)
            return 0;
    }

    Scenario scenario;
    std::string error;
    struct stat st
    {
    };
    // Only the existence of the state file matters, so the contents of st are not used. An
    // existing state file wins over --scenario, which lets a restart carry on where the last run
    // ended.
    const bool fromState = !options.state.empty() && ::stat(options.state.c_str(), &st) == 0;
    const std::string source = fromState ? options.state : options.scenario;
    // Empty only when --state names a file that does not exist yet and no scenario was given.
    if (source.empty())
    {
        std::fprintf(stderr, "torvosim: no state in %s yet and no --scenario to start from\n",
                     options.state.c_str());
        return 2;
    }
    if (!ScenarioFromFile(source, scenario, error))
    {
        std::fprintf(stderr, "torvosim: %s\n", error.c_str());
        return 2;
    }
    // The count is logged before the scenario is moved into the World, after which this object
    // must not be relied on.
    LogInfo(std::string(fromState ? "state" : "scenario") + " loaded from " + source + ": " +
            std::to_string(scenario.servers.size()) + " server(s)");

    // The I/O context outlives the World: the World holds the links as
    // listeners, and a link's socket belongs to the context.
    asio::io_context io;
    World world(std::move(scenario));

#if defined(TORVOSIM_HAVE_APISERVER)
    std::vector<std::unique_ptr<ApiServer>> servers;
    unsigned short apiPort = static_cast<unsigned short>(options.port);
    // Every server listens on the same port; with 0, find one that all can take.
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        // A new candidate for each attempt, found on the first server's address alone. The other
        // addresses are tested by starting their servers below, and one refusal discards the
        // candidate.
        if (options.port == 0)
            apiPort = FreeTcpPort(world.Address(0));
        servers.clear();
        bool ok = apiPort != 0;
        for (std::size_t i = 0; ok && i < world.ServerCount(); ++i)
        {
            auto server = std::make_unique<ApiServer>(io, world, i, world.Address(i), apiPort);
            if (!server->Start(error))
                ok = false;
            else
                servers.push_back(std::move(server));
        }
        if (ok)
            break;
        // Servers that did start must let go of the port before the next attempt, so that all of
        // them end up on the same number.
        for (auto& s : servers)
            s->Stop();
        servers.clear();
        // A port fixed by the user is tried once, since trying the same number again would not
        // give the choice that port 0 gives.
        if (options.port != 0)
        {
            std::fprintf(stderr, "torvosim: %s\n", error.c_str());
            return 1;
        }
    }
    if (servers.empty())
    {
        std::fprintf(stderr, "torvosim: no free port for the servers: %s\n", error.c_str());
        return 1;
    }
#else
    const unsigned short apiPort = 0;
    LogWarning("built without the server protocol: only the control channel answers");
#endif

    // Stays 0 with --no-discovery or in a build without the responder, and is reported as 0 in the
    // READY line, the ready file and the control info.
    unsigned short discoveryPort = 0;
#if defined(TORVOSIM_HAVE_DISCOVERY)
    std::unique_ptr<DiscoveryResponder> discovery;
    if (options.discovery)
    {
        for (int attempt = 0; attempt < 20 && !discovery; ++attempt)
        {
            // Evaluated on each pass, so port 0 yields a new candidate after a failed start, up to
            // 20 times. A port fixed by the user leaves the loop after its first failure.
            discoveryPort =
                options.discoveryPort ? static_cast<unsigned short>(options.discoveryPort) : FreeUdpPort();
            auto responder = std::make_unique<DiscoveryResponder>(io, world, discoveryPort);
            if (responder->Start(error))
                discovery = std::move(responder);
            else if (options.discoveryPort != 0)
                break;
        }
        if (!discovery)
        {
            std::fprintf(stderr, "torvosim: discovery: %s\n", error.c_str());
            return 1;
        }
    }
#endif

    std::unique_ptr<StateSaver> saver;
    if (!options.state.empty())
        saver = std::make_unique<StateSaver>(world, options.state);

    // The hooks refer to world, options and io by reference. All three are declared before control
    // and so are destroyed after it. Without --state, saveState stays unset.
    ControlHooks hooks;
    if (!options.state.empty())
        hooks.saveState = [&world, &options](std::string& err)
        { return SaveState(world, options.state, err); };
    // Posting makes the stop a handler of its own, queued behind the work that is already waiting,
    // instead of stopping the context in the middle of the request.
    hooks.shutdown = [&io] { asio::post(io, [&io] { io.stop(); }); };
    hooks.info["apiPort"] = apiPort;
    hooks.info["discoveryPort"] = discoveryPort;
    hooks.info["pid"] = static_cast<int>(::getpid());
    ControlServer control(io, world, hooks);
    if (!control.Start(static_cast<unsigned short>(options.controlPort), error))
    {
        std::fprintf(stderr, "torvosim: %s\n", error.c_str());
        return 1;
    }

    // A stop signal ignored at the start stays ignored. The set stays until
    // the state is written: a later stop signal changes nothing.
    asio::signal_set signals(io);
    // Adding a signal to the set installs a handler for it, which would undo an ignore setting
    // inherited from the starting process, as nohup does for SIGHUP.
    for (const int signal : stopsignals::kSignals)
        if (!IsSignalIgnored(signal))
            signals.add(signal);
    // Waits for one signal only and is not armed again. The error case covers a wait that was
    // cancelled, which must not count as a stop request.
    signals.async_wait(
        [&io](boost::system::error_code ec, int signal)
        {
            if (!ec)
            {
                LogInfo(std::string("stopping on ") + stopsignals::Name(signal));
                io.stop();
            }
        });

    for (std::size_t i = 0; i < world.ServerCount(); ++i)
    {
        const ServerProfile profile = world.Profile(i);
        LogInfo("server " + std::to_string(i) + ": " + profile.address + ":" + std::to_string(apiPort) +
                " \"" + profile.name + "\" (" + profile.model + "), " + std::to_string(profile.jobs.size()) +
                " job(s)");
    }
    // The option may have been 0, so the real number has to be asked for after Start has
    // succeeded.
    const unsigned short controlPort = control.Port();
    if (!options.readyFile.empty())
    {
        Json::Value ready(Json::objectValue);
        ready["apiPort"] = apiPort;
        ready["discoveryPort"] = discoveryPort;
        ready["controlPort"] = controlPort;
        ready["pid"] = static_cast<int>(::getpid());
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        // Written under another name and renamed: a reader never sees half of it.
        std::string error;
        // A failure is logged and serving goes on. The file is written before the READY line, so a
        // process that waits for that line can then read the file.
        if (!WriteFileReplacing(options.readyFile, Json::writeString(w, ready) + "\n", 0666, error))
            LogError(error);
    }
    std::printf("READY api=%u discovery=%u control=%u\n", apiPort, discoveryPort, controlPort);
    // Output to a pipe is buffered in blocks, so without the flush a waiting parent might not see
    // the line until exit.
    std::fflush(stdout);

    io.run();

    control.Stop();
#if defined(TORVOSIM_HAVE_DISCOVERY)
    if (discovery)
        discovery->Stop();
#endif
#if defined(TORVOSIM_HAVE_APISERVER)
    for (auto& s : servers)
        s->Stop();
#endif
    // Let the links close (they leave the World as they go) while the
    // context still runs their handlers.
    io.restart();
    // A stopped context runs nothing until it is restarted. poll then runs the handlers that are
    // ready and returns without waiting for others, so an idle connection cannot hold up the exit.
    io.poll();
    // The saver stops after the links have had their chance to close, so changes made by those
    // last handlers come before its end.
    if (saver)
        saver->Stop();
    LogInfo("stopped");
    return 0;
}

// kvnsyncservice: the synchronisation service that runs the folder engine.
//
// Loads the engine library by name, calls Start on the main thread and turns
// signals into the engine's controls:
//   SIGHUP, SIGINT, SIGTERM -> Stop (the program then exits 0 once Start returns)
//   SIGUSR1          -> Pause
//   SIGUSR2          -> Resume
//
// Usage: kvnsyncservice [--library NAME-OR-PATH] (see --help)
// The default name is "libDirlink.so", found the way the system finds
// libraries (the program's run path, LD_LIBRARY_PATH).

#include "platform/stopsignals.h"

#include <dlfcn.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace
{

using EntryPoint = void (*)();

struct Engine
{
    EntryPoint start = nullptr;
    EntryPoint stop = nullptr;
    EntryPoint pause = nullptr;
    EntryPoint resume = nullptr;
};

// The folder of this program, with a trailing separator.
std::string ProgramFolder()
{
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    std::string folder(path, static_cast<size_t>(n));
    return folder.substr(0, folder.rfind('/') + 1);
}

bool Load(const std::string& name, Engine& engine)
{
    void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    // A bare name is also looked for where the build and the installation
    // put libraries: beside the program, and in ../lib.
    if (!library && name.find('/') == std::string::npos)
    {
        for (const char* relative : {"", "../lib/"})
        {
            const std::string candidate = ProgramFolder() + relative + name;
            library = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (library)
                break;
        }
    }
    if (!library)
    {
        std::fprintf(stderr, "kvnsyncservice: cannot load %s: %s\n", name.c_str(), dlerror());
        return false;
    }
    engine.start = reinterpret_cast<EntryPoint>(dlsym(library, "Start"));
    engine.stop = reinterpret_cast<EntryPoint>(dlsym(library, "Stop"));
    engine.pause = reinterpret_cast<EntryPoint>(dlsym(library, "Pause"));
    engine.resume = reinterpret_cast<EntryPoint>(dlsym(library, "Resume"));
    if (!engine.start || !engine.stop || !engine.pause || !engine.resume)
    {
        std::fprintf(stderr, "kvnsyncservice: %s lacks Start, Stop, Pause or Resume\n", name.c_str());
        return false;
    }
    return true;
}

const char kUsage[] = "Usage: kvnsyncservice [--library NAME-OR-PATH]\n"
                      "\n"
                      "The synchronisation service: loads the folder engine library and runs it\n"
                      "until it is stopped, keeping the mapped folders in step with their\n"
                      "mailboxes. The service manager starts it; it runs in the foreground.\n"
                      "\n"
                      "Options:\n"
                      "  --library NAME-OR-PATH  the engine library (default libDirlink.so, looked\n"
                      "                          for by the system, then beside this program and\n"
                      "                          in ../lib)\n"
                      "  -h, --help              print this help and exit\n"
                      "\n"
                      "Signals: SIGHUP, SIGINT or SIGTERM stop the engine and end the program (exit 0;\n"
                      "later ones change nothing);\n"
                      "SIGUSR1 pauses it (server job events are dropped), SIGUSR2 resumes it.\n"
                      "One engine runs per configuration directory: while one runs, another\n"
                      "start says so and ends.\n"
                      "Exit status: 0 when stopped, 1 when the library cannot be loaded, 2 for a\n"
                      "bad command line, 3 when the engine did not run (another engine runs with\n"
                      "the same configuration directory, or its lock file cannot be opened).\n";

int BadCommandLine(const std::string& what)
{
    std::fprintf(stderr, "kvnsyncservice: %s\nTry 'kvnsyncservice --help'.\n", what.c_str());
    return 2;
}

// Where the engine's Start is: a stop that comes before it has begun keeps
// Start from being called; one that comes while it runs is handed to the
// engine's Stop; Returned once Start has come back.
class EngineRun
{
public:
    enum class Phase
    {
        NotStarted,
        Running,
        Returned
    };

    // On the main thread: false when a stop came first (Start is not called).
    bool BeginStart()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopRequested)
        {
            m_phase = Phase::Returned;
            m_changed.notify_all();
            return false;
        }
        m_phase = Phase::Running;
        return true;
    }

    // Once Start has come back: false when nobody asked it to stop (the
    // engine refused to run).
    bool StartReturned()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_phase = Phase::Returned;
        m_changed.notify_all();
        return m_stopRequested;
    }

    // On the signal thread: asks the engine to stop until Start has returned.
    // The engine's Stop does nothing in the moment between the call of Start
    // and its acceptance; only then is it asked again.
    void Stop(const Engine& engine)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stopRequested = true;
        while (m_phase != Phase::Returned)
        {
            if (m_phase == Phase::Running)
            {
                lock.unlock();
                engine.stop(); // returns once Start's loop has ended
                lock.lock();
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(200),
                               [this] { return m_phase == Phase::Returned; });
        }
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    Phase m_phase = Phase::NotStarted;
    bool m_stopRequested = false;
};

} // namespace

int main(int argc, char** argv)
{
    std::string library = "libDirlink.so";
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--library") == 0)
        {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return BadCommandLine("--library needs the name or path of the engine library");
            library = argv[++i];
        }
        else if (argv[i][0] == '-')
        {
            return BadCommandLine(std::string("unknown option: ") + argv[i]);
        }
        else
        {
            return BadCommandLine(std::string("unexpected argument: ") + argv[i]);
        }
    }

    // Every thread, the engine's included, leaves these signals to the
    // signal thread below. A stop signal ignored at the start stays ignored
    // (as a shell leaves SIGINT to a program it starts in the background).
    sigset_t signals = stopsignals::NotIgnored();
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Engine engine;
    if (!Load(library, engine))
        return 1;

    // A stop that came while the library was loading (or before this
    // program ran) ends it before the engine is started.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 &&
        std::any_of(std::begin(stopsignals::kSignals), std::end(stopsignals::kSignals),
                    [&pending](int signal) { return sigismember(&pending, signal) == 1; }))
    {
        std::fprintf(stderr, "kvnsyncservice: stopped before the engine started\n");
        return 0;
    }

    // Never destroyed: the signal thread may still be leaving it when main
    // returns. Held by a static, so that the leak check sees it kept.
    static EngineRun* const run = new EngineRun;
    std::thread(
        [engine, signals]
        {
            for (;;)
            {
                int signal = 0;
                if (sigwait(&signals, &signal) != 0)
                    continue;
                if (signal == SIGUSR1)
                {
                    engine.pause();
                }
                else if (signal == SIGUSR2)
                {
                    engine.resume();
                }
                else
                {
                    run->Stop(engine);
                    return;
                }
            }
        })
        .detach();

    if (!run->BeginStart())
    {
        std::fprintf(stderr, "kvnsyncservice: stopped before the engine started\n");
        return 0;
    }
    // The engine itself says once it runs: a start it refuses never ran.
    engine.start();
    if (!run->StartReturned())
    {
        // The engine says why (another engine of this configuration
        // directory runs): one runs per directory.
        std::fprintf(stderr, "kvnsyncservice: the engine did not run\n");
        return 3;
    }
    std::fprintf(stderr, "kvnsyncservice: engine stopped\n");
    return 0;
}

// kvnsyncservice: the synchronisation service that runs the folder engine.
//
// Loads the engine library by name, calls Start on the main thread and turns
// signals into the engine's controls:
//   SIGTERM, SIGINT  -> Stop (the program then exits 0 once Start returns)
//   SIGUSR1          -> Pause
//   SIGUSR2          -> Resume
//
// Usage: kvnsyncservice [--library NAME-OR-PATH]
// The default name is "libDirlink.so", found the way the system finds
// libraries (the program's run path, LD_LIBRARY_PATH).

#include <dlfcn.h>
#include <unistd.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace
{

using EntryPoint = void (*)();

std::atomic<bool> g_startReturned{false};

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

void Usage()
{
    std::printf("usage: kvnsyncservice [--library NAME-OR-PATH]\n"
                "Runs the folder engine until SIGTERM or SIGINT; SIGUSR1 pauses it, SIGUSR2 resumes it.\n");
}

} // namespace

int main(int argc, char** argv)
{
    std::string library = "libDirlink.so";
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--library") == 0 && i + 1 < argc)
            library = argv[++i];
        else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)
        {
            Usage();
            return 0;
        }
        else
        {
            Usage();
            return 2;
        }
    }

    // Every thread, the engine's included, leaves these signals to the
    // signal thread below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    Engine engine;
    if (!Load(library, engine))
        return 1;

    std::thread(
        [&engine, signals]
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
                    // Stop does nothing while Start has not begun; a stop
                    // that comes while the engine is still being started is
                    // asked again until Start has returned, never lost.
                    while (!g_startReturned)
                    {
                        engine.stop();
                        if (!g_startReturned)
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    return;
                }
            }
        })
        .detach();

    std::fprintf(stderr, "kvnsyncservice: engine running (pid %ld)\n", static_cast<long>(getpid()));
    engine.start();
    g_startReturned = true;
    std::fprintf(stderr, "kvnsyncservice: engine stopped\n");
    return 0;
}

// Drives the engine library's entry points in one process, in awkward orders:
// Stop before Start, Start while running, Start again after Stop, Stop racing
// Start. Exits 0 when every call returned; a hang is caught by the caller.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace
{

using EntryPoint = void (*)();

void Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    void* library = dlopen(argv[1], RTLD_NOW);
    if (!library)
    {
        std::fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    auto start = reinterpret_cast<EntryPoint>(dlsym(library, "Start"));
    auto stop = reinterpret_cast<EntryPoint>(dlsym(library, "Stop"));
    auto pause = reinterpret_cast<EntryPoint>(dlsym(library, "Pause"));
    auto resume = reinterpret_cast<EntryPoint>(dlsym(library, "Resume"));
    if (!start || !stop || !pause || !resume)
        return 4;

    stop();  // nothing runs: returns at once
    pause(); // before any start
    for (int round = 0; round < 3; ++round)
    {
        // Two Starts, the second while the first runs or is about to: one
        // of them runs the engine, the other returns at once. Which one runs
        // is the scheduler's choice, so each has a thread of its own.
        std::atomic<int> returned{0};
        auto run = [&]
        {
            start();
            ++returned;
        };
        std::thread first(run);
        Sleep(round == 0 ? 800 : 50 * round);
        std::thread second(run);
        // A Stop that comes before Start has begun changes nothing; repeat
        // until both have returned.
        while (returned < 2)
        {
            stop();
            Sleep(10);
        }
        first.join();
        second.join();
        stop(); // after the end: returns at once
    }
    resume();
    std::printf("ok\n");
    std::fflush(stdout);
    // The process's own teardown is the service host's business (its tests
    // cover it); this probe answers only for the calls above.
    _exit(0);
}

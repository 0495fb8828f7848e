// threadsignals PID SIGNAL...: sends each signal (a number) to a thread of
// the process of its own, one that does not hold it back, rather than to the
// process: sent while the process is held (SIGSTOP), they are taken at the
// same moment on several threads when it goes on. Exit status 0 when each
// was sent, 1 when one could not be, 2 on a bad command line.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

bool Number(const char* text, long& value)
{
    char* end = nullptr;
    value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && value > 0;
}

// The signals the thread holds back (SigBlk of its status).
unsigned long long Blocked(long pid, const std::string& thread)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + thread + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigBlk:", 0) == 0)
            return std::strtoull(line.c_str() + 7, nullptr, 16);
    return ~0ULL;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        std::printf("usage: threadsignals PID SIGNAL...\n"
                    "Sends each signal (a number) to a thread of process PID of its own that does not\n"
                    "hold it back.\n");
        return 0;
    }
    long pid = 0;
    std::vector<int> signals;
    for (int i = 2; i < argc; ++i)
    {
        long signal = 0;
        if (!Number(argv[i], signal) || signal >= NSIG)
        {
            std::fprintf(stderr, "threadsignals: no signal %s\n", argv[i]);
            return 2;
        }
        signals.push_back(static_cast<int>(signal));
    }
    if (argc < 3 || !Number(argv[1], pid))
    {
        std::fprintf(stderr, "threadsignals: give a process number and signal numbers (see --help)\n");
        return 2;
    }
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder)
    {
        std::perror(tasks.c_str());
        return 1;
    }
    std::vector<std::string> threads;
    while (const dirent* entry = ::readdir(folder))
        if (entry->d_name[0] != '.')
            threads.push_back(entry->d_name);
    ::closedir(folder);

    std::size_t next = 0;
    for (const int signal : signals)
    {
        bool sent = false;
        for (std::size_t tried = 0; tried < threads.size() && !sent; ++tried)
        {
            const std::string& thread = threads[next++ % threads.size()];
            if (Blocked(pid, thread) & (1ULL << (signal - 1)))
                continue;
            sent = ::syscall(SYS_tgkill, pid, std::atol(thread.c_str()), signal) == 0;
        }
        if (!sent)
        {
            std::fprintf(stderr, "threadsignals: no thread of %ld took signal %d\n", pid, signal);
            return 1;
        }
    }
    return 0;
}

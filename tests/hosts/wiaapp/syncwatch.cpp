// Loaded into a program under test ahead of its libraries: every fsync the
// program makes is written, as the file's inode and the name it has then, to
// the file that KVN_TEST_SYNC_LOG names, and then done as usual.

#include <cstdio>
#include <cstdlib>
#include <string>

#include <climits>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int fsync(int fd)
{
    if (const char* log = std::getenv("KVN_TEST_SYNC_LOG"))
    {
        struct stat info;
        char name[PATH_MAX];
        const ssize_t length =
            ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), name, sizeof name - 1);
        const int out = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out >= 0 && length > 0 && ::fstat(fd, &info) == 0)
        {
            name[length] = '\0';
            ::dprintf(out, "%llu %s\n", static_cast<unsigned long long>(info.st_ino), name);
        }
        if (out >= 0)
            ::close(out);
    }
    static const auto real = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "fsync"));
    return real(fd);
}

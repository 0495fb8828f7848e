#include "platform/atomicfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace kvnplatform
{

bool WriteAll(int fd, const void* data, std::size_t length)
{
    const char* next = static_cast<const char*>(data);
    while (length > 0)
    {
        const ssize_t put = ::write(fd, next, length);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
        {
            if (put == 0)
                errno = EIO;
            return false;
        }
        next += put;
        length -= static_cast<std::size_t>(put);
    }
    return true;
}

namespace
{

// A new file beside path, created exclusively; its name in temp. -1 on failure.
int CreateBeside(const std::string& path, mode_t mode, std::string& temp)
{
    static std::atomic<unsigned> sequence{0};
    thread_local std::minstd_rand random(std::random_device{}());
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%ld.%u.%08x.tmp", static_cast<long>(::getpid()), sequence++,
                      static_cast<unsigned>(random()));
        temp = path + suffix;
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

bool WriteFileReplacing(const std::string& path, const std::string& bytes, mode_t mode, bool exclusive)
{
    std::string temp;
    const int fd = CreateBeside(path, mode, temp);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok)
    {
        ok = false;
        error = errno;
    }
    if (ok)
    {
        // link() never replaces: the exclusive form fails where a file is.
        ok = (exclusive ? ::link(temp.c_str(), path.c_str()) : ::rename(temp.c_str(), path.c_str())) == 0;
        if (!ok)
            error = errno;
    }
    if (!ok || exclusive)
        ::unlink(temp.c_str());
    errno = error;
    return ok;
}

} // namespace kvnplatform

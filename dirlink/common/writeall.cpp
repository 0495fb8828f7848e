#include "dirlink/common/writeall.h"

#include <cerrno>
#include <unistd.h>

bool WriteAll(int fd, const void* data, size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length)
    {
        const ssize_t put = ::write(fd, bytes + done, length - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

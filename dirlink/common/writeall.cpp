/*
 * Forwards the global WriteAll to the platform layer's function unchanged.
 */
#include "dirlink/common/writeall.h"

#include "platform/atomicfile.h"

bool WriteAll(int fd, const void* data, size_t length)
{
    return kvnplatform::WriteAll(fd, data, length);
}

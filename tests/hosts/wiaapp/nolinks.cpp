// Loaded into a program under test ahead of its libraries: the file system
// then seems to have neither a no-replace rename nor hard links, as some
// FUSE and network mounts (vfat has no hard links).

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int renameat2(int, const char*, int, const char*, unsigned)
{
    errno = EINVAL;
    return -1;
}

extern "C" __attribute__((visibility("default"))) int link(const char*, const char*)
{
    errno = EPERM;
    return -1;
}

extern "C" __attribute__((visibility("default"))) int linkat(int, const char*, int, const char*, int)
{
    errno = EPERM;
    return -1;
}

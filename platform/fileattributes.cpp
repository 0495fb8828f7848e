/*
 * Translates between permission bits and attribute flags; stat and chmod both follow links, so a
 * link's target is what counts.
 */
#include "platform/fileattributes.h"

#include "platform/textconv.h"

#include <sys/stat.h>

namespace kvnplatform
{

namespace
{

constexpr mode_t kWriteBits = S_IWUSR | S_IWGRP | S_IWOTH;

} // namespace

uint32_t GetFileAttributes(const wxString& path)
{
    struct stat st;
    if (::stat(ToUtf8(path).c_str(), &st) != 0)
        return InvalidFileAttributes;
    uint32_t attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= FileAttributeDirectory;
    if ((st.st_mode & kWriteBits) == 0)
        attributes |= FileAttributeReadOnly;
    // Normal stands only alone: a writable file gives 0x80, a folder without write bits 0x11.
    return attributes != 0 ? attributes : static_cast<uint32_t>(FileAttributeNormal);
}

bool SetFileAttributes(const wxString& path, uint32_t attributes)
{
    const std::string native = ToUtf8(path);
    struct stat st;
    if (::stat(native.c_str(), &st) != 0)
        return false;
    const mode_t permissions = st.st_mode & 07777;
    mode_t wanted = permissions;
    // With the flag 0644 becomes 0444; without it 0444 becomes 0644, while 0664 stays.
    if (attributes & FileAttributeReadOnly)
        wanted &= ~kWriteBits;
    else if ((permissions & kWriteBits) == 0)
        wanted |= S_IWUSR;
    // Skipping a needless chmod lets a caller who does not own the file succeed.
    return wanted == permissions || ::chmod(native.c_str(), wanted) == 0;
}

} // namespace kvnplatform

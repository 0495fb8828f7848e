#include "platform/com/uniquepath.h"

#include "platform/atomicfile.h"
#include "platform/com/bstr.h"

#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace
{

constexpr int kLastNumber = 9999;

bool Exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Where the file system has neither a no-replace rename nor hard links
// (some FUSE and network mounts; vfat has no hard links): the name is taken
// by an empty file made exclusively, which only this process then replaces
// with the part. False (errno set; EEXIST when the name was taken) with the
// part still there.
bool ClaimedByPlaceholder(const std::string& part, const std::string& candidate)
{
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat placeholder;
    const bool known = ::fstat(fd, &placeholder) == 0;
    ::close(fd);
    if (::rename(part.c_str(), candidate.c_str()) == 0)
        return true;
    const int error = errno;
    // Only the empty file made here is taken back.
    struct stat there;
    if (known && ::lstat(candidate.c_str(), &there) == 0 && there.st_ino == placeholder.st_ino &&
        there.st_dev == placeholder.st_dev && there.st_size == 0)
        ::unlink(candidate.c_str());
    errno = error;
    return false;
}

} // namespace

std::string MakeUniquePathFrom(const std::string& path, int first)
{
    if (path.empty())
        return std::string();
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= nameStart)
        dot = path.size();
    const std::string stem = path.substr(0, dot);
    const std::string extension = path.substr(dot);
    for (int number = first < 2 ? 1 : first; number <= kLastNumber; ++number)
    {
        const std::string candidate =
            number == 1 ? path : stem + " (" + std::to_string(number) + ")" + extension;
        if (!Exists(candidate))
            return candidate;
    }
    return std::string();
}

BOOL PathYetAnotherMakeUniqueName(LPWSTR unique, LPCWSTR path, LPCWSTR, LPCWSTR)
{
    if (!unique || !path || !*path)
        return FALSE;
    const std::wstring result = Utf8ToWide(MakeUniquePathFrom(WideToUtf8(path), 1));
    if (result.empty() || result.size() >= MAX_PATH)
        return FALSE;
    std::wmemcpy(unique, result.c_str(), result.size() + 1);
    return TRUE;
}

namespace
{

std::string ClaimName(const std::string& part, const std::string& path)
{
    for (int first = 1; first < 10000; ++first)
    {
        const std::string candidate = MakeUniquePathFrom(path, first);
        if (candidate.empty())
        {
            errno = EEXIST;
            return std::string();
        }
        // Fails with EEXIST when the name was taken meanwhile.
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return candidate;
        if (errno == EINVAL || errno == ENOSYS)
        {
            if (::link(part.c_str(), candidate.c_str()) == 0)
            {
                ::unlink(part.c_str());
                return candidate;
            }
            if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK)
            {
                if (ClaimedByPlaceholder(part, candidate))
                    return candidate;
            }
        }
        if (errno != EEXIST)
            return std::string();
    }
    errno = EEXIST;
    return std::string();
}

} // namespace

std::string ClaimFreeName(const std::string& part, const std::string& path)
{
    const std::string claimed = ClaimName(part, path);
    // The file is reported saved under its name: the name is made durable.
    if (!claimed.empty())
        kvnplatform::SyncFolderOf(claimed);
    return claimed;
}

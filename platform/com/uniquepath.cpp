/*
 * Finds a free variant of a wanted path by counting up a number in its name, and can move a
 * finished file to such a name. MakeUniquePathFrom only looks, so its answer can be out of date at
 * once; ClaimName therefore pairs it with a rename that refuses to replace, and looks again when
 * the name was lost.
 */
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

// lstat does not follow links, so a symbolic link with a missing target still counts as taken.
bool Exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

std::string MakeUniquePathFrom(const std::string& path, int first)
{
    if (path.empty())
        return std::string();
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    // A dot in a folder name or at the start of the file name begins no extension: "/out/.cfg"
    // becomes "/out/.cfg (2)".
    if (dot == std::string::npos || dot <= nameStart)
        dot = path.size();
    const std::string stem = path.substr(0, dot);
    const std::string extension = path.substr(dot);
    // Number 1 stands for the path itself, so "scan.pdf" is followed by "scan (2).pdf".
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
    // Raising first after each lost race bounds the retries, even if a lookup keeps offering names
    // that cannot be taken.
    for (int first = 1; first < 10000; ++first)
    {
        const std::string candidate = MakeUniquePathFrom(path, first);
        if (candidate.empty())
        {
            errno = EEXIST;
            return std::string();
        }
        // Fails with EEXIST when the name was taken meanwhile.
        if (kvnplatform::RenameNoReplace(part, candidate))
            return candidate;
        // Other errors would not go away with another name; errno is left as the rename set it.
        if (errno != EEXIST)
            return std::string();
    }
    errno = EEXIST;
    return std::string();
}

} // namespace

// The folder is synced only after a successful claim; a failure passes on ClaimName's empty
// result.
std::string ClaimFreeName(const std::string& part, const std::string& path)
{
    const std::string claimed = ClaimName(part, path);
    // The file is reported saved under its name: the name is made durable.
    if (!claimed.empty())
        kvnplatform::SyncFolderOf(claimed);
    return claimed;
}

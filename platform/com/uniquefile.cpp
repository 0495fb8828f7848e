/*
 * Forms numbered ".tmp" names in a folder and, when asked to pick the number, claims one by
 * creating the file. Both public calls go through CreateUnique, which tries numbers in turn from
 * StartNumber until an exclusive create succeeds.
 */
#include "platform/com/uniquefile.h"

#include "platform/com/bstr.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace
{

// Takes the first three bytes of prefix and the low 16 bits of number: "/tmp", "scan" and 0x1A2B
// give "/tmp/sca1A2B.tmp".
std::string NameFor(const std::string& folder, const std::string& prefix, unsigned number)
{
    char digits[8];
    std::snprintf(digits, sizeof(digits), "%04X", number & 0xFFFF);
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + prefix.substr(0, 3) + digits + ".tmp";
}

// Random once per process, then one higher for each call, so that processes sharing a folder
// seldom start at the same number.
unsigned StartNumber()
{
    static std::atomic<unsigned> counter{std::random_device{}()};
    return counter.fetch_add(1);
}

// The number used and the path; 0 when nothing could be created.
unsigned CreateUnique(const std::string& folder, const std::string& prefix, std::string& path)
{
    const unsigned start = StartNumber();
    for (unsigned i = 0; i < 0x10000; ++i)
    {
        // 0 is the failure result, so it is replaced by 1: after 0xFFFF comes 1.
        const unsigned number = ((start + i) & 0xFFFF) ? ((start + i) & 0xFFFF) : 1;
        path = NameFor(folder, prefix, number);
        // O_EXCL checks and creates in one step, so two processes cannot both get the name.
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            ::close(fd);
            return number;
        }
        // Only a taken name is worth another try; a missing folder, for example, would fail for
        // each number.
        if (errno != EEXIST)
            return 0;
    }
    return 0;
}

} // namespace

std::string MakeUniqueFile(const std::string& folder, const std::string& prefix)
{
    std::string path;
    return CreateUnique(folder, prefix, path) ? path : std::string();
}

UINT GetTempFileNameW(LPCWSTR folder, LPCWSTR prefix, UINT unique, LPWSTR fileName)
{
    if (!folder || !fileName)
        return 0;
    const std::string folderText = WideToUtf8(folder);
    const std::string prefixText = prefix ? WideToUtf8(prefix) : std::string();
    std::string path;
    UINT number = unique;
    if (unique == 0)
        number = CreateUnique(folderText, prefixText, path);
    else
        path = NameFor(folderText, prefixText, unique);
    const std::wstring wide = Utf8ToWide(path);
    if (number == 0 || wide.size() >= MAX_PATH)
        return 0;
    std::wmemcpy(fileName, wide.c_str(), wide.size() + 1);
    return number;
}

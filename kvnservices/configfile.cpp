/*
 * Reads and replaces small files through native paths, and keeps a damaged one aside. Reading
 * works on one open descriptor and hands its result over only at the end; copying and replacing
 * are left to the platform helpers.
 */
#include "kvnservices/configfile.h"

#include "platform/atomicfile.h"
#include "platform/storeupdate.h"
#include "platform/textconv.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ConfigFile
{

namespace
{

std::string Native(const wxString& path)
{
    return kvnplatform::ToNativePath(path.ToStdWstring());
}

} // namespace

ReadResult ReadWhole(const wxString& path, std::string& bytes, std::uint64_t limit)
{
    const std::string native = Native(path);
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    // The checks use the open descriptor, so they concern the very file that is read even if the
    // path is renamed meanwhile. A directory can be opened for reading but counts as Failed here.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        ::close(fd);
        return ReadResult::Failed;
    }
    if (static_cast<std::uint64_t>(st.st_size) > limit)
    {
        ::close(fd);
        return ReadResult::TooLarge;
    }
    // Read to the end, but never past the limit: the file may grow meanwhile.
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            ::close(fd);
            return ReadResult::Failed;
        }
        if (n == 0)
            break;
        // Exactly limit bytes are accepted: with a limit of 10 and 8 bytes held, a block of 2
        // passes and one of 3 gives TooLarge.
        if (text.size() + static_cast<std::size_t>(n) > limit)
        {
            ::close(fd);
            return ReadResult::TooLarge;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    bytes.swap(text);
    return ReadResult::Ok;
}

wxString KeepAside(const wxString& path)
{
    const std::string native = Native(path);
    std::string kept, why;
    // The suffix is cut off by the length of the native path, so a copy whose path does not begin
    // with it yields an empty result.
    if (!kvnplatform::KeepCopyAside(native, kept, why) || kept.compare(0, native.size(), native) != 0)
        return wxString();
    // The copy's name is the file's with a suffix of ASCII letters and digits.
    return path + wxString::FromAscii(kept.substr(native.size()).c_str());
}

bool WriteReplacing(const wxString& path, const std::string& bytes, mode_t mode)
{
    return kvnplatform::WriteFileReplacing(Native(path), bytes, mode);
}

} // namespace ConfigFile

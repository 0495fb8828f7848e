#include "kvnservices/cryptservice.h"

#include "kvnservices/rc4.h"
#include "platform/textconv.h"

#include <kvnbuildsettings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace CryptService {

namespace {

void ApplyKey(unsigned char* data, std::size_t length)
{
    static const char key[] = KVN_CONFIG_CIPHER_KEY;
    kvn::Rc4Apply(reinterpret_cast<const unsigned char*>(key), sizeof key - 1, data, length);
}

bool WriteAll(int fd, const unsigned char* data, std::size_t length)
{
    while (length > 0)
    {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

bool Read(const std::wstring& path, std::string& out)
{
    const std::string native = kvnplatform::ToNativePath(path);
    FILE* file = std::fopen(native.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::string bytes;
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long length = ok ? std::ftell(file) : -1;
    ok = ok && length >= 0 && length <= 0xFFFFFFFFL && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok)
    {
        bytes.resize(static_cast<std::size_t>(length));
        ok = bytes.empty() || std::fread(&bytes[0], 1, bytes.size(), file) == bytes.size();
    }
    std::fclose(file);
    if (!ok)
        return false;
    ApplyKey(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    out.swap(bytes);
    return true;
}

bool Write(const std::wstring& path, const std::string& text)
{
    if (text.size() > 0xFFFFFFFFu)
        return false;
    const std::string target = kvnplatform::ToNativePath(path);
    // Write beside the target and rename over it: a failure keeps the old file.
    static std::atomic<unsigned> sequence{0};
    const std::string temp = target + ".tmp" + std::to_string(::getpid()) + "_" +
                             std::to_string(sequence++);

    std::string bytes = text;
    ApplyKey(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());

    mode_t mode = 0666;
    struct stat existing;
    if (::stat(target.c_str(), &existing) == 0)
        mode = existing.st_mode & 0777;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

void Encrypt(const char* plain, unsigned int count, std::vector<unsigned char>& out)
{
    out.resize(count);
    if (count == 0)
        return;
    std::memcpy(out.data(), plain, count);
    ApplyKey(out.data(), out.size());
}

void Decrypt(const std::vector<unsigned char>& cipher, std::vector<char>& out)
{
    out.resize(cipher.size());
    if (cipher.empty())
        return;
    std::memcpy(out.data(), cipher.data(), cipher.size());
    ApplyKey(reinterpret_cast<unsigned char*>(out.data()), out.size());
}

} // namespace CryptService

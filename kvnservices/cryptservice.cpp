/*
 * Enciphers and deciphers files and memory blocks with one routine, ApplyKey, since applying RC4
 * twice with the same key restores the bytes. The length never changes.
 */
#include "kvnservices/cryptservice.h"

#include "kvnservices/configfile.h"
#include "kvnservices/rc4.h"

#include <kvnbuildsettings.h>

#include <cstring>

namespace CryptService
{

namespace
{

// Works in place and must get the whole text in one call, because the key stream depends on the
// position. The key's length leaves out the terminating zero.
void ApplyKey(unsigned char* data, std::size_t length)
{
    static const char key[] = KVN_CONFIG_CIPHER_KEY;
    kvn::Rc4Apply(reinterpret_cast<const unsigned char*>(key), sizeof key - 1, data, length);
}

} // namespace

bool Read(const std::wstring& path, std::string& out)
{
    std::string bytes;
    if (ConfigFile::ReadWhole(wxString(path), bytes) != ConfigFile::ReadResult::Ok)
        return false;
    ApplyKey(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    out.swap(bytes);
    return true;
}

bool Write(const std::wstring& path, const std::string& text)
{
    // The same limit as in Read, so a text accepted here can be read back.
    if (text.size() > ConfigFile::kMaxBytes)
        return false;
    std::string bytes = text;
    ApplyKey(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
    // Owner-only whatever the file was before: it holds stored passwords.
    return ConfigFile::WriteReplacing(wxString(path), bytes, 0600);
}

void Encrypt(const char* plain, unsigned int count, std::vector<unsigned char>& out)
{
    // plain must not point into out, whose storage this may move. With a count of 0 plain is not
    // touched.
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

#pragma once

// The cryptographic service behind the mailbox password files: a key
// container context, MD5 hashes and RC4 keys derived from them. A 128-bit RC4
// key derived from an MD5 hash is the hash's 16 digest bytes, unsalted.

#include <wx/string.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvnplatform
{

// Opens the named key container of the current user; with create it is made
// when missing. The container holds no key of its own: it is only the context
// of the hash and the key.
bool CryptAcquireContainer(const wxString& container, bool create);

// MD5 of a byte string; false when the digest could not be computed.
bool CryptHashMd5(const void* data, std::size_t length, std::array<uint8_t, 16>& digest);

// RC4 with a key stream that starts afresh for every call of Apply, so that
// enciphering and deciphering are the same operation.
class Rc4Key
{
public:
    Rc4Key(const uint8_t* key, std::size_t keyLength);
    void Apply(uint8_t* data, std::size_t length) const;

private:
    std::array<uint8_t, 256> m_state{};
};

} // namespace kvnplatform

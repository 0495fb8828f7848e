/*
 * Computes MD5 digests through OpenSSL and runs RC4 in plain code. Rc4Key's constructor turns key
 * bytes, such as a digest, into a permutation of 0 to 255. Apply then works on a copy of it, so
 * one key object can serve many buffers.
 */
#include "platform/cryptoapi.h"

#include <openssl/evp.h>

#include <utility>

namespace kvnplatform
{

bool CryptAcquireContainer(const wxString& container, bool create)
{
    // Containers hold nothing of their own here; any named one can be opened.
    return !container.empty();
}

bool CryptHashMd5(const void* data, std::size_t length, std::array<uint8_t, 16>& digest)
{
    unsigned int size = 0;
    unsigned char md[EVP_MAX_MD_SIZE];
    if (EVP_Digest(data, length, md, &size, EVP_md5(), nullptr) != 1 || size != digest.size())
        return false;
    std::copy(md, md + size, digest.begin());
    return true;
}

Rc4Key::Rc4Key(const uint8_t* key, std::size_t keyLength)
{
    for (int i = 0; i < 256; ++i)
        m_state[i] = static_cast<uint8_t>(i);
    // Keeps the identity permutation; the loop below would otherwise compute i % 0.
    if (keyLength == 0)
        return;
    uint8_t j = 0;
    for (int i = 0; i < 256; ++i)
    {
        // A short key repeats, and the sum wraps modulo 256: 250 + 10 gives 4.
        j = static_cast<uint8_t>(j + m_state[i] + key[i % keyLength]);
        std::swap(m_state[i], m_state[j]);
    }
}

void Rc4Key::Apply(uint8_t* data, std::size_t length) const
{
    std::array<uint8_t, 256> s = m_state;
    uint8_t i = 0;
    uint8_t j = 0;
    for (std::size_t n = 0; n < length; ++n)
    {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + s[i]);
        std::swap(s[i], s[j]);
        data[n] ^= s[static_cast<uint8_t>(s[i] + s[j])];
    }
}

} // namespace kvnplatform

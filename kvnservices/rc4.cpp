/*
 * Works in place on the caller's buffer and builds the permutation anew on each call, so the
 * keystream always restarts at its first byte and nothing carries over between calls.
 */
#include "kvnservices/rc4.h"

#include <utility>

namespace kvn
{

void Rc4Apply(const unsigned char* key, std::size_t keyLength, unsigned char* data, std::size_t length)
{
    // An empty key leaves the data unchanged; i % keyLength below would otherwise divide by zero.
    if (keyLength == 0)
        return;
    unsigned char s[256];
    for (int i = 0; i < 256; ++i)
        s[i] = static_cast<unsigned char>(i);
    unsigned char j = 0;
    for (int i = 0; i < 256; ++i)
    {
        j = static_cast<unsigned char>(j + s[i] + key[i % keyLength]);
        std::swap(s[i], s[j]);
    }
    unsigned char x = 0;
    j = 0;
    for (std::size_t n = 0; n < length; ++n)
    {
        x = static_cast<unsigned char>(x + 1);
        j = static_cast<unsigned char>(j + s[x]);
        std::swap(s[x], s[j]);
        data[n] ^= s[static_cast<unsigned char>(s[x] + s[j])];
    }
}

} // namespace kvn

#pragma once

// The RC4 stream cipher as published: key schedule, then the keystream XORed
// over the data from its first byte. Enciphering and deciphering are the same.

#include "kvnservices/kvnservicesapi.h"

#include <cstddef>

namespace kvn
{

KVNSERVICES_API void Rc4Apply(const unsigned char* key, std::size_t keyLength, unsigned char* data,
                              std::size_t length);

} // namespace kvn

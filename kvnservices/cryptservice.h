#pragma once

// Whole-file RC4 under the build's configuration cipher key. The file holds
// the enciphered bytes and nothing else.

#include "kvnservices/kvnservicesapi.h"

#include <string>
#include <vector>

namespace CryptService
{

// Deciphers the whole file into out. False (out untouched) when the file
// cannot be opened or read whole, or holds more than ConfigFile::kMaxBytes.
KVNSERVICES_API bool Read(const std::wstring& path, std::string& out);

// Enciphers text into the file, readable by its owner only. Written to a
// temporary file beside it and renamed over it, so on false the previous file
// is still there. Refuses a text of more than ConfigFile::kMaxBytes.
KVNSERVICES_API bool Write(const std::wstring& path, const std::string& text);

KVNSERVICES_API void Encrypt(const char* plain, unsigned int count, std::vector<unsigned char>& out);
KVNSERVICES_API void Decrypt(const std::vector<unsigned char>& cipher, std::vector<char>& out);

} // namespace CryptService

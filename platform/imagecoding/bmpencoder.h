#pragma once

// Writing a decoded image as a BMP file: the 14-byte file header, the 40-byte
// information header, the palette of an indexed image, then the rows from the
// bottom up (positive height), each padded to four bytes.

#include "platform/imagecoding/bitmap.h"
#include "platform/imagecoding/status.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace imagecoding
{

// Receives the file in pieces, in order; false stops the encoding.
using ByteSink = std::function<bool(const void* data, std::size_t size)>;

// Bytes of the BMP file that EncodeBmp writes for bitmap.
std::uint64_t BmpFileSize(const Bitmap& bitmap);

// InvalidParameter for an empty bitmap or a depth other than 1, 8 or 24;
// Win32Error when the sink refuses a piece.
Gdiplus::Status EncodeBmp(const Bitmap& bitmap, const ByteSink& sink);

// The same into a string, for callers that want the whole file.
Gdiplus::Status EncodeBmp(const Bitmap& bitmap, std::string& out);

} // namespace imagecoding

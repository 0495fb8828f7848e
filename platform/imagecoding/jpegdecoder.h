#pragma once

// Decoding a JPEG file held in memory: grey images come out at 8 bits per
// pixel with a grey palette, colour images at 24 bits.

#include "platform/imagecoding/bitmap.h"
#include "platform/imagecoding/status.h"

#include <cstddef>
#include <cstdint>

namespace imagecoding
{

bool LooksLikeJpeg(const std::uint8_t* data, std::size_t size);

// UnknownImageFormat for data that is not a JPEG or has a colour space other
// than grey, YCbCr or RGB; OutOfMemory for images too large to hold;
// GenericError for a damaged file.
Gdiplus::Status DecodeJpeg(const std::uint8_t* data, std::size_t size, Bitmap& out);

} // namespace imagecoding

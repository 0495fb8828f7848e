#pragma once

// Decoding an image file held in memory by what its first bytes say it is:
// TIFF (one page of it) or JPEG.

#include "platform/imagecoding/bitmap.h"
#include "platform/imagecoding/status.h"

#include <cstddef>
#include <cstdint>

namespace imagecoding
{

enum class FileKind
{
    Unknown,
    Tiff,
    Jpeg
};

FileKind DetectFileKind(const std::uint8_t* data, std::size_t size);

// Pages of the file: a TIFF's image directories, 1 for a JPEG, 0 otherwise.
unsigned PageCount(const std::uint8_t* data, std::size_t size);

// Decodes page (from 0) of the file; UnknownImageFormat for anything that is
// neither a TIFF nor a JPEG.
Gdiplus::Status DecodeImage(const std::uint8_t* data, std::size_t size, unsigned page, Bitmap& out);

} // namespace imagecoding

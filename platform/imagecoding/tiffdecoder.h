#pragma once

// Decoding one page of a TIFF file held in memory. Bilevel pages come out at
// 1 bit per pixel, grey and palette pages of 8 bits at 8, RGB pages of 8 bits
// per sample at 24; any other layout is converted to 24 bits.

#include "platform/imagecoding/bitmap.h"
#include "platform/imagecoding/status.h"

#include <cstddef>
#include <cstdint>

namespace imagecoding
{

// Number of pages (image directories); 0 when the data is no readable TIFF.
unsigned TiffPageCount(const std::uint8_t* data, std::size_t size);

// Decodes page index (from 0) into out. UnknownImageFormat for data that is
// not a TIFF, InvalidParameter for a page it does not have, OutOfMemory for
// images too large to hold, GenericError for a damaged file.
Gdiplus::Status DecodeTiff(const std::uint8_t* data, std::size_t size, unsigned page, Bitmap& out);

} // namespace imagecoding

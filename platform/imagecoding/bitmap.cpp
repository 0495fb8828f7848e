/*
 * Prepares the storage of a decoded image: checked sizes, zeroed rows and, for indexed depths, a
 * grey palette.
 */
#include "platform/imagecoding/bitmap.h"

namespace imagecoding
{

std::vector<std::uint32_t> GreyPalette(int entries, bool whiteIsZero)
{
    std::vector<std::uint32_t> palette(static_cast<std::size_t>(entries));
    for (int i = 0; i < entries; ++i)
    {
        // Spreads the entries evenly over 0 to 255: two entries give 0 and 255, 256 entries give i
        // itself. A single entry is taken apart to avoid dividing by zero.
        const std::uint32_t level = entries > 1 ? static_cast<std::uint32_t>(i * 255 / (entries - 1)) : 0;
        const std::uint32_t v = whiteIsZero ? 255 - level : level;
        palette[static_cast<std::size_t>(i)] = 0xFF000000u | (v << 16) | (v << 8) | v;
    }
    return palette;
}

bool AllocateBitmap(Bitmap& bitmap, int width, int height, int bitsPerPixel)
{
    if (width <= 0 || height <= 0 || (bitsPerPixel != 1 && bitsPerPixel != 8 && bitsPerPixel != 24))
        return false;
    const std::size_t stride = Bitmap::StrideFor(width, bitsPerPixel);
    // Dividing the limit instead of multiplying stride by height keeps the test from overflowing.
    if (stride > kMaxPixelBytes / static_cast<std::size_t>(height))
        return false;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = bitsPerPixel;
    bitmap.palette =
        bitsPerPixel == 24 ? std::vector<std::uint32_t>() : GreyPalette(bitsPerPixel == 1 ? 2 : 256);
    try
    {
        bitmap.pixels.assign(stride * static_cast<std::size_t>(height), 0);
    }
    catch (const std::bad_alloc&)
    {
        // Width, height and palette are already set here, so a caller that gets false must not use
        // the bitmap's rows.
        bitmap.pixels.clear();
        return false;
    }
    return true;
}

} // namespace imagecoding

#pragma once

// A decoded image as the image coder hands it out: rows top to bottom, each
// padded to a multiple of four bytes, pixels kept at the depth the file had.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imagecoding
{

struct Bitmap
{
    int width = 0;
    int height = 0;
    // 1 and 8: indexed through palette; 24: blue, green, red per pixel.
    int bitsPerPixel = 0;
    // 0xAARRGGBB entries; 2 for 1 bit, 256 for 8 bits, empty for 24 bits.
    std::vector<std::uint32_t> palette;
    std::vector<std::uint8_t> pixels;
    // Dots per inch as the file gave them; 0 when it gave none.
    double dpiX = 0;
    double dpiY = 0;

    std::size_t Stride() const { return StrideFor(width, bitsPerPixel); }
    std::uint8_t* Row(int y) { return pixels.data() + Stride() * static_cast<std::size_t>(y); }
    const std::uint8_t* Row(int y) const { return pixels.data() + Stride() * static_cast<std::size_t>(y); }

    // Bytes of one row of width pixels, padded to four bytes (as in a BMP).
    static std::size_t StrideFor(int width, int bitsPerPixel)
    {
        return ((static_cast<std::size_t>(width) * static_cast<std::size_t>(bitsPerPixel) + 31) / 32) * 4;
    }
};

// The most pixel memory one decode may ask for; larger images are refused as
// out of memory instead of being attempted.
constexpr std::size_t kMaxPixelBytes = std::size_t(1) << 30;

// Sizes the pixel storage for width x height at bitsPerPixel and fills the
// grey or two-entry palette that indexed depths need. False when the sizes are
// not positive or the pixels would exceed kMaxPixelBytes.
bool AllocateBitmap(Bitmap& bitmap, int width, int height, int bitsPerPixel);

// Palettes of n entries running from black to white, or from white to black.
std::vector<std::uint32_t> GreyPalette(int entries, bool whiteIsZero = false);

} // namespace imagecoding

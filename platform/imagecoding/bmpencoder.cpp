/*
 * Turns a bitmap into an uncompressed BMP file and hands it piece by piece to a sink: headers,
 * palette, then rows. The image is checked and its file size computed before the first piece goes
 * out, so a bad or oversized image produces no output. The string version runs the same encoder
 * with a sink that appends. Multi-byte numbers are written byte by byte, lowest first, whatever
 * the byte order of the machine.
 */
#include "platform/imagecoding/bmpencoder.h"

#include <cmath>

namespace imagecoding
{

namespace
{

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;

void Put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Converts dots per inch to the dots per metre a BMP stores, rounded: 300 / 0.0254 gives 11811.
// Zero, negative, NaN or huge values become 0, and the upper bound keeps the result within 32
// bits.
std::uint32_t PelsPerMeter(double dpi)
{
    return dpi > 0 && dpi < 1e6 ? static_cast<std::uint32_t>(std::lround(dpi / 0.0254)) : 0;
}

bool Valid(const Bitmap& bitmap)
{
    if (bitmap.width <= 0 || bitmap.height <= 0)
        return false;
    if (bitmap.bitsPerPixel != 1 && bitmap.bitsPerPixel != 8 && bitmap.bitsPerPixel != 24)
        return false;
    // The palette must have exactly the size the depth implies, since the file size and the pixel
    // offset are both worked out from it.
    const std::size_t paletteEntries =
        bitmap.bitsPerPixel == 24 ? 0 : (std::size_t(1) << bitmap.bitsPerPixel);
    return bitmap.palette.size() == paletteEntries &&
           bitmap.pixels.size() >= bitmap.Stride() * static_cast<std::size_t>(bitmap.height);
}

} // namespace

// For a 10 x 10 image at 1 bit the stride is 4, so the file takes 14 + 40 + 8 + 40 = 102 bytes.
std::uint64_t BmpFileSize(const Bitmap& bitmap)
{
    return kFileHeaderSize + kInfoHeaderSize + 4 * bitmap.palette.size() +
           static_cast<std::uint64_t>(bitmap.Stride()) * static_cast<std::uint64_t>(bitmap.height);
}

Gdiplus::Status EncodeBmp(const Bitmap& bitmap, const ByteSink& sink)
{
    if (!Valid(bitmap) || !sink)
        return Gdiplus::InvalidParameter;
    const std::uint64_t fileSize = BmpFileSize(bitmap);
    // The header's size field has 32 bits, so a larger file could not be described.
    if (fileSize > 0xFFFFFFFFu)
        return Gdiplus::ValueOverflow;

    const std::size_t paletteBytes = 4 * bitmap.palette.size();
    std::uint8_t header[kFileHeaderSize + kInfoHeaderSize] = {};
    header[0] = 'B';
    header[1] = 'M';
    Put32(header + 2, static_cast<std::uint32_t>(fileSize));
    // Offset of the first pixel byte: 62 at 1 bit, 1078 at 8 bits, 54 at 24 bits.
    Put32(header + 10, static_cast<std::uint32_t>(kFileHeaderSize + kInfoHeaderSize + paletteBytes));
    std::uint8_t* info = header + kFileHeaderSize;
    Put32(info, kInfoHeaderSize);
    Put32(info + 4, static_cast<std::uint32_t>(bitmap.width));
    Put32(info + 8, static_cast<std::uint32_t>(bitmap.height));
    Put16(info + 12, 1);
    Put16(info + 14, static_cast<std::uint32_t>(bitmap.bitsPerPixel));
    Put32(info + 16, 0); // no compression
    Put32(info + 20, static_cast<std::uint32_t>(bitmap.Stride() * static_cast<std::size_t>(bitmap.height)));
    Put32(info + 24, PelsPerMeter(bitmap.dpiX));
    Put32(info + 28, PelsPerMeter(bitmap.dpiY));
    Put32(info + 32, static_cast<std::uint32_t>(bitmap.palette.size()));
    Put32(info + 36, 0);
    if (!sink(header, sizeof header))
        return Gdiplus::Win32Error;

    if (paletteBytes)
    {
        std::string palette(paletteBytes, '\0');
        for (std::size_t i = 0; i < bitmap.palette.size(); ++i)
        {
            // 0xAARRGGBB goes out as blue, green, red; the fourth byte keeps the zero it was
            // filled with, so alpha is dropped.
            const std::uint32_t c = bitmap.palette[i];
            palette[4 * i] = static_cast<char>(c & 0xFF);
            palette[4 * i + 1] = static_cast<char>((c >> 8) & 0xFF);
            palette[4 * i + 2] = static_cast<char>((c >> 16) & 0xFF);
        }
        if (!sink(palette.data(), palette.size()))
            return Gdiplus::Win32Error;
    }
    // The positive height in the header promises the bottom row first, while the bitmap holds its
    // top row first.
    for (int y = bitmap.height - 1; y >= 0; --y)
    {
        if (!sink(bitmap.Row(y), bitmap.Stride()))
            return Gdiplus::Win32Error;
    }
    return Gdiplus::Ok;
}

Gdiplus::Status EncodeBmp(const Bitmap& bitmap, std::string& out)
{
    out.clear();
    // Reserves the whole file once, but only for an image the encoder will accept; a refused one
    // asks for no memory.
    if (Valid(bitmap) && BmpFileSize(bitmap) <= 0xFFFFFFFFu)
        out.reserve(static_cast<std::size_t>(BmpFileSize(bitmap)));
    const Gdiplus::Status status = EncodeBmp(bitmap,
                                             [&out](const void* data, std::size_t size)
                                             {
                                                 out.append(static_cast<const char*>(data), size);
                                                 return true;
                                             });
    // On failure the caller gets an empty string, not part of a file.
    if (status != Gdiplus::Ok)
        out.clear();
    return status;
}

} // namespace imagecoding

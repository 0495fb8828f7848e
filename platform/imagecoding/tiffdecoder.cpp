/*
 * Decodes a page of a TIFF held in memory into a Bitmap by giving libtiff client procedures that
 * work on the byte buffer. Both public functions check the signature first, then open a handle
 * whose procedures share one MemoryFile, which must outlive that handle. DecodeTiff selects the
 * page, checks its size, classifies its layout and allocates the bitmap before it fills in palette
 * and resolution. Pixels come last: pages that fit the bitmap are copied line by line, the rest go
 * through libtiff's RGBA conversion.
 */
#include "platform/imagecoding/tiffdecoder.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace imagecoding
{

namespace
{

// A read-only view of the bytes for libtiff's client procedures.
struct MemoryFile
{
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos;
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    if (size <= 0 || file->pos >= file->size)
        return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(size), file->size - file->pos);
    std::memcpy(buffer, file->data + file->pos, n);
    file->pos += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t)
{
    return -1;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence)
{
    auto* file = static_cast<MemoryFile*>(handle);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = file->pos;
    else if (whence == SEEK_END)
        base = file->size;
    const std::uint64_t target = base + offset;
    if (target < base) // wrapped: an offset meant as negative beyond the start
        return static_cast<toff_t>(-1);
    // A position past the end is kept, as in a real file, and ReadProc returns 0 there; the clamp
    // matters only where size_t is narrower than 64 bits.
    file->pos = static_cast<std::size_t>(std::min<std::uint64_t>(target, SIZE_MAX));
    return target;
}

int CloseProc(thandle_t)
{
    return 0;
}

toff_t SizeProc(thandle_t handle)
{
    return static_cast<MemoryFile*>(handle)->size;
}

// The bytes are already in memory: libtiff reads them in place (read-only).
int MapProc(thandle_t handle, void** base, toff_t* size)
{
    auto* file = static_cast<MemoryFile*>(handle);
    *base = const_cast<std::uint8_t*>(file->data);
    *size = file->size;
    return 1;
}

void UnmapProc(thandle_t, void*, toff_t)
{
}

// libtiff's messages would go to standard error; a damaged file is reported
// through the status instead.
int QuietHandler(TIFF*, void*, const char*, const char*, va_list)
{
    // A non-zero result tells libtiff the message is dealt with, so its global handler is not
    // called as well.
    return 1;
}

struct TiffCloser
{
    void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

bool LooksLikeTiff(const std::uint8_t* data, std::size_t size)
{
    // The header starts with a byte order mark and a version number in that order: 42 for classic
    // TIFF, 43 for BigTIFF. Eight bytes are the length of a classic header.
    if (!data || size < 8)
        return false;
    return (data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
           (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43));
}

TiffPtr OpenMemory(MemoryFile& file)
{
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options)
        return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, QuietHandler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, QuietHandler, nullptr);
    // Limits a single allocation inside libtiff, so that a huge size claimed by a damaged file
    // makes the read fail instead of taking the memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kMaxPixelBytes));
    TIFF* tif = TIFFClientOpenExt("memory", "r", &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc,
                                  MapProc, UnmapProc, options);
    // libtiff has copied the settings by now. The options are freed whether or not the open
    // worked, and a null tif gives an empty TiffPtr.
    TIFFOpenOptionsFree(options);
    return TiffPtr(tif);
}

// Pages libtiff can read scan line by scan line into our layout as they are.
enum class Layout
{
    Bilevel,
    Grey8,
    Palette8,
    Rgb24,
    Other
};

// Returns a direct layout only when photometric, sample count and depth all match; 4-bit grey or
// 8-bit RGB with an alpha sample, for example, gives Other. photometric is passed back because the
// grey palette depends on it.
Layout Classify(TIFF* tif, uint16_t& photometric)
{
    uint16_t bits = 1, samples = 1, planar = PLANARCONFIG_CONTIG;
    photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        return Layout::Other;
    // TIFFReadScanline cannot read tiled pages, and separate planes would deliver one colour per
    // line instead of whole pixels.
    if (TIFFIsTiled(tif) || planar != PLANARCONFIG_CONTIG)
        return Layout::Other;
    const bool grey = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    if (grey && samples == 1 && bits == 1)
        return Layout::Bilevel;
    if (grey && samples == 1 && bits == 8)
        return Layout::Grey8;
    if (photometric == PHOTOMETRIC_PALETTE && samples == 1 && bits == 8)
        return Layout::Palette8;
    if (photometric == PHOTOMETRIC_RGB && samples == 3 && bits == 8)
        return Layout::Rgb24;
    return Layout::Other;
}

Gdiplus::Status ReadScanlines(TIFF* tif, Layout layout, Bitmap& out)
{
    const tmsize_t lineSize = TIFFScanlineSize(tif);
    // Bytes of a line that hold pixels. At width 10 this is 30 for RGB, (10 + 7) / 8 = 2 for
    // bilevel and (80 + 7) / 8 = 10 for 8-bit pages.
    const std::size_t packed =
        layout == Layout::Rgb24
            ? static_cast<std::size_t>(out.width) * 3
            : (static_cast<std::size_t>(out.width) * (layout == Layout::Bilevel ? 1 : 8) + 7) / 8;
    // With a line shorter than this, the copies below would read past the buffer.
    if (lineSize <= 0 || static_cast<std::size_t>(lineSize) < packed)
        return Gdiplus::GenericError;
    std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize));
    for (int y = 0; y < out.height; ++y)
    {
        if (TIFFReadScanline(tif, line.data(), static_cast<uint32_t>(y), 0) < 0)
            return Gdiplus::GenericError;
        std::uint8_t* row = out.Row(y);
        if (layout == Layout::Rgb24)
        {
            for (int x = 0; x < out.width; ++x)
            {
                // libtiff delivers red, green, blue; the bitmap row takes blue first.
                row[3 * x] = line[3 * x + 2];
                row[3 * x + 1] = line[3 * x + 1];
                row[3 * x + 2] = line[3 * x];
            }
        }
        else
            std::memcpy(row, line.data(), packed);
    }
    return Gdiplus::Ok;
}

// Any other page, through libtiff's RGBA reader, as 24 bits.
Gdiplus::Status ReadAsRgba(TIFF* tif, Bitmap& out)
{
    std::vector<uint32_t> raster;
    try
    {
        // The raster takes four bytes per pixel on top of the bitmap already allocated, so running
        // out of memory here is reported as a status.
        raster.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
    }
    catch (const std::bad_alloc&)
    {
        return Gdiplus::OutOfMemory;
    }
    // ORIENTATION_TOPLEFT puts the top row first, so raster row y goes to bitmap row y. The last
    // argument, 0, lets libtiff carry on after a read error inside the image.
    if (!TIFFReadRGBAImageOriented(tif, static_cast<uint32_t>(out.width), static_cast<uint32_t>(out.height),
                                   raster.data(), ORIENTATION_TOPLEFT, 0))
        return Gdiplus::GenericError;
    for (int y = 0; y < out.height; ++y)
    {
        std::uint8_t* row = out.Row(y);
        const uint32_t* src =
            raster.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width);
        for (int x = 0; x < out.width; ++x)
        {
            row[3 * x] = static_cast<std::uint8_t>(TIFFGetB(src[x]));
            row[3 * x + 1] = static_cast<std::uint8_t>(TIFFGetG(src[x]));
            row[3 * x + 2] = static_cast<std::uint8_t>(TIFFGetR(src[x]));
        }
    }
    return Gdiplus::Ok;
}

} // namespace

unsigned TiffPageCount(const std::uint8_t* data, std::size_t size)
{
    if (!LooksLikeTiff(data, size))
        return 0;
    MemoryFile file{data, size, 0};
    TiffPtr tif = OpenMemory(file);
    if (!tif)
        return 0;
    return TIFFNumberOfDirectories(tif.get());
}

Gdiplus::Status DecodeTiff(const std::uint8_t* data, std::size_t size, unsigned page, Bitmap& out)
{
    out = Bitmap();
    if (!LooksLikeTiff(data, size))
        return Gdiplus::UnknownImageFormat;
    // Declared before tif so that it is destroyed after it: the handle keeps a pointer to file
    // until TIFFClose.
    MemoryFile file{data, size, 0};
    TiffPtr tif = OpenMemory(file);
    if (!tif)
        return Gdiplus::GenericError;
    // Opening has already read directory 0, so only later pages are sought.
    if (page > 0 && !TIFFSetDirectory(tif.get(), static_cast<tdir_t>(page)))
        return Gdiplus::InvalidParameter;

    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
        return Gdiplus::GenericError;
    // Bitmap dimensions are ints; larger values would not survive the casts below.
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
        return Gdiplus::OutOfMemory;

    uint16_t photometric = 0;
    const Layout layout = Classify(tif.get(), photometric);
    const int bits = layout == Layout::Bilevel                                 ? 1
                     : (layout == Layout::Grey8 || layout == Layout::Palette8) ? 8
                                                                               : 24;
    if (!AllocateBitmap(out, static_cast<int>(width), static_cast<int>(height), bits))
        return Gdiplus::OutOfMemory;

    // Pixel values are copied as stored. For MINISWHITE the flag passed to GreyPalette carries the
    // reversed meaning, so no pixel is inverted.
    if (layout == Layout::Bilevel || layout == Layout::Grey8)
        out.palette = GreyPalette(bits == 1 ? 2 : 256, photometric == PHOTOMETRIC_MINISWHITE);
    else if (layout == Layout::Palette8)
    {
        uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        if (!TIFFGetField(tif.get(), TIFFTAG_COLORMAP, &red, &green, &blue))
            return Gdiplus::GenericError;
        // Colour maps are 16 bits per entry; a few writers store 8-bit values.
        bool eightBit = true;
        for (int i = 0; i < 256; ++i)
            eightBit = eightBit && red[i] < 256 && green[i] < 256 && blue[i] < 256;
        // One entry above 255 in any channel marks the map as 16-bit, and then the high byte is
        // kept: red 0xFFFF, green 0x8000, blue 0 become 0xFFFF8000.
        const int shift = eightBit ? 0 : 8;
        for (int i = 0; i < 256; ++i)
            out.palette[static_cast<std::size_t>(i)] = 0xFF000000u | (uint32_t(red[i] >> shift) << 16) |
                                                       (uint32_t(green[i] >> shift) << 8) |
                                                       uint32_t(blue[i] >> shift);
    }

    float xres = 0, yres = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_RESOLUTIONUNIT, &unit);
    // Both resolutions must be present, or the bitmap keeps the values it has. 100 pixels per
    // centimetre become 100 * 2.54 = 254 dpi.
    if (unit != RESUNIT_NONE && TIFFGetField(tif.get(), TIFFTAG_XRESOLUTION, &xres) &&
        TIFFGetField(tif.get(), TIFFTAG_YRESOLUTION, &yres))
    {
        const double scale = unit == RESUNIT_CENTIMETER ? 2.54 : 1.0;
        out.dpiX = xres * scale;
        out.dpiY = yres * scale;
    }

    const Gdiplus::Status status =
        layout == Layout::Other ? ReadAsRgba(tif.get(), out) : ReadScanlines(tif.get(), layout, out);
    // Rows read before the failure are dropped, so a half-filled page does not reach the caller.
    if (status != Gdiplus::Ok)
        out = Bitmap();
    return status;
}

} // namespace imagecoding

/*
 * Builds small TIFF and JPEG files whose pixels a test can predict. PatternPage fills a page's
 * packed rows from PatternSample and PatternBit, the same functions a test can call for expected
 * values. The two writers take such a page and return the encoded file as a string of bytes: TIFF
 * by way of a file in a temporary directory, JPEG straight from memory. Both work out the row size
 * again from the page's fields, so rows must match those fields.
 */
#include "tests/platform/imagecoding/sampleimages.h"

#include "tests/support/testenv.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>
#include <tiffio.h>

namespace kvntest
{

// With one sample, the weights 7 and 13 make a step in x differ from a step in y, and the sum
// wraps at 256: pixel (10, 20) gives 70 + 260 = 330, stored as 74.
std::uint8_t PatternSample(int x, int y, int samplesPerPixel, int sample)
{
    if (samplesPerPixel == 1)
        return static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF);
    switch (sample)
    {
    case 0:
        return static_cast<std::uint8_t>(x & 0xFF);
    case 1:
        return static_cast<std::uint8_t>(y & 0xFF);
    default:
        return static_cast<std::uint8_t>((x + y) & 0xFF);
    }
}

// Integer division groups pixels by threes: x = 2, y = 0 gives 0, x = 3, y = 0 gives 1, and (3, 3)
// gives 2 % 2 = 0 again.
int PatternBit(int x, int y)
{
    return ((x / 3) + (y / 3)) % 2;
}

SamplePage PatternPage(int width, int height, int bitsPerSample, int samplesPerPixel, int photometric)
{
    SamplePage page;
    page.width = width;
    page.height = height;
    page.bitsPerSample = bitsPerSample;
    page.samplesPerPixel = samplesPerPixel;
    page.photometric = photometric;
    // Rounds up to whole bytes: 10 one-bit pixels take (10 + 7) / 8 = 2 bytes.
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * bitsPerSample * samplesPerPixel + 7) / 8;
    page.rows.assign(rowBytes * static_cast<std::size_t>(height), '\0');
    for (int y = 0; y < height; ++y)
    {
        char* row = &page.rows[rowBytes * static_cast<std::size_t>(y)];
        for (int x = 0; x < width; ++x)
        {
            if (bitsPerSample == 1)
            {
                // The leftmost pixel is the highest bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1.
                // Only ones are written, since the rows start zeroed, which also leaves the
                // padding bits 0.
                if (PatternBit(x, y))
                    row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
            }
            else
            {
                // Samples of a pixel lie side by side, a byte each: with three samples, pixel 2
                // takes bytes 6 to 8.
                for (int s = 0; s < samplesPerPixel; ++s)
                    row[x * samplesPerPixel + s] = static_cast<char>(PatternSample(x, y, samplesPerPixel, s));
            }
        }
    }
    if (photometric == PHOTOMETRIC_PALETTE)
    {
        // One array holds all reds, then all greens, then all blues. Red falls while green rises
        // and blue rises half as fast, so swapped channels show. The factor 257 stretches 8 bits
        // to 16 (255 * 257 = 65535): entry 100 is 155, 100 and 50 before scaling.
        const int entries = 1 << bitsPerSample;
        page.colormap.resize(3 * static_cast<std::size_t>(entries));
        for (int i = 0; i < entries; ++i)
        {
            page.colormap[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((255 - i) * 257);
            page.colormap[static_cast<std::size_t>(entries + i)] = static_cast<std::uint16_t>(i * 257);
            page.colormap[static_cast<std::size_t>(2 * entries + i)] =
                static_cast<std::uint16_t>((i / 2) * 257);
        }
    }
    return page;
}

std::string WriteTiff(const std::vector<SamplePage>& pages)
{
    const std::string path = MakeTempDir("tiff") + "/sample.tif";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif)
        throw std::runtime_error("cannot write " + path);
    for (const SamplePage& page : pages)
    {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(page.bitsPerSample));
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(page.samplesPerPixel));
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, static_cast<uint16_t>(page.photometric));
        TIFFSetField(tif, TIFFTAG_COMPRESSION, static_cast<uint16_t>(page.compression));
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        if (page.dpi > 0)
        {
            TIFFSetField(tif, TIFFTAG_XRESOLUTION, page.dpi);
            TIFFSetField(tif, TIFFTAG_YRESOLUTION, page.dpi);
            TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        }
        if (!page.colormap.empty())
        {
            // libtiff wants three separate arrays and derives their length from the bits per
            // sample, so that tag must be set before this one.
            const std::size_t n = page.colormap.size() / 3;
            TIFFSetField(tif, TIFFTAG_COLORMAP, page.colormap.data(), page.colormap.data() + n,
                         page.colormap.data() + 2 * n);
        }
        if (pages.size() > 1)
        {
            // The page number counts from 0 and comes from the element's position in the vector,
            // which works because page is a reference: the second of three pages gets 1 and 3.
            TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
            TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(&page - pages.data()),
                         static_cast<uint16_t>(pages.size()));
        }
        const std::size_t rowBytes =
            (static_cast<std::size_t>(page.width) * page.bitsPerSample * page.samplesPerPixel + 7) / 8;
        if (page.tileSize > 0)
        {
            // When writing, libtiff accepts only multiples of 16 as tile width and length.
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, static_cast<uint32_t>(page.tileSize));
            TIFFSetField(tif, TIFFTAG_TILELENGTH, static_cast<uint32_t>(page.tileSize));
            const std::size_t pixelBytes =
                static_cast<std::size_t>(page.bitsPerSample * page.samplesPerPixel) / 8;
            // The tile size follows from the tags set above, so it can be asked for only now.
            std::string tile(static_cast<std::size_t>(TIFFTileSize(tif)), '\0');
            for (int ty = 0; ty < page.height; ty += page.tileSize)
                for (int tx = 0; tx < page.width; tx += page.tileSize)
                {
                    // Tiles at the right and bottom edges are only partly covered; clearing keeps
                    // the previous tile's pixels out of the rest. At width 20 with 16-pixel tiles,
                    // the second tile has 4 real columns and 12 of zeros.
                    std::fill(tile.begin(), tile.end(), '\0');
                    for (int y = 0; y < page.tileSize && ty + y < page.height; ++y)
                        for (int x = 0; x < page.tileSize && tx + x < page.width; ++x)
                            for (std::size_t b = 0; b < pixelBytes; ++b)
                                tile[(static_cast<std::size_t>(y) * page.tileSize + x) * pixelBytes + b] =
                                    page.rows[rowBytes * static_cast<std::size_t>(ty + y) +
                                              static_cast<std::size_t>(tx + x) * pixelBytes + b];
                    TIFFWriteTile(tif, tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0,
                                  0);
                }
        }
        else
        {
            // The whole page goes into a single strip.
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(page.height));
            std::string row;
            for (int y = 0; y < page.height; ++y)
            {
                // libtiff takes a writable buffer, while the page is const, so each row is copied
                // first.
                row.assign(page.rows, rowBytes * static_cast<std::size_t>(y), rowBytes);
                TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
            }
        }
        // Ends this page's directory and starts an empty one, which is why every tag is set anew
        // for each page.
        TIFFWriteDirectory(tif);
    }
    // Closing flushes what is still buffered, so it must come before the file is read back.
    TIFFClose(tif);
    return ReadFile(path);
}

std::string WriteJpeg(const SamplePage& page, int quality)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    // The error manager must be in place before the compressor is created, as creation can already
    // report errors. The standard one ends the process on a fatal error.
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer, libjpeg allocates the memory itself and the caller has to free
    // it.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(page.width);
    cinfo.image_height = static_cast<JDIMENSION>(page.height);
    cinfo.input_components = page.samplesPerPixel;
    cinfo.in_color_space = page.samplesPerPixel == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space and overwrite quality and density, so the
    // order of these steps matters.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (page.dpi > 0)
    {
        // Unit 1 is dots per inch; a fraction is cut off, so 72.5 becomes 72.
        cinfo.density_unit = 1;
        cinfo.X_density = cinfo.Y_density = static_cast<UINT16>(page.dpi);
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t rowBytes = static_cast<std::size_t>(page.width) * page.samplesPerPixel;
    std::string row;
    // jpeg_write_scanlines advances next_scanline, so the loop needs no counter of its own.
    while (cinfo.next_scanline < cinfo.image_height)
    {
        row.assign(page.rows, rowBytes * cinfo.next_scanline, rowBytes);
        JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(row.data())};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    // Buffer and size are final only after jpeg_finish_compress. Destroying the compressor does
    // not free the buffer, hence the separate free.
    std::string out(reinterpret_cast<const char*>(buffer), size);
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    return out;
}

} // namespace kvntest

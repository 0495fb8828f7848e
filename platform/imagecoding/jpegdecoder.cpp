/*
 * Decodes a JPEG in memory into an 8-bit grey or 24-bit bitmap through libjpeg. The header is read
 * first, then the output colours are chosen and the bitmap sized, and only then are scan lines
 * decoded and copied over. Errors in the library come back by a long jump instead of a return,
 * first to DecodeJpeg and, once rows are read, to Run. On failure the caller is left with an empty
 * bitmap.
 */
#include "platform/imagecoding/jpegdecoder.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace imagecoding
{

namespace
{

struct ErrorManager
{
    // Must stay the first member: libjpeg keeps a pointer to it, which ErrorExit casts back to the
    // whole structure to find jump.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg does not expect error_exit to return, so control leaves by the jump.
void ErrorExit(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1);
}

void OutputMessage(j_common_ptr)
{
    // Warnings of damaged data are not printed; errors end the decode.
}

// Everything between setjmp and the end of the decode is plain data, so that
// the long jump out of libjpeg skips no destructor. row receives one decoded
// scan line at a time; out must already be sized when phase 2 runs.
Gdiplus::Status Run(jpeg_decompress_struct& cinfo, ErrorManager& errors, const std::uint8_t* data,
                    std::size_t size, Bitmap& out, std::uint8_t* line)
{
    // Replaces the jump target set in DecodeJpeg, so errors in the row loop and in finishing land
    // here. The decompressor is left for the caller to destroy.
    if (setjmp(errors.jump))
        return Gdiplus::GenericError;
    for (int y = 0; y < out.height; ++y)
    {
        JSAMPROW rows[1] = {line};
        if (jpeg_read_scanlines(&cinfo, rows, 1) != 1)
            return Gdiplus::GenericError;
        std::uint8_t* row = out.Row(y);
        if (out.bitsPerPixel == 8)
        {
            for (int x = 0; x < out.width; ++x)
                row[x] = line[x];
        }
        else
        {
            for (int x = 0; x < out.width; ++x)
            {
                // libjpeg delivers red, green, blue and the bitmap keeps blue, green, red: 10, 20,
                // 30 is stored as 30, 20, 10.
                row[3 * x] = line[3 * x + 2];
                row[3 * x + 1] = line[3 * x + 1];
                row[3 * x + 2] = line[3 * x];
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    return Gdiplus::Ok;
}

} // namespace

// Tests for the start-of-image marker FF D8 and the FF that opens the next marker. Null or shorter
// data is no JPEG.
bool LooksLikeJpeg(const std::uint8_t* data, std::size_t size)
{
    return data && size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

Gdiplus::Status DecodeJpeg(const std::uint8_t* data, std::size_t size, Bitmap& out)
{
    out = Bitmap();
    if (!LooksLikeJpeg(data, size))
        return Gdiplus::UnknownImageFormat;

    jpeg_decompress_struct cinfo;
    ErrorManager errors;
    cinfo.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = ErrorExit;
    errors.base.output_message = OutputMessage;
    if (setjmp(errors.jump))
    {
        jpeg_destroy_decompress(&cinfo);
        out = Bitmap();
        return Gdiplus::GenericError;
    }
    jpeg_create_decompress(&cinfo);
    // The library reads straight from data without copying it, so the buffer must stay until
    // decoding is over.
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);

    int bits = 0;
    // The output colours must be chosen after the header is read and before decompression starts.
    // Other colour spaces, such as CMYK, leave bits at 0 and are refused below.
    if (cinfo.jpeg_color_space == JCS_GRAYSCALE && cinfo.num_components == 1)
    {
        cinfo.out_color_space = JCS_GRAYSCALE;
        bits = 8;
    }
    else if ((cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_RGB) &&
             cinfo.num_components == 3)
    {
        cinfo.out_color_space = JCS_RGB;
        bits = 24;
    }
    if (bits == 0)
    {
        jpeg_destroy_decompress(&cinfo);
        return Gdiplus::UnknownImageFormat;
    }
    // The sizes are unsigned, so they are checked against the largest int before the casts.
    if (cinfo.image_width > 0x7FFFFFFFu || cinfo.image_height > 0x7FFFFFFFu ||
        !AllocateBitmap(out, static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height), bits))
    {
        jpeg_destroy_decompress(&cinfo);
        out = Bitmap();
        return Gdiplus::OutOfMemory;
    }
    if (cinfo.density_unit == 1 || cinfo.density_unit == 2)
    {
        // Unit 2 is dots per centimetre: 118 becomes 299.72 dots per inch. With any unit but 1 and
        // 2 the resolution stays 0, for unknown.
        const double scale = cinfo.density_unit == 2 ? 2.54 : 1.0;
        out.dpiX = cinfo.X_density * scale;
        out.dpiY = cinfo.Y_density * scale;
    }
    // Must come before the line is allocated, since it settles output_width and output_components.
    jpeg_start_decompress(&cinfo);
    // One scan line in libjpeg's own pool, freed with the decompressor.
    auto* line = static_cast<std::uint8_t*>((*cinfo.mem->alloc_small)(
        reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
        static_cast<std::size_t>(cinfo.output_width) * static_cast<std::size_t>(cinfo.output_components)));
    const Gdiplus::Status status = Run(cinfo, errors, data, size, out, line);
    jpeg_destroy_decompress(&cinfo);
    if (status != Gdiplus::Ok)
        out = Bitmap();
    return status;
}

} // namespace imagecoding

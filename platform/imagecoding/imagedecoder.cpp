/*
 * Picks the decoder for an image in memory from its first bytes, and passes on page number and
 * output. Page counting and decoding both go through the same detection, so they agree on what a
 * file is.
 */
#include "platform/imagecoding/imagedecoder.h"

#include "platform/imagecoding/jpegdecoder.h"
#include "platform/imagecoding/tiffdecoder.h"

namespace imagecoding
{

FileKind DetectFileKind(const std::uint8_t* data, std::size_t size)
{
    if (data && size >= 4 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M')))
    {
        // The first two bytes give the byte order of the magic number: "II" has its low byte
        // first, so 42 is stored as 42, 0; "MM" stores it as 0, 42.
        const unsigned magic = data[0] == 'I' ? data[2] | (data[3] << 8) : (data[2] << 8) | data[3];
        if (magic == 42 || magic == 43) // classic and big TIFF
            return FileKind::Tiff;
    }
    if (LooksLikeJpeg(data, size))
        return FileKind::Jpeg;
    return FileKind::Unknown;
}

unsigned PageCount(const std::uint8_t* data, std::size_t size)
{
    switch (DetectFileKind(data, size))
    {
    case FileKind::Tiff:
        return TiffPageCount(data, size);
    case FileKind::Jpeg:
        return 1;
    default:
        return 0;
    }
}

Gdiplus::Status DecodeImage(const std::uint8_t* data, std::size_t size, unsigned page, Bitmap& out)
{
    switch (DetectFileKind(data, size))
    {
    case FileKind::Tiff:
        return DecodeTiff(data, size, page, out);
    case FileKind::Jpeg:
        // A JPEG holds one image, so any page but 0 is refused and out emptied.
        if (page != 0)
        {
            out = Bitmap();
            return Gdiplus::InvalidParameter;
        }
        return DecodeJpeg(data, size, out);
    default:
        out = Bitmap();
        return Gdiplus::UnknownImageFormat;
    }
}

} // namespace imagecoding

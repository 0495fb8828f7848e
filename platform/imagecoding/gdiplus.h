#pragma once

// The imaging library as the scanner driver calls it: start-up and shut-down,
// an image decoded from a stream (TIFF, first page, or JPEG) at its own depth,
// saving it through an encoder found by MIME type in the encoder list.

#include "platform/com/stream.h"
#include "platform/imagecoding/bitmap.h"
#include "platform/imagecoding/status.h"

#include <cstdint>

namespace Gdiplus
{

using PixelFormat = std::int32_t;
// Bits 8 to 15 hold the bits per pixel.
constexpr PixelFormat PixelFormat1bppIndexed = 0x00030101;
constexpr PixelFormat PixelFormat8bppIndexed = 0x00030803;
constexpr PixelFormat PixelFormat24bppRGB = 0x00021808;
constexpr UINT GetPixelFormatSize(PixelFormat format)
{
    return (static_cast<UINT>(format) >> 8) & 0xFF;
}

struct GdiplusStartupInput
{
    UINT GdiplusVersion = 1;
    void* DebugEventCallback = nullptr;
    BOOL SuppressBackgroundThread = FALSE;
    BOOL SuppressExternalCodecs = FALSE;
};

struct GdiplusStartupOutput
{
    void* NotificationHook = nullptr;
    void* NotificationUnhook = nullptr;
};

// Every successful start-up hands out a token of its own; images can be made
// while at least one start-up has not been shut down. A version other than 1
// is UnsupportedGdiplusVersion; missing token or input InvalidParameter.
Status GdiplusStartup(std::uintptr_t* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output);
void GdiplusShutdown(std::uintptr_t token);

struct ImageCodecInfo
{
    CLSID Clsid;
    GUID FormatID;
    const WCHAR* CodecName;
    const WCHAR* DllName;
    const WCHAR* FormatDescription;
    const WCHAR* FilenameExtension;
    const WCHAR* MimeType;
    DWORD Flags;
    DWORD Version;
    DWORD SigCount;
    DWORD SigSize;
    const BYTE* SigPattern;
    const BYTE* SigMask;
};

extern const CLSID CLSID_BmpEncoder;
extern const GUID ImageFormatBMP;

// The encoder list: its count and the bytes a caller must provide for it
// (the records followed by the texts they point at).
Status GetImageEncodersSize(UINT* numEncoders, UINT* size);
// Fills a caller's block of at least that size; InsufficientBuffer when the
// count or the size is smaller than GetImageEncodersSize gave.
Status GetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders);

struct EncoderParameters;

class Image
{
public:
    // Reads the stream from its current position to its end and decodes it;
    // null when the library is not started, the stream cannot be read or the
    // data is no image it can decode.
    static Image* FromStream(IStream* stream, BOOL useEmbeddedColorManagement = FALSE);

    UINT GetWidth() const { return static_cast<UINT>(m_bitmap.width); }
    UINT GetHeight() const { return static_cast<UINT>(m_bitmap.height); }
    PixelFormat GetPixelFormat() const;

    // Encodes into the stream at its current position. UnknownImageFormat for
    // an encoder the list does not hold; Win32Error when the stream refuses a
    // write.
    Status Save(IStream* stream, const CLSID* clsidEncoder, const EncoderParameters* encoderParams);

    const imagecoding::Bitmap& Pixels() const { return m_bitmap; }

private:
    explicit Image(imagecoding::Bitmap&& bitmap) : m_bitmap(std::move(bitmap)) {}
    imagecoding::Bitmap m_bitmap;
};

} // namespace Gdiplus

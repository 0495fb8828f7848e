/*
 * Offers a small GDI+ style interface over the image coder, with streams as input and output.
 * Start-up hands out tokens kept in a locked set, and the encoder list, loading and saving work
 * only while that set is not empty. Loading gathers the rest of the stream in memory, decodes page
 * 0 and wraps the bitmap in an Image. Saving passes that bitmap to the BMP encoder, whose sink
 * writes to the stream. A caller gets the encoder's identifier from the list, asking for its size
 * first.
 */
#include "platform/imagecoding/gdiplus.h"

#include "platform/imagecoding/bmpencoder.h"
#include "platform/imagecoding/imagedecoder.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <vector>

namespace Gdiplus
{

const CLSID CLSID_BmpEncoder = {0x4B1E9A30, 0x6C2D, 0x4F85, {0x9E, 0x3A, 0x71, 0xD0, 0x5C, 0x28, 0xB4, 0x16}};
const GUID ImageFormatBMP = {0x4B1E9A31, 0x6C2D, 0x4F85, {0x9E, 0x3A, 0x71, 0xD0, 0x5C, 0x28, 0xB4, 0x16}};

namespace
{

// Guards both the token set and the counter below.
std::mutex g_startupLock;
std::set<std::uintptr_t> g_tokens;
std::uintptr_t g_nextToken = 1;

bool Started()
{
    std::lock_guard<std::mutex> lock(g_startupLock);
    return !g_tokens.empty();
}

struct EncoderText
{
    const wchar_t* codecName;
    const wchar_t* dllName;
    const wchar_t* description;
    const wchar_t* extension;
    const wchar_t* mimeType;
};

const EncoderText kBmpText = {L"Built-in BMP Codec", L"", L"BMP", L"*.BMP;*.DIB;*.RLE", L"image/bmp"};

constexpr DWORD kCodecEncoder = 0x1;
constexpr DWORD kCodecSupportBitmap = 0x4;
constexpr DWORD kCodecBuiltin = 0x10000;

// Counts the terminating null too, as the texts are copied with it: "BMP" takes four characters.
std::size_t TextBytes(const wchar_t* text)
{
    return (std::wcslen(text) + 1) * sizeof(wchar_t);
}

// One record plus its five texts. It must cover exactly what GetImageEncoders places, or the
// copies there would run past the size that was checked.
UINT EncoderListSize()
{
    return static_cast<UINT>(sizeof(ImageCodecInfo) + TextBytes(kBmpText.codecName) +
                             TextBytes(kBmpText.dllName) + TextBytes(kBmpText.description) +
                             TextBytes(kBmpText.extension) + TextBytes(kBmpText.mimeType));
}

} // namespace

Status GdiplusStartup(std::uintptr_t* token, const GdiplusStartupInput* input, GdiplusStartupOutput* output)
{
    if (!token || !input)
        return InvalidParameter;
    if (input->GdiplusVersion != 1)
        return UnsupportedGdiplusVersion;
    if (output)
        *output = GdiplusStartupOutput();
    std::lock_guard<std::mutex> lock(g_startupLock);
    *token = g_nextToken++;
    g_tokens.insert(*token);
    return Ok;
}

// Erasing a token that is not in the set does nothing, so a repeated shutdown does not end another
// caller's start-up.
void GdiplusShutdown(std::uintptr_t token)
{
    std::lock_guard<std::mutex> lock(g_startupLock);
    g_tokens.erase(token);
}

Status GetImageEncodersSize(UINT* numEncoders, UINT* size)
{
    if (!numEncoders || !size)
        return InvalidParameter;
    if (!Started())
        return GdiplusNotInitialized;
    *numEncoders = 1;
    *size = EncoderListSize();
    return Ok;
}

// The text pointers in the record lead into the caller's own block, so they are good only as long
// as that block is.
Status GetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders)
{
    if (!encoders)
        return InvalidParameter;
    if (!Started())
        return GdiplusNotInitialized;
    if (numEncoders < 1 || size < EncoderListSize())
        return InsufficientBuffer;
    // The texts follow the records in the caller's block.
    auto* text = reinterpret_cast<BYTE*>(encoders + 1);
    // Copies one text to the next free place, moves that place on by the bytes used and returns
    // where the copy starts.
    auto place = [&text](const wchar_t* source)
    {
        const std::size_t bytes = TextBytes(source);
        std::memcpy(text, source, bytes);
        const auto* placed = reinterpret_cast<const WCHAR*>(text);
        text += bytes;
        return placed;
    };
    ImageCodecInfo& bmp = encoders[0];
    // Clears the signature fields as well, which are not filled in below.
    std::memset(&bmp, 0, sizeof bmp);
    bmp.Clsid = CLSID_BmpEncoder;
    bmp.FormatID = ImageFormatBMP;
    bmp.CodecName = place(kBmpText.codecName);
    bmp.DllName = place(kBmpText.dllName);
    bmp.FormatDescription = place(kBmpText.description);
    bmp.FilenameExtension = place(kBmpText.extension);
    bmp.MimeType = place(kBmpText.mimeType);
    bmp.Flags = kCodecEncoder | kCodecSupportBitmap | kCodecBuiltin;
    bmp.Version = 1;
    return Ok;
}

// The Image is allocated with new and belongs to the caller. Null also stands for memory running
// out while reading or creating it.
Image* Image::FromStream(IStream* stream, BOOL)
{
    if (!stream || !Started())
        return nullptr;
    std::vector<std::uint8_t> data;
    try
    {
        // One block of the size left, when the stream can tell it.
        STATSTG stat{};
        ULONGLONG position = 0;
        // Only a hint: if it fails, the loop below still reads everything. Testing cbSize >
        // position first keeps the unsigned subtraction from wrapping; size 1000 at position 200
        // reserves 800 bytes.
        if (SUCCEEDED(stream->Stat(&stat, 0)) && SUCCEEDED(stream->Seek(0, STREAM_SEEK_CUR, &position)) &&
            stat.cbSize > position && stat.cbSize - position <= imagecoding::kMaxPixelBytes)
            data.reserve(static_cast<std::size_t>(stat.cbSize - position));
        std::uint8_t chunk[65536];
        for (;;)
        {
            ULONG read = 0;
            const HRESULT hr = stream->Read(chunk, sizeof chunk, &read);
            if (FAILED(hr))
                return nullptr;
            // A successful read of no bytes marks the end; a shorter read than asked for does not.
            if (read == 0)
                break;
            data.insert(data.end(), chunk, chunk + read);
        }
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
    imagecoding::Bitmap bitmap;
    if (imagecoding::DecodeImage(data.data(), data.size(), 0, bitmap) != Ok)
        return nullptr;
    // Assigning an empty vector gives up the file's bytes, which clear() would keep allocated,
    // before the Image is made.
    data = std::vector<std::uint8_t>();
    return new (std::nothrow) Image(std::move(bitmap));
}

PixelFormat Image::GetPixelFormat() const
{
    switch (m_bitmap.bitsPerPixel)
    {
    case 1:
        return PixelFormat1bppIndexed;
    case 8:
        return PixelFormat8bppIndexed;
    default:
        return PixelFormat24bppRGB;
    }
}

Status Image::Save(IStream* stream, const CLSID* clsidEncoder, const EncoderParameters*)
{
    if (!stream || !clsidEncoder)
        return InvalidParameter;
    if (!Started())
        return GdiplusNotInitialized;
    if (*clsidEncoder != CLSID_BmpEncoder)
        return UnknownImageFormat;
    // The stream grows once to the file's size instead of step by step.
    STATSTG stat{};
    ULONGLONG position = 0;
    // Grows the stream only when the file would pass its present end, and never shrinks it. The
    // result of SetSize is not needed, as the writes report their own failures.
    if (SUCCEEDED(stream->Stat(&stat, 0)) && SUCCEEDED(stream->Seek(0, STREAM_SEEK_CUR, &position)) &&
        stat.cbSize < position + imagecoding::BmpFileSize(m_bitmap))
        stream->SetSize(position + imagecoding::BmpFileSize(m_bitmap));
    return imagecoding::EncodeBmp(
        m_bitmap,
        [stream](const void* data, std::size_t size)
        {
            ULONG written = 0;
            // A short write counts as refused, which EncodeBmp reports as Win32Error; pieces
            // written before it stay in the stream.
            return SUCCEEDED(stream->Write(data, static_cast<ULONG>(size), &written)) && written == size;
        });
}

} // namespace Gdiplus

#include "wiadriver/imageconversion.h"

#include "wiadriver/wiadriverlog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <vector>

namespace
{

constexpr ULONG kFileHeaderSize = 14;
constexpr ULONG kInfoHeaderSize = 40;
constexpr ULONG kRawPaletteSize = 256;
constexpr DWORD kBiRgb = 0;

DWORD Get32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}

WORD Get16(const BYTE* p)
{
    return static_cast<WORD>(p[0] | p[1] << 8);
}

// Copies cb bytes from the source's position to the destination's, one
// block at a time, so that the pixel rows are never held whole.
HRESULT CopyStream(IStream* source, IStream* destination, ULONGLONG cb, ULONGLONG* read, ULONGLONG* written)
{
    *read = *written = 0;
    std::vector<BYTE> block(static_cast<std::size_t>(std::min<ULONGLONG>(cb, 65536)));
    while (*read < cb)
    {
        const ULONG want = static_cast<ULONG>(std::min<ULONGLONG>(cb - *read, block.size()));
        ULONG got = 0;
        HRESULT hr = source->Read(block.data(), want, &got);
        if (FAILED(hr))
            return hr;
        *read += got;
        if (got == 0)
            break;
        ULONG put = 0;
        hr = destination->Write(block.data(), got, &put);
        *written += put;
        if (FAILED(hr))
            return hr;
        if (put != got)
            break;
    }
    return S_OK;
}

} // namespace

HRESULT GDISTATUS_TO_HRESULT(Gdiplus::Status status)
{
    HRESULT hr = E_FAIL;
    const char* text = nullptr;
    switch (status)
    {
    case Gdiplus::Ok:
        return S_OK;
    case Gdiplus::InvalidParameter:
        hr = E_INVALIDARG;
        text = "GDI+: Gdiplus::InvalidParameter";
        break;
    case Gdiplus::OutOfMemory:
        hr = E_OUTOFMEMORY;
        text = "GDI+: Gdiplus::OutOfMemory";
        break;
    case Gdiplus::ObjectBusy:
        hr = MakeHResult(0x8000000A);
        text = "GDI+: Gdiplus::ObjectBusy";
        break;
    case Gdiplus::InsufficientBuffer:
        hr = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        text = "GDI+: Gdiplus::InsufficientBuffer";
        break;
    case Gdiplus::NotImplemented:
        hr = E_NOTIMPL;
        text = "GDI+: Gdiplus::NotImplemented";
        break;
    case Gdiplus::Win32Error:
    {
        const DWORD lastError = static_cast<DWORD>(errno);
        // Without a recorded error the failure must still read as one.
        hr = lastError ? HRESULT_FROM_WIN32(lastError) : E_FAIL;
        WIAS_ERROR("GDISTATUS_TO_HRESULT", "GDI+: Gdiplus::Win32Error, last error: 0x%08X", lastError);
        return hr;
    }
    case Gdiplus::WrongState:
        text = "GDI+: Gdiplus::WrongState";
        break;
    case Gdiplus::Aborted:
        hr = E_ABORT;
        text = "GDI+: Gdiplus::Aborted";
        break;
    case Gdiplus::FileNotFound:
        hr = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        text = "GDI+: Gdiplus::FileNotFound";
        break;
    case Gdiplus::ValueOverflow:
        text = "GDI+: Gdiplus::ValueOverflow";
        break;
    case Gdiplus::AccessDenied:
        hr = E_ACCESSDENIED;
        text = "GDI+: Gdiplus::AccessDenied";
        break;
    case Gdiplus::UnknownImageFormat:
        hr = HRESULT_FROM_WIN32(2000);
        text = "GDI+: Gdiplus::UnknownImageFormat";
        break;
    case Gdiplus::FontFamilyNotFound:
        text = "GDI+: Gdiplus::FontFamilyNotFound";
        break;
    case Gdiplus::FontStyleNotFound:
        break;
    case Gdiplus::NotTrueTypeFont:
        text = "GDI+: Gdiplus::NotTrueTypeFont";
        break;
    case Gdiplus::UnsupportedGdiplusVersion:
        text = "GDI+: Gdiplus::UnsupportedGdiplusVersion";
        break;
    case Gdiplus::GdiplusNotInitialized:
        text = "GDI+: Gdiplus::GdiplusNotInitialized";
        break;
    default:
        WIAS_ERROR("GDISTATUS_TO_HRESULT", "GDI+: unknown Gdiplus status code (%u)",
                   static_cast<unsigned>(status));
        return E_FAIL;
    }
    WIAS_ERROR("GDISTATUS_TO_HRESULT", "%s", text ? text : "");
    return hr;
}

HRESULT InitializeGDIPlus(std::uintptr_t* pulToken)
{
    if (!pulToken)
    {
        WIAS_ERROR("InitializeGDIPlus", "Invalid parameter, hr = 0x%08X", E_INVALIDARG);
        return E_INVALIDARG;
    }
    Gdiplus::GdiplusStartupInput input; // version 1, no debug callback, nothing suppressed
    const HRESULT hr = GDISTATUS_TO_HRESULT(Gdiplus::GdiplusStartup(pulToken, &input, nullptr));
    if (FAILED(hr))
    {
        WIAS_ERROR("InitializeGDIPlus", "Gdiplus::GdiplusStartup failed, hr = 0x%08X", hr);
    }
    return hr;
}

HRESULT ShutdownGDIPlus(std::uintptr_t ulToken)
{
    if (!ulToken)
    {
        WIAS_ERROR("ShutdownGDIPlus", "Invalid parameter, hr = 0x%08X", E_INVALIDARG);
        return E_INVALIDARG;
    }
    Gdiplus::GdiplusShutdown(ulToken);
    return S_OK;
}

HRESULT _GetEncoderCLSID(LPCWSTR pwszMimeType, CLSID* pClsid)
{
    if (!pwszMimeType || !pClsid)
    {
        WIAS_ERROR("_GetEncoderCLSID", "Invalid parameter, hr = 0x%08X", E_INVALIDARG);
        return E_INVALIDARG;
    }
    UINT count = 0, size = 0;
    HRESULT hr = GDISTATUS_TO_HRESULT(Gdiplus::GetImageEncodersSize(&count, &size));
    if (SUCCEEDED(hr) && size == 0)
        hr = E_FAIL;
    if (FAILED(hr))
    {
        WIAS_ERROR("_GetEncoderCLSID", "Gdiplus::GetImageEncodersSize(%ws) failed, hr = 0x%08X", pwszMimeType,
                   hr);
        return hr;
    }
    std::unique_ptr<std::uint64_t[]> block(new (std::nothrow) std::uint64_t[(size + 7) / 8]);
    if (!block)
    {
        hr = E_OUTOFMEMORY;
        WIAS_ERROR("_GetEncoderCLSID", "Failed to allocate memory for the encoder info, hr = 0x%08X", hr);
        return hr;
    }
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(block.get());
    hr = GDISTATUS_TO_HRESULT(Gdiplus::GetImageEncoders(count, size, codecs));
    if (FAILED(hr))
    {
        WIAS_ERROR("_GetEncoderCLSID", "Gdiplus::GetImageEncoders(%u encoders) failed, hr = 0x%08X", count,
                   hr);
        return hr;
    }
    for (UINT i = 0; i < count; ++i)
    {
        if (codecs[i].MimeType && std::wcscmp(codecs[i].MimeType, pwszMimeType) == 0)
        {
            *pClsid = codecs[i].Clsid;
            return S_OK;
        }
    }
    hr = E_FAIL;
    WIAS_ERROR("_GetEncoderCLSID", "No %ws encoder found in %u available GDI+ encoders, hr = 0x%08X",
               pwszMimeType, count, hr);
    return hr;
}

HRESULT ConvertImageToDIB(Gdiplus::Image* pImage, IStream** ppStream, LONG* plWidth, LONG* plHeight,
                          LONG* plBytesPerLine)
{
    WIAS_TRACE("%s..", "ConvertImageToDIB");
    if (!pImage || !ppStream)
    {
        WIAS_ERROR("ConvertImageToDIB", "Invalid parameter, hr = 0x%08X", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *ppStream = nullptr;

    HRESULT hr = S_OK;
    const LONG width = static_cast<LONG>(pImage->GetWidth());
    const LONG height = static_cast<LONG>(pImage->GetHeight());
    const LONG bitsPerPixel = static_cast<LONG>(Gdiplus::GetPixelFormatSize(pImage->GetPixelFormat()));
    LONG bytesPerLine = 0;
    if (width <= 0 || height <= 0 || bitsPerPixel <= 0)
    {
        hr = E_FAIL;
        WIAS_ERROR("ConvertImageToDIB",
                   "Incorrect image dimensions reported by GDI+ (%d x %d pixels, %d bpp), hr = 0x%08X", width,
                   height, bitsPerPixel, hr);
    }
    else
    {
        bytesPerLine = static_cast<LONG>(((static_cast<LONGLONG>(width) * bitsPerPixel + 31) / 32) * 4);
        WIAS_TRACE("Input image is %u x %u pixels, %u bpp, %u BPL (estimated) on output", width, height,
                   bitsPerPixel, bytesPerLine);
    }

    CLSID encoder = GUID_NULL;
    if (SUCCEEDED(hr))
    {
        hr = _GetEncoderCLSID(L"image/bmp", &encoder);
        if (FAILED(hr))
        {
            WIAS_ERROR("ConvertImageToDIB",
                       "The GDI+ %ws encoder appears to be missing or improperly installed, hr = 0x%08X",
                       L"image/bmp", hr);
        }
    }
    if (SUCCEEDED(hr))
    {
        hr = CreateStreamOnHGlobal(nullptr, TRUE, ppStream);
        if (SUCCEEDED(hr) && !*ppStream)
            hr = E_FAIL;
        if (FAILED(hr))
        {
            WIAS_ERROR("ConvertImageToDIB", "CreateStreamOnHGlobal failed, hr = 0x%08X", hr);
        }
    }
    if (SUCCEEDED(hr))
    {
        hr = GDISTATUS_TO_HRESULT(pImage->Save(*ppStream, &encoder, nullptr));
        if (FAILED(hr))
        {
            WIAS_ERROR("ConvertImageToDIB", "Image::Save(%ws) failed, hr = 0x%08X", L"image/bmp", hr);
        }
    }

    if (FAILED(hr))
    {
        if (*ppStream)
        {
            (*ppStream)->Release();
            *ppStream = nullptr;
        }
    }
    else
    {
        if (plWidth)
            *plWidth = width;
        if (plHeight)
            *plHeight = height;
        if (plBytesPerLine)
            *plBytesPerLine = bytesPerLine;
    }
    WIAS_RESULT("ConvertImageToDIB", hr);
    return hr;
}

HRESULT ConvertDibToRaw(IStream* pDibStream, IStream** ppRawStream)
{
    WIAS_TRACE("%s..", "ConvertDibToRaw");
    if (!pDibStream || !ppRawStream)
    {
        WIAS_ERROR("ConvertDibToRaw", "Invalid parameter, hr = 0x%08.8X", E_INVALIDARG);
        return E_INVALIDARG;
    }
    *ppRawStream = nullptr;

    // The file header gives where the pixels start; the information header
    // follows it.
    BYTE headers[kFileHeaderSize + kInfoHeaderSize] = {};
    HRESULT hr = pDibStream->Seek(0, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
    {
        WIAS_ERROR("ConvertDibToRaw", "IStream::Seek(%u, STREAM_SEEK_SET, NULL) failed, hr = 0x%08X", 0u, hr);
    }
    ULONG read = 0;
    if (SUCCEEDED(hr))
    {
        hr = pDibStream->Read(headers, sizeof headers, &read);
        if (SUCCEEDED(hr) && read != sizeof headers)
        {
            hr = E_FAIL;
            WIAS_ERROR("ConvertDibToRaw",
                       "Expected to read %u bytes for the DIB header, got %u bytes, hr = 0x%08X",
                       static_cast<unsigned>(sizeof headers), read, hr);
        }
    }
    if (FAILED(hr))
    {
        WIAS_ERROR("ConvertDibToRaw", "Failed to read the DIB header for the test image, hr = 0x%08X", hr);
        WIAS_RESULT("ConvertDibToRaw", hr);
        return hr;
    }

    const BYTE* info = headers + kFileHeaderSize;
    const DWORD pixelOffset = Get32(headers + 10);
    const DWORD infoSize = Get32(info);
    const LONG width = static_cast<LONG>(Get32(info + 4));
    const LONG height = static_cast<LONG>(Get32(info + 8));
    const WORD planes = Get16(info + 12);
    const WORD bitCount = Get16(info + 14);
    const DWORD compression = Get32(info + 16);

    if (bitCount != 8 && bitCount != 24)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("ConvertDibToRaw",
                   "Test image must be either 8-bpp Grayscale or 24-bpp RGB Color, hr = 0x%08X", hr);
        WIAS_RESULT("ConvertDibToRaw", hr);
        return hr;
    }
    // Only uncompressed images with an information header of at least the
    // classic size, and pixels after the headers, are laid out as rows here.
    const ULONGLONG bytesPerLine = ((static_cast<ULONGLONG>(width > 0 ? width : 0) * bitCount + 31) / 32) * 4;
    const ULONGLONG rows =
        height < 0 ? static_cast<ULONGLONG>(-static_cast<LONGLONG>(height)) : static_cast<ULONGLONG>(height);
    if (headers[0] != 'B' || headers[1] != 'M' || infoSize < kInfoHeaderSize || planes != 1 ||
        compression != kBiRgb || width <= 0 || height == 0 || pixelOffset < kFileHeaderSize + infoSize ||
        bytesPerLine * rows > 0xFFFFFFFFull)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("ConvertDibToRaw",
                   "Unsupported DIB layout (header %u bytes, %u planes, compression %u, %d x %d pixels, "
                   "pixels at %u), "
                   "hr = 0x%08X",
                   infoSize, planes, compression, width, height, pixelOffset, hr);
        WIAS_RESULT("ConvertDibToRaw", hr);
        return hr;
    }

    WIA_RAW_HEADER raw;
    std::memset(&raw, 0, sizeof raw);
    std::memcpy(&raw.Tag, "WRAW", 4);
    raw.Version = 0x00010000;
    raw.HeaderSize = sizeof(WIA_RAW_HEADER);
    raw.XRes = 300;
    raw.YRes = 300;
    raw.XExtent = static_cast<DWORD>(width);
    raw.YExtent = static_cast<DWORD>(height); // signed, as the BMP has it
    raw.BytesPerLine = static_cast<DWORD>(bytesPerLine);
    raw.BitsPerPixel = bitCount;
    raw.ChannelsPerPixel = bitCount == 8 ? 1 : 3;
    raw.DataType = bitCount == 8 ? 2 /* grayscale */ : WIA_DATA_RAW_BGR;
    raw.BitsPerChannel[0] = 8;
    raw.BitsPerChannel[1] = bitCount == 8 ? 0 : 8;
    raw.BitsPerChannel[2] = bitCount == 8 ? 0 : 8;
    raw.Compression = 0;
    raw.PhotometricInterp = 0;
    raw.LineOrder = height < 0 ? WIA_LINE_ORDER_TOP_TO_BOTTOM : WIA_LINE_ORDER_BOTTOM_TO_TOP;
    raw.RawDataOffset = bitCount == 8 ? kRawPaletteSize : 0;
    raw.RawDataSize = static_cast<DWORD>(bytesPerLine * rows);
    raw.PaletteOffset = 0;
    raw.PaletteSize = bitCount == 8 ? kRawPaletteSize : 0;

    BYTE palette[kRawPaletteSize];
    for (ULONG i = 0; i < kRawPaletteSize; ++i)
        palette[i] = static_cast<BYTE>(raw.PhotometricInterp == 1 ? 255 - i : i);

    WIAS_TRACE("WIA_RAW_HEADER.Version = 0x%08X", raw.Version);
    WIAS_TRACE("WIA_RAW_HEADER.HeaderSize = %u bytes", raw.HeaderSize);
    WIAS_TRACE("WIA_RAW_HEADER.XExtent = %u pixels", raw.XExtent);
    WIAS_TRACE("WIA_RAW_HEADER.YExtent = %u pixels", raw.YExtent);
    WIAS_TRACE("WIA_RAW_HEADER.LineOrder = %u", raw.LineOrder);
    WIAS_TRACE("WIA_RAW_HEADER.BitsPerPixel = %u bpp", raw.BitsPerPixel);
    WIAS_TRACE("WIA_RAW_HEADER.BytesPerLine = %u BPL", raw.BytesPerLine);
    WIAS_TRACE("WIA_RAW_HEADER.ChannelsPerPixel = %u", raw.ChannelsPerPixel);
    WIAS_TRACE("WIA_RAW_HEADER.DataType = %u", raw.DataType);
    WIAS_TRACE("WIA_RAW_HEADER.BitsPerChannel[0] = %u bps", raw.BitsPerChannel[0]);
    WIAS_TRACE("WIA_RAW_HEADER.BitsPerChannel[1] = %u bps", raw.BitsPerChannel[1]);
    WIAS_TRACE("WIA_RAW_HEADER.BitsPerChannel[2] = %u bps", raw.BitsPerChannel[2]);
    WIAS_TRACE("WIA_RAW_HEADER.Compression = %u", raw.Compression);
    WIAS_TRACE("WIA_RAW_HEADER.PhotometricInterp = %u", raw.PhotometricInterp);
    WIAS_TRACE("WIA_RAW_HEADER.XRes = %u DPI", raw.XRes);
    WIAS_TRACE("WIA_RAW_HEADER.YRes = %u DPI", raw.YRes);
    WIAS_TRACE("WIA_RAW_HEADER.RawDataOffset = %u bytes", raw.RawDataOffset);
    WIAS_TRACE("WIA_RAW_HEADER.RawDataSize = %u bytes", raw.RawDataSize);
    WIAS_TRACE("WIA_RAW_HEADER.PaletteOffset = %u bytes", raw.PaletteOffset);
    WIAS_TRACE("WIA_RAW_HEADER.PaletteSize = %u bytes", raw.PaletteSize);

    // The pixels start where the file header says, whatever lies between.
    hr = pDibStream->Seek(pixelOffset, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
    {
        WIAS_ERROR("ConvertDibToRaw", "IStream::Seek(%u, STREAM_SEEK_SET, NULL) failed, hr = 0x%08X",
                   pixelOffset, hr);
    }
    if (SUCCEEDED(hr))
    {
        hr = CreateStreamOnHGlobal(nullptr, TRUE, ppRawStream);
        if (SUCCEEDED(hr) && !*ppRawStream)
            hr = E_FAIL;
        if (FAILED(hr))
        {
            WIAS_ERROR("ConvertDibToRaw", "CreateStreamOnHGlobal failed, hr = 0x%08X", hr);
        }
        else
        {
            // Sized once for the whole file; the writes fill it from the start.
            (*ppRawStream)->SetSize(sizeof raw + raw.PaletteSize + static_cast<ULONGLONG>(raw.RawDataSize));
        }
    }
    if (SUCCEEDED(hr))
    {
        ULONG written = 0;
        hr = (*ppRawStream)->Write(&raw, sizeof raw, &written);
        if (SUCCEEDED(hr) && written != sizeof raw)
        {
            hr = E_FAIL;
            WIAS_ERROR("ConvertDibToRaw",
                       "Expected to write %u bytes for the raw header, wrote %u bytes, hr = 0x%08X",
                       static_cast<unsigned>(sizeof raw), written, hr);
        }
        else if (FAILED(hr))
        {
            WIAS_ERROR("ConvertDibToRaw", "IStream::Write(%u bytes) failed, hr = 0x%08X",
                       static_cast<unsigned>(sizeof raw), hr);
        }
    }
    if (SUCCEEDED(hr) && bitCount == 8)
    {
        ULONG written = 0;
        hr = (*ppRawStream)->Write(palette, sizeof palette, &written);
        if (SUCCEEDED(hr) && written != sizeof palette)
        {
            hr = E_FAIL;
            WIAS_ERROR("ConvertDibToRaw",
                       "Expected to write %u bytes for the raw palette, wrote %u bytes, hr = 0x%08X",
                       static_cast<unsigned>(sizeof palette), written, hr);
        }
        else if (FAILED(hr))
        {
            WIAS_ERROR("ConvertDibToRaw", "IStream::Write(%u bytes) failed, hr = 0x%08X",
                       static_cast<unsigned>(sizeof palette), hr);
        }
    }
    if (SUCCEEDED(hr))
    {
        ULONGLONG copiedIn = 0, copiedOut = 0;
        hr = CopyStream(pDibStream, *ppRawStream, raw.RawDataSize, &copiedIn, &copiedOut);
        if (FAILED(hr))
        {
            WIAS_ERROR("ConvertDibToRaw", "IStream::CopyTo(%u bytes) failed, hr = 0x%08X", raw.RawDataSize,
                       hr);
        }
        else if (copiedIn != raw.RawDataSize || copiedOut != raw.RawDataSize)
        {
            hr = E_FAIL;
            WIAS_ERROR(
                "ConvertDibToRaw",
                "Expected to stream copy %u bytes for the raw image data, copied %u bytes, hr = 0x%08X",
                raw.RawDataSize, static_cast<unsigned>(copiedOut), hr);
        }
    }
    if (SUCCEEDED(hr))
    {
        hr = (*ppRawStream)->Seek(0, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr))
        {
            WIAS_ERROR("ConvertDibToRaw", "IStream::Seek(0, STREAM_SEEK_SET, NULL) failed, hr = 0x%08X", hr);
        }
    }
    if (FAILED(hr) && *ppRawStream)
    {
        (*ppRawStream)->Release();
        *ppRawStream = nullptr;
    }
    WIAS_RESULT("ConvertDibToRaw", hr);
    return hr;
}

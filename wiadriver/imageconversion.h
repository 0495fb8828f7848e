#pragma once

// Turning the server's image data into the formats a transfer may ask for:
// a BMP file (through the imaging library) and the imaging raw format
// rewritten from such a BMP.

#include "platform/com/stream.h"
#include "platform/imagecoding/gdiplus.h"

#include <cstdint>

// The imaging raw format's 80-byte header, little-endian.
struct WIA_RAW_HEADER
{
    DWORD Tag;
    DWORD Version;
    DWORD HeaderSize;
    DWORD XRes;
    DWORD YRes;
    DWORD XExtent;
    DWORD YExtent;
    DWORD BytesPerLine;
    DWORD BitsPerPixel;
    DWORD ChannelsPerPixel;
    DWORD DataType;
    BYTE BitsPerChannel[8];
    DWORD Compression;
    DWORD PhotometricInterp;
    DWORD LineOrder;
    DWORD RawDataOffset;
    DWORD RawDataSize;
    DWORD PaletteOffset;
    DWORD PaletteSize;
};
static_assert(sizeof(WIA_RAW_HEADER) == 80, "the raw header is 80 bytes");

constexpr DWORD WIA_LINE_ORDER_TOP_TO_BOTTOM = 1;
constexpr DWORD WIA_LINE_ORDER_BOTTOM_TO_TOP = 2;
constexpr DWORD WIA_DATA_RAW_BGR = 7;

HRESULT InitializeGDIPlus(std::uintptr_t* pulToken);
HRESULT ShutdownGDIPlus(std::uintptr_t ulToken);

// Encodes the image as a BMP file in a new memory stream (left at its end);
// the size outputs may be null.
HRESULT ConvertImageToDIB(Gdiplus::Image* pImage, IStream** ppStream, LONG* plWidth, LONG* plHeight,
                          LONG* plBytesPerLine);

// Rewrites an 8-bit or 24-bit uncompressed BMP as a raw file in a new memory
// stream (positioned at its start).
HRESULT ConvertDibToRaw(IStream* pDibStream, IStream** ppRawStream);

HRESULT _GetEncoderCLSID(LPCWSTR pwszMimeType, CLSID* pClsid);
HRESULT GDISTATUS_TO_HRESULT(Gdiplus::Status status);

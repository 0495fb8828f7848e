#pragma once

// Value types shared by the data source and everything built on it (the
// user interfaces, the plug-ins and the scanner driver). Plain records that
// are copied across library boundaries; every holder owns its copy.

#include <cstdint>

#include <wx/string.h>

namespace KVNTypes
{

// Where a server object stands. Every new server starts Disconnected.
enum ServerStatus : std::int32_t
{
    Connecting = 0,
    Connected = 1,
    // The disconnect sequence runs, or the server refused to let go.
    Disconnecting = 2,
    Disconnected = 3,
};

// The formats a job can be fetched in. Enumerators are named after the text
// the server understands (see FileFormatName).
enum FileFormat : std::int32_t
{
    PDF = 0,
    TIFF = 1,
    JPEG = 2,
    XPS = 3,
    BMP = 4,
    RAW = 5,
    COMPACT_PDF = 6,
    COMPACT_XPS = 7,
};

// The server's text for a destination format; empty for a value outside the
// enumeration.
inline wxString FileFormatName(FileFormat format)
{
    switch (format)
    {
    case PDF:
        return wxS("PDF");
    case TIFF:
        return wxS("TIFF");
    case JPEG:
        return wxS("JPEG");
    case XPS:
        return wxS("XPS");
    case BMP:
        return wxS("BMP");
    case RAW:
        return wxS("RAW");
    case COMPACT_PDF:
        return wxS("COMPACT_PDF");
    case COMPACT_XPS:
        return wxS("COMPACT_XPS");
    }
    return wxString();
}

// What to fetch of a job: pageIndex 0 is the whole job as one file, n >= 1
// page n only.
struct ScanRetriveAttribute
{
    FileFormat fileFormat = PDF;
    std::int32_t pageIndex = 0;
    std::int32_t jobId = 0;
};

// A number together with the text shown for it.
template <typename T>
struct FormattedValue
{
    T value = 0;
    wxString text;
};

// One job of a mailbox. A default-made job (id 0, page count 0) stands for
// an id the mailbox does not list.
struct KVNScannedJob
{
    std::int32_t id = 0;
    wxString fileName;
    std::int32_t pageCount = 0;
    FormattedValue<std::uint64_t> size;      // bytes
    FormattedValue<std::int64_t> finishTime; // seconds since 1970 as the server reports them
};

// Declarations added by the mailbox and scan side follow below.

} // namespace KVNTypes

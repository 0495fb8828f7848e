#pragma once

// Display texts for times and sizes, and readers of numbers and time stamps.

#include "kvnservices/kvnservicesapi.h"

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>

namespace DataFormatter
{

enum DateFormatPolicy : std::int32_t
{
    DateFormatPlain = 0,
    // Use "Today" / "Yesterday" in place of the date where they apply.
    DateFormatTodayYesterday = 1,
};

// The short date (or Today/Yesterday), a space and the time of seconds -
// offset; empty for a non-positive moment.
KVNSERVICES_API wxString FormatDVWDate(std::int64_t seconds, long offset, DateFormatPolicy policy);
// "%.1f KB" below 1048576 bytes, else "%.1f MB".
KVNSERVICES_API wxString FormatSizeInMB(double bytes);
// The user's short date; empty when it cannot be formatted.
KVNSERVICES_API wxString FormatDate(const wxDateTime& date);
// seconds - offset in the locale's date and time form ("%c"), local time.
KVNSERVICES_API wxString FormatTime(std::int64_t seconds, long offset);
// The day component of the calendar difference between now - offset and the
// moment in the text ("<seconds since 1970>[:...]").
KVNSERVICES_API int GetElapsedDays(const wxString& timeText, long offset);
// A JDF time stamp ("2018-11-05T09:07:33+02:00" or "...Z") as local "%c" text.
KVNSERVICES_API bool GetLocalTimeFromJDFTime(const wxString& jdfTime, wxString& localTime);
// Reads a number written with a dot or with the locale's decimal separator.
KVNSERVICES_API bool ConvertStringToDouble(const wxString& text, double& value);

// The size in bytes a job listing gives for a job: its "FILESIZE" text when
// that reads as a decimal whole number of 32 bits, else the listing entry's
// own size field. -1 says that the size is not known.
KVNSERVICES_API std::int32_t ReadListedJobSize(const wxString& fileSize, std::int32_t entrySize);
// The bytes a whole download of a job listed with that size must reach: the
// size itself from 1 to INT32_MAX. Anything else (0, -1, another negative
// number, also as the 64-bit value it wraps to, or more than a listing can
// give) holds nothing to hold a download against: 0.
KVNSERVICES_API std::uint64_t ListedSizeToReach(std::uint64_t listedSize);
// Whether a "FILESIZE" text gives the job 2^31 bytes or more: a decimal
// whole number (digits only) above INT32_MAX, however many digits it has.
// Such a job is more than the server-access library's 32-bit offsets reach.
KVNSERVICES_API bool IsListedJobSizeBeyond32Bits(const wxString& fileSize);
// Whether the listed size is that of the job in format. The listing gives
// one size, that of the job in its first format, and names that format under
// two keys, "FILE_FORMAT" and "FILE_FORMAT:1" (null: the key is not listed).
// A format is the first when every key listed names it (letter case aside).
// Where the two keys name different formats, or neither is listed, the size
// is of no known format, and no download is held against it: false.
KVNSERVICES_API bool IsListedSizeFormat(const wxString& format, const wxString* fileFormat,
                                        const wxString* firstFileFormat);

} // namespace DataFormatter

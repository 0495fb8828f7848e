// Reading one entry of a job listing into the engine's record of the job.

#include "dirlink/service/jobattributes.h"

#include "dirlink/service/enginestate.h"
#include "kvnservices/dataformatter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// The leading decimal number of the text, when it is a page count a job can
// have; 0 otherwise.
int ReadPageCount(const char* text)
{
    if (!text)
        return 0;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || errno == ERANGE || value < 0 || value > kMaxJobPages)
        return 0;
    return static_cast<int>(value);
}

// Whether the bytes are valid UTF-8 (no surrogate, nothing past U+10FFFF,
// no longer form than needed).
bool IsValidUtf8(const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p)
    {
        const unsigned char c = *p;
        int more = 0;
        uint32_t min = 0;
        uint32_t value = 0;
        if (c < 0x80)
        {
            ++p;
            continue;
        }
        if (c >= 0xc2 && c <= 0xdf)
            more = 1, min = 0x80, value = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef)
            more = 2, min = 0x800, value = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4)
            more = 3, min = 0x10000, value = c & 0x07;
        else
            return false;
        ++p;
        for (int i = 0; i < more; ++i, ++p)
        {
            if ((*p & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (*p & 0x3f);
        }
        if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;
    }
    return true;
}

// A listed name as text: valid UTF-8 as it is; otherwise every byte that is
// not part of a valid sequence becomes U+FFFD, so that the job keeps a name
// and the name shows that it was changed.
wxString ListedText(const char* text)
{
    if (!text)
        return wxString();
    if (IsValidUtf8(text))
        return wxString::FromUTF8(text);
    wxString result;
    for (const char* p = text; *p;)
    {
        size_t length = 1;
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0xc2 && c <= 0xf4)
            length = c < 0xe0 ? 2 : (c < 0xf0 ? 3 : 4);
        const std::string piece(p, strnlen(p, length));
        if (piece.size() == length && IsValidUtf8(piece.c_str()))
        {
            result += wxString::FromUTF8(piece.data(), piece.size());
            p += length;
        }
        else
        {
            result += wxUniChar(0xfffd);
            ++p;
        }
    }
    return result;
}

// Reads the attributes into job; fileSize is the last FILESIZE listed.
void ReadAttributes(const VelkoraAttributes& attributes, KnownJob& job, wxString& fileSize)
{
    wxString name;
    wxString utf8Name;
    std::vector<wxString> formats;
    int pages = 0;
    bool jpeg = false;
    fileSize.clear();
    job.firstFormat.reset();
    job.firstNumberedFormat.reset();
    for (int32_t i = 0; i < attributes.count; ++i)
    {
        const char* key = attributes.names ? attributes.names[i] : nullptr;
        const char* value = attributes.values ? attributes.values[i] : nullptr;
        if (!key)
            continue;
        const wxString text = value ? wxString::FromUTF8(value) : wxString();
        if (std::strcmp(key, "FILENAME") == 0)
            name = ListedText(value);
        else if (std::strcmp(key, "UTF8_FILENAME") == 0)
            utf8Name = ListedText(value);
        else if (std::strcmp(key, "FILE_FORMAT") == 0)
            job.firstFormat = text;
        else if (std::strstr(key, "FILE_FORMAT:") != nullptr)
        {
            formats.push_back(text);
            if (std::strcmp(key, "FILE_FORMAT:1") == 0)
                job.firstNumberedFormat = text;
        }
        else if (std::strcmp(key, "N_FILE_FORMAT") == 0)
            continue; // the formats are taken from their own entries
        else if (std::strcmp(key, "N_PAGES") == 0)
            pages = ReadPageCount(value);
        else if (std::strcmp(key, "FILESIZE") == 0)
            fileSize = text;
        else if (std::strcmp(key, "IS_JPEG") == 0)
        {
            wxString mark = text;
            mark.Trim(true).Trim(false);
            if (mark.CmpNoCase("YES") == 0)
                jpeg = true;
        }
    }
    job.fileName = !utf8Name.empty() ? utf8Name : name;
    job.listedName = job.fileName;
    if (jpeg)
        job.fileFormat = "JPEG";
    else if (std::find(formats.begin(), formats.end(), wxString("PDF")) != formats.end())
        job.fileFormat = "PDF";
    else if (!formats.empty())
        job.fileFormat = formats.front();
    job.pageCount = pages;
}

// Whether the listed size is that of the job in the format fetched.
bool IsListedSizeFormat(const KnownJob& job)
{
    const auto listed = [](const std::optional<wxString>& format) { return format ? &*format : nullptr; };
    return DataFormatter::IsListedSizeFormat(job.fileFormat, listed(job.firstFormat),
                                             listed(job.firstNumberedFormat));
}

// The listed size as the data source reads it too: a size that is not from 1
// to INT32_MAX holds nothing to be checked against.
void SetListedSize(KnownJob& job, const wxString& fileSize, int32_t entrySize)
{
    const int32_t size = DataFormatter::ReadListedJobSize(fileSize, entrySize);
    job.listedSize = DataFormatter::ListedSizeToReach(static_cast<uint64_t>(size));
    job.beyondReach = DataFormatter::IsListedJobSizeBeyond32Bits(fileSize) && IsListedSizeFormat(job);
}

} // namespace

void ParseJobAttributes(const VelkoraAttributes& attributes, KnownJob& job)
{
    wxString fileSize;
    ReadAttributes(attributes, job, fileSize);
    SetListedSize(job, fileSize, -1); // no entry, no size field
}

void ParseJobEntry(const VelkoraJobEntry& entry, KnownJob& job)
{
    wxString fileSize;
    ReadAttributes(entry.attributes, job, fileSize);
    SetListedSize(job, fileSize, entry.size);
}

uint64_t ExpectedJobBytes(const KnownJob& job)
{
    return IsListedSizeFormat(job) ? job.listedSize : 0;
}

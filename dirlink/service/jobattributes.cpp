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
            name = text;
        else if (std::strcmp(key, "UTF8_FILENAME") == 0)
            utf8Name = text;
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

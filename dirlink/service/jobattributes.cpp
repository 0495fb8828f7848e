// Reading one entry of a job listing into the engine's record of the job.

#include "dirlink/service/jobattributes.h"

#include "dirlink/service/enginestate.h"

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

// A size in bytes as a listing gives it: a decimal whole number. False when
// the text is none; a negative number (-1: unknown) gives 0.
bool ReadSize(const char* text, uint64_t& size)
{
    if (!text || !*text)
        return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    size = value > 0 ? static_cast<uint64_t>(value) : 0;
    return true;
}

// Reads the attributes into job; sized tells whether they gave a size.
void ReadAttributes(const VelkoraAttributes& attributes, KnownJob& job, bool& sized)
{
    wxString name;
    wxString utf8Name;
    std::vector<wxString> formats;
    int pages = 0;
    bool jpeg = false;
    sized = false;
    uint64_t size = 0;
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
        else if (std::strstr(key, "FILE_FORMAT:") != nullptr)
            formats.push_back(text);
        else if (std::strcmp(key, "N_FILE_FORMAT") == 0)
            continue; // the formats are taken from their own entries
        else if (std::strcmp(key, "N_PAGES") == 0)
            pages = ReadPageCount(value);
        else if (std::strcmp(key, "FILESIZE") == 0)
            sized = ReadSize(value, size) || sized;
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
    job.listedSize = sized ? size : 0;
    job.sizeFormat = formats.empty() ? wxString() : formats.front();
}

} // namespace

void ParseJobAttributes(const VelkoraAttributes& attributes, KnownJob& job)
{
    bool sized = false;
    ReadAttributes(attributes, job, sized);
}

void ParseJobEntry(const VelkoraJobEntry& entry, KnownJob& job)
{
    bool sized = false;
    ReadAttributes(entry.attributes, job, sized);
    if (!sized)
        job.listedSize = entry.size > 0 ? static_cast<uint64_t>(entry.size) : 0;
}

uint64_t ExpectedJobBytes(const KnownJob& job)
{
    return !job.sizeFormat.empty() && job.fileFormat == job.sizeFormat ? job.listedSize : 0;
}

// One entry of a job listing as a server sends it: name and value texts,
// read into the engine's record of a job. The input is split at zero bytes
// into names and values in turn; a name or value that is a single 0x01 byte
// stands for a missing (null) text.
#include "dirlink/service/enginestate.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/jobattributes.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < size; ++i)
    {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back().push_back(static_cast<char>(data[i]));
    }
    std::vector<char*> names;
    std::vector<char*> values;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2)
    {
        names.push_back(parts[i] == "\x01" ? nullptr : parts[i].data());
        values.push_back(parts[i + 1] == "\x01" ? nullptr : parts[i + 1].data());
    }
    VelkoraAttributes attributes{names.data(), values.data(), static_cast<std::int32_t>(names.size())};

    KnownJob job;
    ParseJobAttributes(attributes, job);
    // Loops over a job's pages are bounded by what a job can have.
    if (job.pageCount < 0 || job.pageCount > kMaxJobPages)
        std::abort();
    (void)job.fileName.length();
    (void)job.fileFormat.length();
    return 0;
}

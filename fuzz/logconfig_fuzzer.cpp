// The reader of logconfig.json. The set-up that calls it runs once per
// process, so the reader is taken from the set-up's source and called on
// every input directly.
#include "kvnservices/logsetup.cpp"

#include "fuzz/fileinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = fuzzfiles::WorkFolder() + "logconfig.json";
    fuzzfiles::WriteBytes(path, data, size);
    kvn::logging::LogConfig config;
    if (kvn::logging::ReadLogConfig(fuzzfiles::ToWx(path), config))
    {
        // What the set-up does with the values, short of installing outputs.
        kvn::logging::ParseSeverityLevel(config.level);
        kvn::logging::IsUsableFileName(config.logFileName);
        wxString::FromUTF8(config.logFileName.c_str());
    }
    return 0;
}

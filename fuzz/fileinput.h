#pragma once

// Shared by the file-reader fuzzers: every process works in a temporary
// folder of its own, which is also its SYSTEMDRIVE (so the configuration
// directory is private) and holds its machine registry file.

#include "tests/support/privatefolder.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzfiles
{

// The process's folder, with a trailing '/'; made on the first call, before
// the code under test makes its own statics, and removed when the process
// exits, after they are gone (the log outputs write into it until then).
inline const std::string& WorkFolder()
{
    static const std::string folder = []
    {
        const std::string made = kvntest::MakeFolderRemovedAtExit("kvnfuzz");
        if (made.empty())
            std::abort();
        kvntest::UseConfigFolder(made);
        return made + "/";
    }();
    return folder;
}

// Removes the files that readers kept aside as unreadable ("<name>.unreadable-..."),
// so that a long run does not pile them up.
inline void RemoveKeptAside(const std::string& folder)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().find(".unreadable-") != std::string::npos)
            std::filesystem::remove(entry.path(), ec);
}

// Replaces the file at path with exactly the given bytes.
inline void WriteBytes(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
}

inline wxString ToWx(const std::string& path)
{
    return wxString::FromUTF8(path.c_str());
}

} // namespace fuzzfiles

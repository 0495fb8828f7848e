#pragma once

// A folder of the process's own under /tmp for the suite's settings, used by
// the benchmarks and the fuzzers, so that a run neither reads nor changes the
// user's settings and leaves nothing behind.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvntest
{

namespace detail
{

inline std::string& MadeFolder()
{
    static std::string folder;
    return folder;
}

inline void RemoveMadeFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(MadeFolder(), ignored);
}

} // namespace detail

// Points the suite's settings and registry file at folder.
inline void UseConfigFolder(const std::string& folder)
{
    setenv("SYSTEMDRIVE", folder.c_str(), 1);
    setenv("KVN_REGISTRY_FILE", (folder + "/registry").c_str(), 1);
}

// Makes /tmp/<prefix>-XXXXXX, removed when the process exits. Call it before
// the code that writes settings makes its statics: the removal then runs
// after they have written their files on the way out. Empty, with the reason
// on stderr, when the folder cannot be made.
inline std::string MakeFolderRemovedAtExit(const std::string& prefix)
{
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(pattern.data()))
    {
        std::perror("mkdtemp");
        return std::string();
    }
    if (detail::MadeFolder().empty())
    {
        detail::MadeFolder() = pattern;
        std::atexit(detail::RemoveMadeFolder);
    }
    return pattern;
}

} // namespace kvntest

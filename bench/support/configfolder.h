// A private configuration folder for one benchmark run, so that a run
// neither reads nor changes the user's own settings.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace kvnbench
{

// Points the suite's settings and registry file at folder.
inline void UseConfigFolder(const std::string& folder)
{
    setenv("SYSTEMDRIVE", folder.c_str(), 1);
    setenv("KVN_REGISTRY_FILE", (folder + "/registry").c_str(), 1);
}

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

// Uses the folder given, or makes a fresh one named /tmp/<prefix>-XXXXXX, for
// the suite's settings and as the home folder. Empty, with the reason on
// stderr, when none can be made. A folder made here goes when the process
// exits; its handler is registered before the settings' owners are made, so
// it runs after they have written their files on the way out.
inline std::string MakeConfigFolder(const std::string& prefix, const char* given = nullptr)
{
    std::string folder;
    if (given)
    {
        folder = given;
    }
    else
    {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
        {
            std::perror("mkdtemp");
            return std::string();
        }
        folder = pattern;
        if (detail::MadeFolder().empty())
        {
            detail::MadeFolder() = folder;
            std::atexit(detail::RemoveMadeFolder);
        }
    }
    UseConfigFolder(folder);
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/.config").c_str(), 1);
    return folder;
}

} // namespace kvnbench

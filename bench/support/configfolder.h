// A private configuration folder for one benchmark run, so that a run
// neither reads nor changes the user's own settings.
#pragma once

#include "tests/support/privatefolder.h"

#include <cstdlib>
#include <string>

namespace kvnbench
{

using kvntest::UseConfigFolder;

// Uses the folder given, or makes a fresh one named /tmp/<prefix>-XXXXXX,
// removed when the process exits, for the suite's settings and as the home
// folder. Empty, with the reason on stderr, when none can be made.
inline std::string MakeConfigFolder(const std::string& prefix, const char* given = nullptr)
{
    const std::string folder = given ? std::string(given) : kvntest::MakeFolderRemovedAtExit(prefix);
    if (folder.empty())
        return folder;
    UseConfigFolder(folder);
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/.config").c_str(), 1);
    return folder;
}

} // namespace kvnbench

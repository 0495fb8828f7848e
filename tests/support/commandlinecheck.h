#pragma once

// The answers of a program to its command line: --help and -h, and the
// mistakes it refuses. Every program of the suite prints its usage on stdout
// with exit code 0, refuses a bad command line with exit code 2 and a word
// on stderr, and does neither with a display nor with any other effect.

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

namespace kvntest
{

struct CommandLineCase
{
    const char* args; // words for the shell
    int status;
    const char* out; // a text stdout holds
    const char* err; // a text stderr holds
};

// The entries below a folder, those of its sub-folders included.
inline std::vector<std::string> EntriesBelow(const std::string& folder)
{
    std::vector<std::string> entries;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (dirent* entry = ::readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            entries.push_back(name);
            for (const std::string& inner : EntriesBelow(folder + "/" + name))
                entries.push_back(name + "/" + inner);
        }
        ::closedir(dir);
    }
    return entries;
}

// Runs program with each case's arguments, without a display and with a
// configuration directory and home of its own, and checks its answer and
// that it left that configuration and home empty.
inline void ExpectCommandLineAnswers(const std::string& program, const std::vector<CommandLineCase>& cases)
{
    for (const CommandLineCase& c : cases)
    {
        SCOPED_TRACE(c.args);
        const std::string root = MakeTempDir("quiet");
        const CommandResult run = RunCommand("env -u DISPLAY -u WAYLAND_DISPLAY SYSTEMDRIVE='" + root +
                                             "' HOME='" + root + "' '" + program + "' " + c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        if (c.status != 0)
        {
            EXPECT_TRUE(run.out.empty()) << run.out;
        }
        const std::vector<std::string> written = EntriesBelow(root);
        EXPECT_TRUE(written.empty()) << written.front();
    }
}

} // namespace kvntest

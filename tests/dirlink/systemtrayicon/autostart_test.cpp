// The autostart entry that makes the tray program start at login: written
// for the user, naming the program by its absolute path, quoted so that any
// path survives the desktop's reading of it.

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace
{

// Runs the real install script through the shell and judges the desktop entry it leaves behind.
// RunScript points XDG_CONFIG_HOME at a temporary folder, so the entry lands there and not among
// the user's own settings. The entry is then read back: ExecValue cuts out the Exec line and
// ExecProgram undoes its two layers of escaping, which must give the very path the script was
// handed.
const std::string kScript = std::string(KVN_SOURCE_DIR) + "/scripts/install-trayicon-autostart.sh";

int RunScript(const std::string& configHome, const std::string& args)
{
    // The arguments go to the shell as they are, so a caller with an odd path has to quote it
    // first.
    const std::string command =
        "XDG_CONFIG_HOME='" + configHome + "' '" + kScript + "' " + args + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // A shell ended by a signal gives -1, which counts as a failure like an exit status other than
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The program an Exec value names, read the way the desktop reads it: the
// string escapes first, then the quoting.
std::string ExecProgram(const std::string& value)
{
    std::string unescaped;
    for (size_t i = 0; i < value.size(); ++i)
    {
        // Halves pairs of backslashes only. One backslash in the path stands as four in the entry:
        // this pass leaves two, the next one leaves one.
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\')
            ++i;
        unescaped += value[i];
    }
    // A value without quotes gives an empty string, which equals no program path.
    if (unescaped.size() < 2 || unescaped.front() != '"' || unescaped.back() != '"')
        return std::string();
    std::string program;
    for (size_t i = 1; i + 1 < unescaped.size(); ++i)
    {
        // The bound keeps a backslash just before the closing quote from swallowing that quote.
        if (unescaped[i] == '\\' && i + 2 < unescaped.size())
            ++i;
        program += unescaped[i];
    }
    return program;
}

std::string ExecValue(const std::string& entry)
{
    const size_t start = entry.find("\nExec=");
    if (start == std::string::npos)
        return std::string();
    const size_t end = entry.find('\n', start + 1);
    // 6 is the length of the newline plus "Exec=".
    return entry.substr(start + 6, end - start - 6);
}

TEST(Autostart, TheEntryStartsTheProgramByItsAbsolutePathWithoutArguments)
{
    const std::string folder = kvntest::MakeTempDir("odd $dir \"quoted\" back\\slash `tick`");
    const std::string program = folder + "/KVNSysTrayIcon";
    kvntest::WriteFile(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    const std::string configHome = kvntest::MakeTempDir("config");
    const std::string entryPath = configHome + "/autostart/kavenna-trayicon.desktop";

    ASSERT_EQ(RunScript(
                  configHome, "--program '" +
                                  [&]
                                  {
                                      std::string quoted;
                                      // A single quote cannot stand inside single quotes: it
                                      // closes them, adds an escaped quote and opens them again.
                                      for (char c : program)
                                          quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
                                      return quoted;
                                  }() +
                                  "'"),
              0);
    const std::string entry = kvntest::ReadFile(entryPath);
    EXPECT_EQ(entry.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(entry.find("\nType=Application\n"), std::string::npos);
    EXPECT_EQ(ExecProgram(ExecValue(entry)), program) << ExecValue(entry);

    EXPECT_EQ(RunScript(configHome, "--remove"), 0);
    EXPECT_FALSE(kvntest::FileExists(entryPath));
}

TEST(Autostart, RefusesARelativeOrMissingProgram)
{
    const std::string configHome = kvntest::MakeTempDir("config");
    EXPECT_NE(RunScript(configHome, "--program bin/KVNSysTrayIcon"), 0);
    EXPECT_NE(RunScript(configHome, "--program /nonexistent/KVNSysTrayIcon"), 0);
    EXPECT_FALSE(kvntest::FileExists(configHome + "/autostart/kavenna-trayicon.desktop"));
}

} // namespace

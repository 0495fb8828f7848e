// Where the data folder that holds the configuration folder lies.

#include "platform/programdata.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct DriveCase
{
    const char* drive; // null: not set
    const char* folder;
};

// Readable test names.
void PrintTo(const DriveCase& c, std::ostream* os)
{
    *os << (c.drive ? c.drive : "unset");
}

class ProgramDataTest : public testing::TestWithParam<DriveCase>
{
};

TEST_P(ProgramDataTest, FollowsSystemDrive)
{
    const std::string saved = std::getenv("SYSTEMDRIVE") ? std::getenv("SYSTEMDRIVE") : "";
    if (GetParam().drive)
        setenv("SYSTEMDRIVE", GetParam().drive, 1);
    else
        unsetenv("SYSTEMDRIVE");
    const wxString folder = kvnplatform::ProgramDataFolder();
    setenv("SYSTEMDRIVE", saved.c_str(), 1);
    EXPECT_EQ(wxString::FromUTF8(GetParam().folder), folder);
}

INSTANTIATE_TEST_SUITE_P(Drives, ProgramDataTest,
                         testing::Values(DriveCase{"/tmp/d", "/tmp/d/ProgramData/"},
                                         DriveCase{"/tmp/d/", "/tmp/d/ProgramData/"},
                                         DriveCase{"/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9/ProgramData/"}));

// Without SYSTEMDRIVE: root keeps the machine-wide folder; a user who may not
// write there gets a data folder of their own. Each case runs in a child
// process, as the user "nobody" when the test runs as root.
struct UserCase
{
    const char* what;
    bool asRoot;
    const char* dataHome; // XDG_DATA_HOME, null: unset
    const char* home;
    const char* folder;
};

std::string FolderInChild(const UserCase& c)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pipeFds[0]);
        if (!c.asRoot && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        unsetenv("SYSTEMDRIVE");
        if (c.dataHome)
            setenv("XDG_DATA_HOME", c.dataHome, 1);
        else
            unsetenv("XDG_DATA_HOME");
        setenv("HOME", c.home, 1);
        const std::string folder = kvnplatform::ProgramDataFolder().utf8_string();
        const bool written =
            ::write(pipeFds[1], folder.data(), folder.size()) == static_cast<ssize_t>(folder.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(pipeFds[1]);
    std::string folder;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        folder.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? folder : "child failed";
}

TEST(ProgramDataUserTest, RootKeepsTheMachineFolderAUserGetsTheirOwn)
{
    const UserCase cases[] = {
        {"root", true, "/x/data", "/x/home", "/var/lib/"},
        {"user with XDG_DATA_HOME", false, "/x/data", "/x/home", "/x/data/"},
        {"user with XDG_DATA_HOME/", false, "/x/data/", "/x/home", "/x/data/"},
        {"user without XDG_DATA_HOME", false, nullptr, "/x/home", "/x/home/.local/share/"},
        {"user with a relative XDG_DATA_HOME", false, "data", "/x/home/", "/x/home/.local/share/"},
    };
    for (const UserCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.asRoot && ::geteuid() != 0)
            continue; // only root can show root's folder
        EXPECT_EQ(FolderInChild(c), c.folder);
    }
}

} // namespace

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
    const char* drive = nullptr; // SYSTEMDRIVE, null: unset
};

struct ChildAnswer
{
    int status = -1; // exit status, -1: did not exit
    std::string folder;
    std::string err;
};

std::string ReadAll(int fd)
{
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

ChildAnswer FolderInChild(const UserCase& c)
{
    ChildAnswer answer;
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        return answer;
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(out[0]);
        ::close(err[0]);
        ::dup2(err[1], 2);
        if (!c.asRoot && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        if (c.drive)
            setenv("SYSTEMDRIVE", c.drive, 1);
        else
            unsetenv("SYSTEMDRIVE");
        if (c.dataHome)
            setenv("XDG_DATA_HOME", c.dataHome, 1);
        else
            unsetenv("XDG_DATA_HOME");
        setenv("HOME", c.home, 1);
        const std::string folder = kvnplatform::ProgramDataFolder().utf8_string();
        const bool written =
            ::write(out[1], folder.data(), folder.size()) == static_cast<ssize_t>(folder.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(out[1]);
    ::close(err[1]);
    answer.folder = ReadAll(out[0]);
    answer.err = ReadAll(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    answer.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return answer;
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
        const ChildAnswer answer = FolderInChild(c);
        EXPECT_EQ(answer.status, 0) << answer.err;
        EXPECT_EQ(answer.folder, c.folder);
    }
}

// A variable whose bytes are not UTF-8 text names no folder the suite could
// use as given: the process ends naming it, and never goes on with another
// folder (the file system's root). The variables that are not consulted do
// not matter.
TEST(ProgramDataUserTest, AVariableThatIsNotUtf8EndsTheProcessNamingIt)
{
    struct Refused
    {
        UserCase user;
        const char* variable; // named in the message; null: not refused
    };
    const Refused cases[] = {
        {{"SYSTEMDRIVE", true, "/x/data", "/x/home", nullptr, "/tmp/d\xFF"}, "SYSTEMDRIVE"},
        {{"SYSTEMDRIVE, overlong", true, "/x/data", "/x/home", nullptr, "/tmp/\xC0\xAF"}, "SYSTEMDRIVE"},
        {{"SYSTEMDRIVE, cut short", false, nullptr, "/x/home", nullptr, "/tmp/caf\xC3"}, "SYSTEMDRIVE"},
        {{"XDG_DATA_HOME", false, "/x/d\xFF", "/x/home", nullptr}, "XDG_DATA_HOME"},
        {{"HOME", false, nullptr, "/x/h\xE9", nullptr}, "HOME"},
        {{"XDG_DATA_HOME, with SYSTEMDRIVE set", false, "/x/d\xFF", "/x/home", "/tmp/d/ProgramData/",
          "/tmp/d"},
         nullptr},
        {{"HOME, with XDG_DATA_HOME set", false, "/x/data", "/x/h\xE9", "/x/data/"}, nullptr},
    };
    for (const Refused& c : cases)
    {
        SCOPED_TRACE(c.user.what);
        const ChildAnswer answer = FolderInChild(c.user);
        if (!c.variable)
        {
            EXPECT_EQ(answer.status, 0) << answer.err;
            EXPECT_EQ(answer.folder, c.user.folder);
            continue;
        }
        EXPECT_EQ(answer.status, 1);
        EXPECT_EQ(answer.folder, "") << "no folder at all";
        EXPECT_NE(answer.err.find(std::string(c.variable) + " is not UTF-8 text"), std::string::npos)
            << answer.err;
    }
}

} // namespace

// Where the machine-wide data folder lies.

#include "platform/programdata.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>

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
                                         DriveCase{"/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9/ProgramData/"},
                                         DriveCase{"", "/var/lib/"}, DriveCase{nullptr, "/var/lib/"}));

} // namespace

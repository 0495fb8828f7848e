// The optional automation library, loaded by its exact name.

#include "tests/kvnservices/proberunner.h"

#include <gtest/gtest.h>

namespace
{

// The probe runs as a child process because the dynamic loader reads LD_LIBRARY_PATH when a
// program starts; the two identical output lines show that a repeated call answers as the first
// did, found or not.
TEST(AutomationTest, AbsentLibraryGivesNullOnEveryCall)
{
    const kvntest::ProbeResult result = kvntest::RunProbe({"automation"}, {{"LD_LIBRARY_PATH", ""}});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("automation absent\nautomation absent\n", result.output);
}

TEST(AutomationTest, LibraryFoundUnderItsNameAnswers)
{
    const kvntest::ProbeResult result =
        kvntest::RunProbe({"automation"}, {{"LD_LIBRARY_PATH", KVN_FAKE_AUTOMATION_DIR}});
    EXPECT_EQ(0, result.exitCode);
    EXPECT_EQ("automation present\nautomation present\n", result.output);
}

} // namespace

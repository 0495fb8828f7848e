/*
 * Checks how a target reaches the desktop opener, through two process-wide hooks that stand in for
 * it: an observer function and the log file KVN_DESKTOP_OPEN_LOG names. Each test installs one
 * hook, calls OpenWithDesktop, then checks the result and what the hook recorded. The fixture
 * removes both hooks afterwards, so that nothing leaks into the next test.
 */
#include "platform/desktopopen.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace
{

class DesktopOpenTest : public testing::Test
{
protected:
    void TearDown() override
    {
        // The observers capture locals by reference, so one left in place would outlive them.
        kvnplatform::SetDesktopOpenObserver({});
        unsetenv("KVN_DESKTOP_OPEN_LOG");
    }
};

TEST_F(DesktopOpenTest, ObserverSeesTargetsVerbatimAndGivesTheResult)
{
    std::vector<wxString> seen;
    kvnplatform::SetDesktopOpenObserver(
        [&](const wxString& target)
        {
            seen.push_back(target);
            return target.StartsWith("/");
        });
    // Shell metacharacters are plain text in an argument vector.
    const wxString folder = "/tmp/a folder; rm -rf ~ $(id) `x` 'q'";
    EXPECT_TRUE(kvnplatform::OpenWithDesktop(folder));
    EXPECT_FALSE(kvnplatform::OpenWithDesktop("https://127.0.0.1/help"));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], folder);
}

TEST_F(DesktopOpenTest, RefusesTargetsTheOpenerWouldMisread)
{
    bool called = false;
    // The observer would return true, so the expected false can only come from a refusal before
    // it.
    kvnplatform::SetDesktopOpenObserver([&](const wxString&) { return called = true; });
    for (const char* target : {"", "-h", "--help"})
    {
        EXPECT_FALSE(kvnplatform::OpenWithDesktop(target)) << target;
    }
    EXPECT_FALSE(called);
}

TEST_F(DesktopOpenTest, LogFileRecordsRequestsOfChildProcesses)
{
    const std::string log = kvntest::MakeTempDir("desktopopen") + "/opened.txt";
    setenv("KVN_DESKTOP_OPEN_LOG", log.c_str(), 1);
    EXPECT_TRUE(kvnplatform::OpenWithDesktop("/srv/scans"));
    EXPECT_TRUE(kvnplatform::OpenWithDesktop(wxString::FromUTF8("/srv/\xc3\xa9t\xc3\xa9")));
    EXPECT_EQ(kvntest::ReadFile(log), "/srv/scans\n/srv/\xc3\xa9t\xc3\xa9\n");

    setenv("KVN_DESKTOP_OPEN_LOG", "/nonexistent-folder/opened.txt", 1);
    EXPECT_FALSE(kvnplatform::OpenWithDesktop("/srv/scans"));
}

} // namespace

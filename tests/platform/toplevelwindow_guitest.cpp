// Top-level windows of another process on the display: found by process and
// exact title, brought to the front, asked to close.

#include "platform/processlist.h"
#include "platform/textconv.h"
#include "platform/toplevelwindow.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"
#include "tests/support/xwindows.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves declaring this to the program. Handing it to posix_spawn gives the child the test's
// own environment, DISPLAY included.
extern char** environ;

using namespace kvnplatform;

namespace
{

// The stand-in main application under a name of its own: tests of the tray
// program, which look for the main application by name, may run meanwhile.
std::string ProgramCopy()
{
    // Made at the first call only; later calls get the same path, so the children of this test
    // process share one copy.
    static const std::string path = []
    {
        const std::string copy = kvntest::MakeTempDir("programs") + "/WindowProbeApp";
        kvntest::WriteFile(copy, kvntest::ReadFile(KVN_MAINAPP_PROGRAM));
        ::chmod(copy.c_str(), 0755);
        return copy;
    }();
    return path;
}

// The stand-in main application as a child of the test.
class MainAppProcess
{
public:
    // Runs the copy with the given options, then --report and a file in a folder of its own. A
    // failed spawn leaves m_pid at -1, which HasEnded and the destructor take as no process.
    explicit MainAppProcess(std::vector<std::string> options)
    {
        m_report = kvntest::MakeTempDir("mainapp") + "/report";
        options.insert(options.begin(), ProgramCopy());
        options.push_back("--report");
        options.push_back(m_report);
        std::vector<char*> argv;
        // The pointers lead into the strings of options, so they are taken after the last word is
        // added: a growing vector would move the strings.
        for (std::string& word : options)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    ~MainAppProcess()
    {
        // kill with -1 would signal every process it may reach, hence the check. Waiting after the
        // kill leaves no zombie.
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t Pid() const { return m_pid; }
    std::string Report() const { return kvntest::ReadFile(m_report); }
    bool HasEnded()
    {
        // WNOHANG gives 0 while the child runs. Once it is reaped its pid may go to another
        // process, so it is forgotten and the destructor signals nobody.
        if (m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            m_pid = -1;
        return m_pid <= 0;
    }

private:
    pid_t m_pid = -1;
    std::string m_report;
};

// Gives 0 when no such window turns up before the deadline; the lambda stores each lookup, so the
// last one is the answer.
TopLevelWindowId WaitForWindow(pid_t pid, const wxString& title)
{
    TopLevelWindowId window = 0;
    kvntest::WaitFor([&] { return (window = FindTopLevelWindow(pid, title)) != 0; }, 15000);
    return window;
}

TEST(TopLevelWindow, FoundByProcessAndExactTitleOnly)
{
    ASSERT_TRUE(HaveWindowDisplay());
    MainAppProcess login({"--title", "Login"});
    MainAppProcess other({"--title", "Login Help"});
    const TopLevelWindowId window = WaitForWindow(login.Pid(), wxS("Login"));
    ASSERT_NE(window, 0u);
    // Both windows must be up before the checks below, or a 0 there could just mean not open yet.
    ASSERT_NE(WaitForWindow(other.Pid(), wxS("Login Help")), 0u);

    EXPECT_EQ(WindowTitle(window), wxS("Login"));
    EXPECT_EQ(FindTopLevelWindow(login.Pid(), wxS("login")), 0u) << "titles compare exactly";
    EXPECT_EQ(FindTopLevelWindow(login.Pid(), wxS("Login Help")), 0u) << "another process's window";
    EXPECT_EQ(FindTopLevelWindow(other.Pid(), wxS("Login")), 0u);
    const std::vector<TopLevelWindowId> windows = TopLevelWindowsOf(login.Pid());
    EXPECT_NE(std::find(windows.begin(), windows.end(), window), windows.end());
}

TEST(TopLevelWindow, BringToFrontRaisesTheWindowAboveOthers)
{
    MainAppProcess app({"--title", "Kavenna"});
    const TopLevelWindowId window = WaitForWindow(app.Pid(), wxS("Kavenna"));
    ASSERT_NE(window, 0u);
    MainAppProcess cover({"--title", "Cover"});
    const TopLevelWindowId above = WaitForWindow(cover.Pid(), wxS("Cover"));
    ASSERT_NE(above, 0u);
    ASSERT_TRUE(kvntest::WaitFor([&] { return IsWindowViewable(above); }));
    // The cover has to start out on top, or the raise would prove nothing.
    ASSERT_LT(kvntest::StackingPosition(window), kvntest::StackingPosition(above));

    ASSERT_TRUE(BringWindowToFront(window));
    EXPECT_TRUE(kvntest::WaitFor(
        [&] { return kvntest::StackingPosition(window) > kvntest::StackingPosition(above); }));
    EXPECT_TRUE(IsWindowViewable(window));
    EXPECT_FALSE(BringWindowToFront(0));
}

TEST(TopLevelWindow, RequestCloseClosesTheWindowLikeAWindowManager)
{
    MainAppProcess app({"--title", "Search"});
    const TopLevelWindowId window = WaitForWindow(app.Pid(), wxS("Search"));
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(RequestWindowClose(window));
    EXPECT_TRUE(kvntest::WaitFor([&] { return app.HasEnded(); }, 15000));
    // A crash would also count as ended; the report shows that the application saw its window
    // close.
    EXPECT_NE(app.Report().find("closed window"), std::string::npos) << app.Report();
}

} // namespace

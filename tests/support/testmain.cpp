// Shared main() of the test programs.
//
// wxWidgets would show a dialog for a failed assertion or a logged error; in a
// test both become failures of the running test instead.

#include "tests/support/testenv.h"
#if defined(KVN_TEST_GUI)
#include "tests/support/guitest.h"

#include <wx/evtloop.h>
#include <wx/image.h>
#endif

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#if defined(KVN_TEST_GUI)
#include <gtk/gtk.h>
#endif

namespace
{

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "wx assertion failed in " << func.utf8_str().data() << ": " << cond.utf8_str().data() << " "
        << msg.utf8_str().data();
}

// Errors logged through wxLog fail the test; lower levels go to stderr.
class FailOnErrorLog : public wxLog
{
protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override
    {
        if (level <= wxLOG_Error && !std::getenv("KVN_TEST_ALLOW_WX_ERRORS"))
            ADD_FAILURE() << "wx logged an error: " << msg.utf8_str().data();
        else
            fprintf(stderr, "[wx] %s\n", msg.utf8_str().data());
    }
};

void PrepareEnvironment()
{
    const std::string& root = kvntest::TestRoot();
    // Every test process has its own configuration directory and settings.
    setenv("SYSTEMDRIVE", root.c_str(), 1);
    setenv("KVN_REGISTRY_FILE", (root + "/registry").c_str(), 1);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/.config").c_str(), 1);
    // The system's temporary folder too (the folder engine stages its
    // downloads there): nothing a test runs writes outside its own folder.
    const std::string temp = root + "/tmp";
    std::filesystem::create_directories(temp);
    setenv("TMPDIR", temp.c_str(), 1);
    // Host names are looked up in a hosts file of the test's own, never by a
    // name server: what the tests look up stays on the machine.
    const std::string hosts = root + "/hosts";
    kvntest::WriteFile(hosts, "127.0.0.1 localhost\n");
    setenv("KVN_HOSTS_FILE", hosts.c_str(), 1);
    // Without a session bus GTK waits for the accessibility bus at start-up.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
}

#if defined(KVN_TEST_GUI)
// Under a full parallel run the virtual display now and then refuses a new
// connection (its queue of pending connections is short), and the toolkit's
// start-up then fails before the first test. The toolkit is started here,
// trying again for a bounded time; the toolkit's own start-up then finds it
// started. The pause between tries is the condition's poll.
bool StartToolkit(int& argc, char** argv)
{
    // The toolkit's locale stays as wx sets it up, as in the programs.
    gtk_disable_setlocale();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int attempt = 1;; ++attempt)
    {
        if (gtk_init_check(&argc, &argv))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        const char* name = std::getenv("DISPLAY");
        fprintf(stderr, "display %s refused connection %d; trying again\n", name ? name : "(unset)", attempt);
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * std::min(attempt, 10)));
    }
}
#endif

} // namespace

int main(int argc, char** argv)
{
    PrepareEnvironment();
    testing::InitGoogleTest(&argc, argv);

#if defined(KVN_TEST_GUI)
    // Whatever stops the start-up below is told on stderr.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxApp::SetInstance(new wxApp);
    if (!StartToolkit(argc, argv) || !wxEntryStart(argc, argv))
    {
        const char* name = std::getenv("DISPLAY");
        fprintf(stderr, "cannot initialise wxWidgets (display %s)\n", name ? name : "(unset)");
        return 2;
    }
    wxTheApp->CallOnInit();
#else
    wxInitializer init;
    if (!init.IsOk())
    {
        fprintf(stderr, "cannot initialise wxWidgets\n");
        return 2;
    }
#endif
    wxSetAssertHandler(FailOnAssert);
    delete wxLog::SetActiveTarget(new FailOnErrorLog);

#if defined(KVN_TEST_GUI)
    // One event loop stays active for the whole run, so that tests can
    // process events while they wait (see guitest.h), and every modal dialog
    // goes to the tests' expectations instead of blocking.
    wxInitAllImageHandlers();
    kvntest::InstallModalHook();
    int rc = 0;
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);
        rc = RUN_ALL_TESTS();
    }
#else
    const int rc = RUN_ALL_TESTS();
#endif

#if defined(KVN_TEST_GUI)
    wxEntryCleanup();
#endif
    if (!std::getenv("KVN_TEST_KEEP_TMP"))
    {
        std::error_code ec;
        std::filesystem::remove_all(kvntest::TestRoot(), ec);
    }
    return rc;
}

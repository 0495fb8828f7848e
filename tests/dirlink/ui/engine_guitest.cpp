// The mapping dialog against the folder engine in its service host and the
// simulated server: what a user maps arrives in the folder.

#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "dirlink/ui/dirlinkuiexports.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>

#include <csignal>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program. It is passed to posix_spawn so that the
// service inherits the test's environment.
extern char** environ;

namespace
{

// The synchronisation service as a child process.
class Service
{
public:
    // Asks the service to stop and gives it 20 seconds. WaitFor returning true means waitpid has
    // already reaped the child, so the right side of || is skipped; otherwise the child is killed
    // and reaped with a blocking wait. The guard matters because kill with -1 would signal every
    // process the user may signal.
    ~Service()
    {
        if (m_pid > 0)
        {
            kill(m_pid, SIGTERM);
            kvntest::WaitFor([&] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; }, 20000) ||
                (kill(m_pid, SIGKILL), waitpid(m_pid, nullptr, 0));
        }
    }
    // True means only that the process was created, not that the service is ready, so the test
    // polls for results instead of expecting them at once.
    bool Start()
    {
        const char* argv[] = {KVN_SYNCSERVICE_PROGRAM, "--library", KVN_DIRLINK_LIBRARY, nullptr};
        return posix_spawn(&m_pid, KVN_SYNCSERVICE_PROGRAM, nullptr, nullptr, const_cast<char**>(argv),
                           environ) == 0;
    }

private:
    pid_t m_pid = -1;
};

// The file by which the dialog tells the engine that the mapping has changed. The test waits for
// it to disappear as the sign that the engine has noticed.
std::string MarkerPath()
{
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, true);
    return std::string(folder.fn_str()) + "/KVNDLWATCH_100804659.txt";
}

// The job is there before anything is mapped, so Invoice.PDF shows that a new mapping also fetches
// what was already waiting.
const char* kScenario =
    R"({"servers":[{"address":"127.0.0.2","name":"Sim","mailboxes":[{"id":"Sales","password":"pw"}],
  "jobs":[{"id":1,"mailbox":"Sales","name":"Invoice","pages":1,"formats":["PDF"]}]}]})";

TEST(DirlinkDialogWithEngine, MappedMailboxFillsTheFolderAndUnmappingStopsIt)
{
    void* library = dlopen(DIRLINKUI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(library) << dlerror();
    auto doDirlinkUI = reinterpret_cast<int (*)(const MailboxIdentity&, const wxString&, wxWindow*)>(
        dlsym(library, "DoDirlinkUI"));
    ASSERT_TRUE(doDirlinkUI);

    // Declared before the service, so destruction runs the other way round: the service stops
    // while its server still answers.
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    Service service;
    ASSERT_TRUE(service.Start());

    // Address, mailbox and password have to agree with kScenario, or the simulated server has no
    // such mailbox to offer.
    MailboxIdentity identity;
    identity.serverIP = "127.0.0.2";
    identity.serverName = "Sim";
    identity.mailbox = "Sales";
    identity.mailboxName = "Sales";
    identity.password = "pw";
    const std::string folder = kvntest::MakeTempDir("Synced");

    {
        // The expectations are set up before the call because doDirlinkUI does not return until
        // its dialog is closed. The clicks follow the user's order: switch on, browse, which
        // brings up the folder chooser, then OK.
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [](wxDialog* dialog)
            {
                EXPECT_TRUE(kvntest::Click(kvntest::FindChild<wxCheckBox>(dialog, 4000)));
                EXPECT_TRUE(kvntest::Click(kvntest::FindChild<wxButton>(dialog, 4002)));
                EXPECT_TRUE(kvntest::Click(kvntest::FindChild<wxButton>(dialog, wxID_OK)));
            });
        modal.ExpectDirChooser(folder);
        ASSERT_EQ(doDirlinkUI(identity, "", nullptr), 1);
    }
    EXPECT_TRUE(kvntest::WaitFor([&] { return kvntest::FileExists(folder + "/Invoice.PDF"); }, 30000))
        << "the engine took up the new mapping";
    EXPECT_TRUE(kvntest::WaitFor([&] { return !kvntest::FileExists(MarkerPath()); }, 30000))
        << "the engine consumed the marker";
    // Added after the first synchronisation, so this file can arrive only if the engine keeps
    // watching the mailbox.
    ASSERT_GT(sim.AddJob(R"({"mailbox":"Sales","name":"Fresh","pages":1,"formats":["PDF"]})"), 0);
    EXPECT_TRUE(kvntest::WaitFor([&] { return kvntest::FileExists(folder + "/Fresh.PDF"); }, 30000));

    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [](wxDialog* dialog)
            {
                // The dialog opens with the box ticked this time, so a single click switches the
                // mapping off, and the call returns 0 instead of 1.
                EXPECT_TRUE(kvntest::Click(kvntest::FindChild<wxCheckBox>(dialog, 4000)));
                EXPECT_TRUE(kvntest::Click(kvntest::FindChild<wxButton>(dialog, wxID_OK)));
            });
        ASSERT_EQ(doDirlinkUI(identity, "", nullptr), 0);
    }
    EXPECT_TRUE(kvntest::WaitFor([&] { return !kvntest::FileExists(MarkerPath()); }, 30000))
        << "the engine read the mapping again";
    ServerSettingsList servers;
    XMLReadWrite::GetInstance().ReadServerSettingsFromXML(servers);
    EXPECT_TRUE(servers.empty());
}

} // namespace

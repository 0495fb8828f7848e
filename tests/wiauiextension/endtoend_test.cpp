// The device dialog end to end: this program is the imaging application. It
// holds the device's root item over a connection to the imaging service
// process, loads the extension named in the device's registration, and runs
// its dialog; the scan panel in it talks to the simulated server, and the
// job the user picks or scans is fetched by the driver in the service
// process and lands in the application's folder.

#include "tests/hosts/wiaservice/wiaservicefixture.h"

#ifdef KVN_TEST_HAVE_SIMULATOR

#include "hosts/wiaservice/wiaclientitem.h"
#include "hosts/wiaservice/wiadevicedialog.h"
#include "kvndatasource/kvnconfig.h"
#include "kvnui/kvnui.h"
#include "wiauiextension/kvnplugin.h"
#include "wiauiextension/kvnwia2plugin.h"
#include "platform/com/comptr.h"
#include "platform/wia/wiatypes.h"
#include "kvnui/mailboxpanel.h"
#include "kvnui/progresspanel.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "tests/support/guitest.h"
#include "tests/support/torvofixture.h"
#include "tests/support/xwindows.h"
#include "torvosim/pages.h"
#include "torvosim/scenario.h"

#include <json/value.h>
#include <wx/button.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>

#include <chrono>

namespace
{

using kvntest::ButtonLabelled;

using wiatest::ServiceProcess;

const char* const kExtensionClass = "{A8E0F37B-6C21-4D9E-B274-0E6D91A5C48F}";

// A mailbox with a job of three pages, and a scan that makes job 500.
std::string Scenario()
{
    return "{\"servers\":[{\"address\":\"127.0.0.2\",\"name\":\"Front Office\","
           "\"mailboxes\":[{\"id\":\"Scans\"},{\"id\":\"Sales\",\"password\":\"1234\"}],\"sessionMailbox\":"
           "\"Scans\","
           "\"nextJobId\":500,\"jobs\":[{\"id\":42,\"mailbox\":\"Sales\",\"name\":\"Invoice\",\"pages\":3,"
           "\"formats\":[\"TIFF\",\"PDF\"],\"colorMode\":\"GRAY\",\"width\":101,\"height\":70}],"
           "\"scan\":{\"steps\":[{\"when\":\"initiate\",\"event\":\"scanning\"},{\"when\":\"initiate\","
           "\"event\":\"page\"},"
           "{\"when\":\"initiate\",\"event\":\"created\"}],"
           "\"job\":{\"formats\":[\"TIFF\",\"PDF\"],\"colorMode\":\"COLOR\",\"width\":53,\"height\":40}}}]}";
}

template <class T>
T* Find(wxWindow* parent)
{
    if (auto* found = dynamic_cast<T*>(parent))
        return found;
    for (wxWindow* child : parent->GetChildren())
    {
        if (T* found = Find<T>(child))
            return found;
    }
    return nullptr;
}

// Files are compared whole; a difference is reported by size and offset.
void ExpectSameBytes(const std::string& expected, const std::string& actual)
{
    if (expected == actual)
        return;
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at])
        ++at;
    ADD_FAILURE() << "files differ: " << expected.size() << " bytes expected, " << actual.size()
                  << " delivered, first difference at " << at;
}

class DeviceDialogEndToEnd : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start(Scenario()));
        ServiceProcess::RegisterDriver();
        {
            KVNConfig config(wxS("kvn_config"));
            config.AddToRecentServer({"127.0.0.2", "Front Office", "Torvo 4500"});
            config.SetCurrentServer({"127.0.0.2", "Front Office", "Torvo 4500"});
            config.SaveMailBoxAutoLogin(wxS("127.0.0.2"), wxS("Sales"), wxS("1234"));
        }
        ASSERT_TRUE(m_service.Start()) << kvntest::ReadFile(m_service.Folder() + "/stderr");
        m_folder = kvntest::MakeTempDir("acquired");
        m_device.deviceId = "KVN0000";
        m_device.uiExtensionLibrary = KVN_WIA_UI_EXTENSION;
        GuidFromString(kExtensionClass, m_device.uiExtensionClsid);
        m_client = std::make_shared<WiaClient>();
        ASSERT_TRUE(m_service.Connect(*m_client));
        std::string error;
        ASSERT_EQ(S_OK, CreateWiaRootItem(m_client, "KVN0000", &m_root, &error)) << error;
    }
    void TearDown() override
    {
        if (m_root)
            m_root->Release();
    }

    // Runs the dialog; drive acts inside it once the panel is ready.
    // message: the text of a message box the panel shows meanwhile.
    WiaDeviceDialogResult Run(const std::function<void(wxDialog*, KVNUI*)>& drive,
                              const std::string& name = "scan", const char* message = nullptr)
    {
        // The panel finishes its set-up from queued calls; the drive starts
        // from a timer, outside any queued call, once the panel is ready.
        wxTimer timer;
        wxStopWatch watch;
        bool started = false;
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [&](wxDialog* dialog)
            {
                timer.Bind(wxEVT_TIMER,
                           [&, dialog](wxTimerEvent&)
                           {
                               KVNUI* panel = Find<KVNUI>(dialog);
                               if (started || !panel)
                                   return;
                               if (panel->GetUIState() != KVNUI::Ready && watch.Time() < 30000)
                                   return;
                               started = true;
                               timer.Stop();
                               EXPECT_EQ(KVNUI::Ready, panel->GetUIState());
                               if (panel->GetUIState() == KVNUI::Ready)
                                   drive(dialog, panel);
                               // A dialog the drive did not end is closed as the user would.
                               if (dialog->IsModal())
                                   dialog->Close();
                           });
                timer.Start(50);
            },
            120000);
        if (message)
            modal.ExpectMessage(message, wxID_OK);
        WiaDeviceDialogResult result;
        std::string error;
        EXPECT_TRUE(RunWiaDeviceDialog(m_device, m_root, m_folder, name, result, error)) << error;
        return result;
    }

    torvosim::Job Job(int id)
    {
        const std::map<int, torvosim::Job> jobs = m_sim.Jobs();
        const auto found = jobs.find(id);
        if (found != jobs.end())
            return found->second;
        ADD_FAILURE() << "no job " << id;
        return torvosim::Job();
    }

    // Selects the mailbox's one job and presses Acquire.
    static void AcquireTheJob(wxDialog* dialog, KVNUI*)
    {
        auto* mailbox = Find<MailBoxPanel>(dialog);
        ASSERT_TRUE(mailbox);
        ASSERT_TRUE(kvntest::WaitFor([&] { return mailbox->GetJobList()->GetItemCount() == 1; }, 20000));
        mailbox->GetJobList()->SelectRowAndNotify(0);
        wxButton* acquire = ButtonLabelled(dialog, "Acquire");
        ASSERT_TRUE(acquire);
        ASSERT_TRUE(kvntest::WaitFor([&] { return acquire->IsEnabled() && acquire->IsShownOnScreen(); }));
        kvntest::Click(acquire);
    }

    kvntest::TorvoSim m_sim;
    ServiceProcess m_service;
    std::string m_folder;
    WiaDeviceRegistration m_device{};
    std::shared_ptr<WiaClient> m_client;
    IWiaItem2* m_root = nullptr;
};

TEST_F(DeviceDialogEndToEnd, AMailboxJobChosenAndAcquired)
{
    const WiaDeviceDialogResult result = Run(AcquireTheJob);
    EXPECT_EQ(S_OK, result.hr);
    ASSERT_EQ(std::vector<std::string>{m_folder + "/scan.TIFF"}, result.files);
    EXPECT_EQ("KVN0000\\Root\\Flatbed", result.item);
    ExpectSameBytes(torvosim::RenderJob(Job(42), "TIFF", 0), kvntest::ReadFile(result.files[0]));
    EXPECT_EQ(0u, m_sim.CallLog("SCAN_initiateScan").size());
    // The hand-over stayed on the item, without the password.
    PROPSPEC specs[2] = {};
    specs[0].ulKind = specs[1].ulKind = PRSPEC_PROPID;
    specs[0].propid = 38916;
    specs[1].propid = 38918;
    ComPtr<IEnumWiaItem2> children;
    ASSERT_EQ(S_OK, m_root->EnumChildItems(&WIA_CATEGORY_FLATBED, children.Receive()));
    IWiaItem2* flatbed = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(S_OK, children->Next(1, &flatbed, &fetched));
    ComPtr<IWiaPropertyStorage> storage;
    ASSERT_EQ(S_OK, flatbed->QueryInterface(IID_IWiaPropertyStorage, storage.ReceiveVoid()));
    flatbed->Release();
    PROPVARIANT values[2];
    ASSERT_EQ(S_OK, storage->ReadMultiple(2, specs, values));
    EXPECT_EQ("Sales", BstrToUtf8(values[0].bstrVal));
    EXPECT_EQ(42, values[1].lVal);
    PropVariantClear(&values[0]);
    PropVariantClear(&values[1]);
}

TEST_F(DeviceDialogEndToEnd, AScanAtTheCopier)
{
    const WiaDeviceDialogResult result = Run(
        [](wxDialog* dialog, KVNUI* panel)
        {
            panel->TogglePanel(true);
            wxButton* scan = ButtonLabelled(dialog, "Scan");
            ASSERT_TRUE(scan);
            ASSERT_TRUE(kvntest::WaitFor([&] { return scan->IsEnabled() && scan->IsShownOnScreen(); }));
            kvntest::Click(scan);
            // The panel closes the dialog once the job was created and fetched.
            kvntest::WaitFor([&] { return !dialog->IsModal(); }, 60000);
        });
    EXPECT_EQ(S_OK, result.hr);
    ASSERT_EQ(std::vector<std::string>{m_folder + "/scan.TIFF"}, result.files);
    EXPECT_EQ(1u, m_sim.CallLog("SCAN_initiateScan").size());
    ExpectSameBytes(torvosim::RenderJob(Job(500), "TIFF", 0), kvntest::ReadFile(result.files[0]));
}

// A scan the server files only when a client finishes it runs until it is
// cancelled: Escape asks, cancels it at the server and leaves the dialog
// usable; closing it then hands nothing over.
TEST_F(DeviceDialogEndToEnd, ARunningScanIsCancelledWithEscape)
{
    m_sim.SetScanSteps(
        {{"initiate", "scanning"}, {"initiate", "page"}, {"finish", "created"}, {"cancel", "cancelled"}});
    wxString statusAfterCancel;
    const WiaDeviceDialogResult result = Run(
        [&](wxDialog* dialog, KVNUI* panel)
        {
            panel->TogglePanel(true);
            wxButton* scan = ButtonLabelled(dialog, "Scan");
            ASSERT_TRUE(scan);
            ASSERT_TRUE(kvntest::WaitFor([&] { return scan->IsEnabled() && scan->IsShownOnScreen(); }));
            kvntest::Click(scan);
            auto* progress = Find<ProgressPanel>(panel);
            ASSERT_TRUE(progress);
            ASSERT_TRUE(kvntest::WaitFor(
                [&] { return progress->GetStatusText()->GetLabel() == "Scanning Page 1..."; }, 20000));
            {
                kvntest::ModalExpectations ask;
                ask.ExpectMessage("A scan is in progress. Do you want to cancel it?", wxID_YES);
                wxKeyEvent key(wxEVT_CHAR_HOOK);
                key.m_keyCode = WXK_ESCAPE;
                key.SetEventObject(dialog);
                dialog->ProcessWindowEvent(key);
            }
            statusAfterCancel = progress->GetStatusText()->GetLabel();
            // Once, for the scan (job 500); connections that ended earlier
            // cancelled nothing. The cancel goes out from a worker, so it
            // reaches the server a moment after the answer.
            const auto cancels = [&]
            {
                int count = 0;
                for (const Json::Value& call : m_sim.CallLog("SCAN_cancelScan"))
                    count += call["args"][0].asString() == "500" ? 1 : 0;
                return count;
            };
            EXPECT_TRUE(kvntest::WaitFor([&] { return cancels() > 0; }, 20000));
            EXPECT_EQ(1, cancels());
            EXPECT_TRUE(dialog->IsModal()) << "cancelling the scan does not close the dialog";
            EXPECT_TRUE(scan->IsEnabled());
        });
    EXPECT_EQ("Scan cancelled.", statusAfterCancel);
    EXPECT_TRUE(result.files.empty());
}

TEST_F(DeviceDialogEndToEnd, AnExistingFileKeepsItsContents)
{
    kvntest::WriteFile(m_folder + "/scan.TIFF", "the user's own file");
    const WiaDeviceDialogResult result = Run(AcquireTheJob);
    ASSERT_EQ(std::vector<std::string>{m_folder + "/scan (2).TIFF"}, result.files);
    EXPECT_EQ("the user's own file", kvntest::ReadFile(m_folder + "/scan.TIFF"));
    ExpectSameBytes(torvosim::RenderJob(Job(42), "TIFF", 0), kvntest::ReadFile(result.files[0]));
}

TEST_F(DeviceDialogEndToEnd, AFailingDownloadKeepsTheDialogOpenAndLeavesNoFile)
{
    ASSERT_TRUE(m_sim.Fault(R"({"kind":"failRead","call":"SCAN_getDataInMailbox","offset":0,"code":-17})"));
    bool stillOpen = false;
    const WiaDeviceDialogResult result = Run(
        [&](wxDialog* dialog, KVNUI* panel)
        {
            AcquireTheJob(dialog, panel);
            kvntest::PumpEvents();
            stillOpen = dialog->IsModal();
        },
        "scan", "Unexpected error from the Torvo server");
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(S_OK, result.hr);
    EXPECT_TRUE(result.files.empty());
    EXPECT_FALSE(kvntest::FileExists(m_folder + "/scan.TIFF"));
}

// A file name that is not one plain name is refused before the dialog
// shows: the user never scans, nor is a job fetched, for a file that could
// not be written.
TEST_F(DeviceDialogEndToEnd, AHostileFileNameIsRefusedBeforeTheDialogShows)
{
    const std::string outside = kvntest::MakeTempDir("outside");
    const std::string names[] = {"../" + outside.substr(outside.rfind('/') + 1) + "/x", "..", "", "a\\b",
                                 "a/b"};
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name);
        kvntest::ModalExpectations modal;
        WiaDeviceDialogResult result;
        std::string error;
        ASSERT_TRUE(RunWiaDeviceDialog(m_device, m_root, m_folder, name, result, error)) << error;
        EXPECT_EQ(E_INVALIDARG, result.hr);
        EXPECT_TRUE(result.files.empty());
        EXPECT_TRUE(modal.Seen().empty()) << "the dialog showed";
    }
    EXPECT_FALSE(kvntest::FileExists(outside + "/x.TIFF"));
    EXPECT_EQ(0u, m_sim.CallLog("SCAN_getDataInMailbox").size());
}

TEST_F(DeviceDialogEndToEnd, CancelTransfersNothing)
{
    const WiaDeviceDialogResult result = Run([](wxDialog* dialog, KVNUI*) { dialog->Close(); });
    EXPECT_EQ(S_OK, result.hr);
    EXPECT_TRUE(result.files.empty());
    EXPECT_TRUE(result.item.empty());
}

// The dialog's server disconnects on a worker once the dialog closed: a
// server that sits on the disconnect does not keep the application waiting.
TEST_F(DeviceDialogEndToEnd, ClosingDoesNotWaitForASlowServer)
{
    std::chrono::steady_clock::time_point closed;
    const WiaDeviceDialogResult result = Run(
        [&](wxDialog* dialog, KVNUI*)
        {
            ASSERT_TRUE(m_sim.Fault(R"({"kind":"delay","call":"INIT_disconnect","delayMs":100000})"));
            closed = std::chrono::steady_clock::now();
            dialog->Close();
        });
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::seconds(5));
    EXPECT_TRUE(result.files.empty());
    // It still disconnects.
    EXPECT_TRUE(kvntest::PollUntil([&] { return !m_sim.CallLog("INIT_disconnect").empty(); }, 20000));
    EXPECT_TRUE(m_sim.ClearFaults());
}

// The imaging application program starts the toolkit through the extension
// on its own, shows the dialog and, closed without a transfer, says so.
TEST_F(DeviceDialogEndToEnd, TheApplicationProgramOpensTheDeviceDialog)
{
    WiaDeviceRegistration device{};
    device.deviceId = "KVN0000";
    device.friendlyName = "Kavenna Scanner";
    device.driverLibrary = KVN_WIA_DRIVER;
    GuidFromString("{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}", device.driverClsid);
    device.uiExtensionLibrary = KVN_WIA_UI_EXTENSION;
    GuidFromString(kExtensionClass, device.uiExtensionClsid);
    device.portName = "kvn://current-server";
    ASSERT_TRUE(wiaregistry::WriteDevice(device));

    const std::string outPath = m_folder + "/app.out";
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execl(KVN_WIA_APP, KVN_WIA_APP, "--socket", m_service.Socket().c_str(), "dialog", "KVN0000",
                m_folder.c_str(), "scan", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    // The program's window, looked for until it shows (or the program ends).
    // Other tests' windows come and go on the same display meanwhile: the
    // look-up takes a window vanishing under it as "not that one".
    int status = 0;
    bool ended = false;
    kvnplatform::TopLevelWindowId window = 0;
    kvntest::PollUntil(
        [&]
        {
            ended = ::waitpid(pid, &status, WNOHANG) == pid;
            window = kvnplatform::FindTopLevelWindow(pid, wxS("Kavenna"));
            return ended || window != 0;
        },
        60000);
    EXPECT_NE(window, 0u) << kvntest::ReadFile(outPath);
    // Closed as a window manager closes it (WM_DELETE_WINDOW), once the panel
    // is ready and the dialog has grown to its pages; asked again until the
    // program ends. A message to the window itself: no pointer or focus of
    // the display shared with other tests comes into it.
    auto lastAsked = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ended = ended || wiatest::WaitFor(
                         [&]
                         {
                             if (::waitpid(pid, &status, WNOHANG) == pid)
                                 return true;
                             if (window == 0 || std::chrono::steady_clock::now() - lastAsked <
                                                    std::chrono::milliseconds(500))
                                 return false;
                             lastAsked = std::chrono::steady_clock::now();
                             int x = 0, y = 0, width = 0, height = 0;
                             if (kvnplatform::IsWindowViewable(window) &&
                                 kvntest::WindowRectangle(window, x, y, width, height) && height > 300)
                                 kvnplatform::RequestWindowClose(window);
                             return false;
                         },
                         60000);
    if (!ended)
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << kvntest::ReadFile(outPath);
    const std::string output = kvntest::ReadFile(outPath);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_NE(std::string::npos, output.find("no file transferred")) << output;
    EXPECT_EQ(std::string::npos, output.find("Failed to initialize wx")) << output;
}

} // namespace

#endif

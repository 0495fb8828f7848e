// The scan page against the simulated server: the settings it offers and
// preselects, what a scan sends and stores, and the task events of scans
// and of the scanned job's download.

#include "kvndatasource/scannercapability.h"
#include "kvnui/colormoderadiobutton.h"
#include "kvnui/kvnuilaunchcontext.h"
#include "kvnui/scanpanel.h"
#include "tests/kvnui/contentpanelfixture.h"

#include <wx/combobox.h>

using kvntest::ContentPanelTest;
using kvntest::WaitFor;

namespace
{

// Builds the server description as JSON: one server with the mailbox Sales and the scanner
// attributes, with the given name and value pairs handed on to ScannerAttributesJson. The text is
// left open after scannerAttributes, and the closing part ends the server, its list and the whole
// object, so both parts must be changed together.
std::string Scenario(const std::vector<std::pair<std::string, std::string>>& changes = {})
{
    return R"({"servers":[{"name":"Desk","mailboxes":[{"id":"Sales","password":""}],"scannerAttributes":)" +
           kvntest::ScannerAttributesJson(changes) + "}]}";
}

// Keeps the order of the buttons, so the tests check the order as well as the content, and an
// index here fits GetColorModeButtons() too.
std::vector<wxString> ButtonModes(ScanPanel* panel)
{
    std::vector<wxString> modes;
    for (ColorModeRadioButton* button : panel->GetColorModeButtons())
        modes.push_back(button->GetColorMode());
    return modes;
}

// Gives the mode of the first checked button, or an empty string if none is checked, which then
// fails the comparison with a mode name.
wxString CheckedMode(ScanPanel* panel)
{
    for (ColorModeRadioButton* button : panel->GetColorModeButtons())
        if (button->GetValue())
            return button->GetColorMode();
    return wxString();
}

} // namespace

// The tests call StartServer, then MakePanel, then Update on the panel, and only then look at the
// controls. Most events are raised directly on the signals of the scan component or its mailbox,
// so a test decides which ones come, and when.
class ScanPanelTest : public ContentPanelTest
{
protected:
    // The event sink and the plug-in are set before the frame is shown. The controls are not
    // filled here: each test calls Update itself, after it has prepared the configuration or
    // context it needs.
    ScanPanel* MakePanel(std::shared_ptr<KVNUILaunchContext> context = nullptr)
    {
        panel = Place(new ScanPanel(frame, context));
        panel->SetEventSink(&events);
        panel->SetPlugin(plugin);
        ShowFrame();
        return panel;
    }

    // Asks the server the plug-in has at the moment of the call, so it must not be used before a
    // server is connected.
    std::shared_ptr<ScannerCapability> Capability()
    {
        return plugin->GetServer()->GetScanAPIComponent()->GetScannerCapability();
    }

    // Raises a scan event as the server's worker would.
    void SendScanEvent(int type, int page = 0, std::int32_t scanId = 5)
    {
        // Returns without waiting for the page, so a test can send several events in a row, also
        // ones that lead to no task.
        ScanAPIComponent::KVNScanEvent event;
        event.serverIp = wxS("127.0.0.2");
        event.type = type;
        event.scanId = scanId;
        event.pageNumber = page;
        plugin->GetServer()->GetScanAPIComponent()->ScanEventSignal(event);
    }

    // Raises a scan event and waits for its task.
    void RaiseScanEvent(int type, int page = 0, std::int32_t scanId = 5)
    {
        // Tasks and close requests are counted together because an event may lead to either. The
        // count is taken before sending, so a quick answer is not missed. If nothing arrives, the
        // wait ends after two seconds and the caller's own checks decide.
        const size_t before = events.tasks.size() + static_cast<size_t>(events.closeRequests);
        SendScanEvent(type, page, scanId);
        WaitFor([&] { return events.tasks.size() + static_cast<size_t>(events.closeRequests) > before; },
                2000);
        // The wait ends at the first task or close request. An event such as JobCreated can lead
        // to more than one, and pumping lets the rest arrive before the test counts.
        kvntest::PumpEvents();
    }

    void RaiseSave(int type, int percent = 0, const wxString& message = wxString())
    {
        // Only tasks end this wait, not close requests. A save event that adds no task takes the
        // full two seconds before the pump runs.
        const size_t before = events.tasks.size();
        MailBox::JobSaveEvent event;
        event.type = type;
        event.jobId = 5;
        event.percent = percent;
        event.message = message;
        // The save is raised on the default mailbox of the scan component, the one whose signal
        // the page connects to for its scanned job.
        plugin->GetServer()->GetScanAPIComponent()->GetDefaultMailBox()->JobSaveSignal(event);
        WaitFor([&] { return events.tasks.size() > before; }, 2000);
        kvntest::PumpEvents();
    }

    ScanPanel* panel = nullptr;
};

TEST_F(ScanPanelTest, OffersTheServersSettingsWithItsDefaults)
{
    StartServer(Scenario());
    MakePanel();
    panel->Update();
    std::shared_ptr<ScannerCapability> capability = Capability();
    ASSERT_TRUE(capability);
    const struct
    {
        const char* name;
        wxComboBox* combo;
        const std::vector<ScannerAttribute>& entries;
    } settings[] = {
        {"source", panel->GetSourceCombo(), capability->GetScanSources()},
        {"size", panel->GetSizeCombo(), capability->GetPageSizes()},
        {"resolution", panel->GetResolutionCombo(), capability->GetResolutions()},
        {"sides", panel->GetSidesCombo(), capability->GetSidesToScan()},
        {"orientation", panel->GetOrientationCombo(), capability->GetOrientations()},
    };
    for (const auto& setting : settings)
    {
        SCOPED_TRACE(setting.name);
        ASSERT_FALSE(setting.entries.empty());
        // Stops the test on a wrong count, since the loop below uses the positions of the entries
        // to read lines of the combo box.
        ASSERT_EQ(setting.combo->GetCount(), setting.entries.size());
        for (size_t i = 0; i < setting.entries.size(); ++i)
            EXPECT_EQ(setting.combo->GetString(static_cast<unsigned>(i)), setting.entries[i].displayText);
        EXPECT_TRUE(setting.combo->IsShown());
    }
    // With nothing stored, the source is the first entry, while the resolution is the one the
    // server names as its default, wherever that is in the list.
    EXPECT_EQ(panel->GetSourceCombo()->GetSelection(), 0);
    EXPECT_EQ(panel->GetResolutionCombo()->GetStringSelection(),
              capability->GetDefaultResolution().displayText);
    EXPECT_EQ(ButtonModes(panel), (std::vector<wxString>{"COLOR", "GRAYSCALE", "BLACK_WHITE"}));
    EXPECT_EQ(CheckedMode(panel), "COLOR");
}

TEST_F(ScanPanelTest, StoredChoicesArePreselectedByExactValue)
{
    StartServer(Scenario());
    std::shared_ptr<KVNConfig> config = Config();
    config->SetValue(wxS("SCAN_SOURCE"), wxS("ADF"), false);
    config->SetValue(wxS("PAGESIZE"), wxS("a4"), false);     // case differs: not taken
    config->SetValue(wxS("RESOLUTION"), wxS("1200"), false); // not offered: the default
    config->SetValue(wxS("ORIENTATION"), wxS("LANDSCAPE"), false);
    config->SetValue(wxS("COLOR_MODE"), wxS("BLACK_WHITE"), true);
    MakePanel();
    panel->Update();
    std::shared_ptr<ScannerCapability> capability = Capability();
    // The combo box lists the entries in the server's order, so its selection can serve as an
    // index into the capability's list to get at the value behind the shown text.
    EXPECT_EQ(capability->GetScanSources()[panel->GetSourceCombo()->GetSelection()].value, "ADF");
    // The two rejected values fall back differently: "a4" leads to the first page size, "1200" to
    // the server's default resolution.
    EXPECT_EQ(panel->GetSizeCombo()->GetSelection(), 0);
    EXPECT_EQ(panel->GetResolutionCombo()->GetStringSelection(),
              capability->GetDefaultResolution().displayText);
    EXPECT_EQ(capability->GetOrientations()[panel->GetOrientationCombo()->GetSelection()].value, "LANDSCAPE");
    EXPECT_EQ(CheckedMode(panel), "BLACK_WHITE");
    // The feeder leaves the sides free.
    EXPECT_TRUE(panel->GetSidesCombo()->IsEnabled());
}

TEST_F(ScanPanelTest, ColourModesFollowTheLaunchContext)
{
    // BLACK_WHITE comes first on purpose: when it is dropped, GRAYSCALE moves to the front, which
    // the check of offered[0] relies on.
    const std::vector<ScannerAttribute> modes = {
        ScannerAttribute(ScannerAttribute::ColorMode, "COLOR_MODE", "BLACK_WHITE"),
        ScannerAttribute(ScannerAttribute::ColorMode, "COLOR_MODE", "GRAYSCALE"),
        ScannerAttribute(ScannerAttribute::ColorMode, "COLOR_MODE", "COLOR"),
    };
    // The table below holds plain pointers, so these shared pointers must live until the loop is
    // done.
    auto jpeg = std::make_shared<TorvoKVNUILaunchContext>();
    jpeg->SetFormat({true, KVNTypes::JPEG});
    auto tiff = std::make_shared<TorvoKVNUILaunchContext>();
    tiff->SetFormat({true, KVNTypes::TIFF});
    auto notAsked = std::make_shared<TorvoKVNUILaunchContext>();
    // The first member of the format says whether one was asked for. With false, the JPEG beside
    // it has no effect and all three modes stay.
    notAsked->SetFormat({false, KVNTypes::JPEG});
    auto plain = std::make_shared<KVNUILaunchContext>();
    const struct
    {
        const char* name;
        KVNUILaunchContext* context;
        size_t count;
    } cases[] = {
        {"JPEG asked", jpeg.get(), 2},
        {"TIFF asked", tiff.get(), 3},
        {"no format asked", notAsked.get(), 3},
        {"other context", plain.get(), 3},
        {"no context", nullptr, 3},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Needs neither a panel nor a server. Of the five cases only a Torvo context that asks for
        // JPEG shortens the list, from three modes to two; a null context is allowed and leaves it
        // whole.
        const std::vector<ScannerAttribute> offered = ScanPanel::ColorModesFor(modes, c.context);
        ASSERT_EQ(offered.size(), c.count);
        if (c.count == 2)
        {
            EXPECT_EQ(offered[0].value, "GRAYSCALE");
        }
    }
}

TEST_F(ScanPanelTest, JpegHostGetsNoBlackAndWhiteAndScanStoresTheChoice)
{
    StartServer(Scenario());
    auto context = std::make_shared<TorvoKVNUILaunchContext>();
    context->SetFormat({true, KVNTypes::JPEG});
    MakePanel(context);
    panel->Update();
    EXPECT_EQ(ButtonModes(panel), (std::vector<wxString>{"COLOR", "GRAYSCALE"}));
    panel->GetColorModeButtons()[1]->SetValue(true);
    // SetSelection sends no event in wxWidgets, so this choice gets into the scan only if the page
    // reads the combo box itself.
    panel->GetSizeCombo()->SetSelection(1);
    ASSERT_EQ(panel->StartRemoteScan(), 0);
    // Checked before the list is indexed by setting type below.
    ASSERT_EQ(plugin->lastScanSettings.size(), 6u);
    EXPECT_EQ(plugin->lastScanSettings[ScannerAttribute::ColorMode].value, "GRAYSCALE");
    EXPECT_EQ(plugin->lastScanSettings[ScannerAttribute::PageSize].value,
              Capability()->GetPageSizes()[1].value);
    // The settings are ordered by type: the record at position n has type n. Code that reads the
    // list by ScannerAttribute constants depends on it.
    for (int type = 0; type < ScannerAttribute::SettingCount; ++type)
    {
        EXPECT_EQ(plugin->lastScanSettings[type].type, type);
        EXPECT_FALSE(plugin->lastScanSettings[type].value.empty());
    }
    // All six reached the file in the one save: a store read afresh has them.
    KVNConfig reread(wxS("kvn_config"));
    reread.SetReadOnly(true);
    EXPECT_EQ(reread.GetValue(wxS("COLOR_MODE")), "GRAYSCALE");
    EXPECT_EQ(reread.GetValue(wxS("PAGESIZE")), Capability()->GetPageSizes()[1].value);
    // The test made no choice for these four, so it asks only that the preselected values were
    // stored too.
    for (const char* key : {"SCAN_SOURCE", "RESOLUTION", "SIDES_TO_SCAN", "ORIENTATION"})
        EXPECT_FALSE(reread.GetValue(key).empty()) << key;
}

TEST_F(ScanPanelTest, PlatenScansOneSide)
{
    StartServer(Scenario());
    MakePanel();
    panel->Update();
    std::shared_ptr<ScannerCapability> capability = Capability();
    const auto& sources = capability->GetScanSources();
    // -1 stands for not found. The two asserts below stop the test before it could be passed on as
    // a selection.
    int platen = -1, feeder = -1;
    for (size_t i = 0; i < sources.size(); ++i)
    {
        if (sources[i].value == "PLATEN")
            platen = static_cast<int>(i);
        if (sources[i].value == "ADF")
            feeder = static_cast<int>(i);
    }
    ASSERT_GE(platen, 0);
    ASSERT_GE(feeder, 0);
    panel->GetSourceCombo()->SetSelection(feeder);
    // Selecting in code raises no event, so the change is sent by hand. The same event object
    // serves all three changes and carries no selection of its own, so the handler has to look at
    // the combo box.
    wxCommandEvent change(wxEVT_COMBOBOX, panel->GetSourceCombo()->GetId());
    change.SetEventObject(panel->GetSourceCombo());
    panel->GetSourceCombo()->GetEventHandler()->ProcessEvent(change);
    EXPECT_TRUE(panel->GetSidesCombo()->IsEnabled());
    panel->GetSidesCombo()->SetSelection(1);
    panel->GetSourceCombo()->SetSelection(platen);
    panel->GetSourceCombo()->GetEventHandler()->ProcessEvent(change);
    EXPECT_FALSE(panel->GetSidesCombo()->IsEnabled());
    EXPECT_EQ(panel->GetSidesCombo()->GetStringSelection(), "Single-Sided");
    panel->GetSourceCombo()->SetSelection(feeder);
    panel->GetSourceCombo()->GetEventHandler()->ProcessEvent(change);
    EXPECT_TRUE(panel->GetSidesCombo()->IsEnabled());
    // Going back to the feeder frees the sides again but does not bring back the earlier choice:
    // entry 1 was selected, the platen replaced it with Single-Sided, and that stays.
    EXPECT_EQ(panel->GetSidesCombo()->GetStringSelection(), "Single-Sided");
}

TEST_F(ScanPanelTest, MissingListsHideTheirSettingAndSendEmptyRecords)
{
    StartServer(Scenario({{"N_ORIENTATION", "0"}, {"N_COLOR_MODE", "0"}}));
    MakePanel();
    panel->Update();
    std::shared_ptr<ScannerCapability> capability = Capability();
    ASSERT_TRUE(capability->GetOrientations().empty());
    ASSERT_TRUE(capability->GetColorModes().empty());
    EXPECT_FALSE(panel->GetOrientationCombo()->IsShown());
    EXPECT_TRUE(panel->GetColorModeButtons().empty());
    // A missing list does not stop the scan. Its record keeps its place with empty contents, so
    // the positions of the other settings do not shift.
    ASSERT_EQ(panel->StartRemoteScan(), 0);
    EXPECT_TRUE(plugin->lastScanSettings[ScannerAttribute::Orientation].value.empty());
    EXPECT_TRUE(plugin->lastScanSettings[ScannerAttribute::ColorMode].key.empty());
}

TEST_F(ScanPanelTest, ScanEventsBecomeTasks)
{
    StartServer(Scenario());
    MakePanel();
    panel->Update();
    const struct
    {
        int type;
        int page;
        TaskEventType task;
        const char* text;
    } cases[] = {
        {PageScanned, 3, TaskProgress, "Scanning Page 3..."},
        {Scanning, 0, TaskProgress, "Scanning..."},
        {ScanCancelled, 0, TaskCancelled, ""},
        {ScanFailed, 0, TaskFailed, "Scan failed."},
        {ScanTimeout, 0, TaskFailed, "The scan timed out."},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // Replaces the contents, not the object, so the pointer given to SetEventSink stays valid
        // while the count starts at zero for each case.
        events = kvntest::RecordingEvents();
        RaiseScanEvent(c.type, c.page);
        ASSERT_EQ(events.tasks.size(), 1u);
        EXPECT_EQ(events.tasks[0].type, c.task);
        EXPECT_EQ(events.tasks[0].text, c.text);
    }
    events = kvntest::RecordingEvents();
    // No task and no close request comes for this event, so the call waits its full two seconds
    // before the list is found empty.
    RaiseScanEvent(JobDeleted);
    EXPECT_TRUE(events.tasks.empty());
}

// A cancelled scan's own end that the server sends while the user already
// starts the next scan reaches the page after that start: it ends nothing.
TEST_F(ScanPanelTest, TheEndOfACancelledScanThatComesAfterTheNextStartEndsNothing)
{
    StartServer(Scenario());
    MakePanel();
    panel->Update();
    ASSERT_EQ(panel->StartRemoteScan(), 0);
    // StartRemoteScan returns no scan id, so this event is the first to show the page that the
    // running scan is number 5.
    RaiseScanEvent(PageScanned, 1, 5);
    ASSERT_TRUE(panel->CancelTask());
    ASSERT_EQ(panel->StartRemoteScan(), 0);
    events = kvntest::RecordingEvents();

    // Sent without waiting, because none of these three should cause a task. They carry the id of
    // the cancelled scan, while the next scan has 6.
    for (int type : {ScanCancelled, PageScanned, JobCreated})
        SendScanEvent(type, 2, 5);
    // Events reach the page in order: once the next scan's page shows, the
    // earlier ones have been seen.
    RaiseScanEvent(PageScanned, 1, 6);
    ASSERT_EQ(events.tasks.size(), 1u);
    EXPECT_EQ(events.tasks[0].type, TaskProgress);
    EXPECT_EQ(events.tasks[0].text, "Scanning Page 1...");
    EXPECT_TRUE(panel->IsScanRunning());
    // The late JobCreated of scan 5 must not fetch a job either.
    EXPECT_EQ(plugin->fetchCalls, 0);

    RaiseScanEvent(ScanCancelled, 0, 6);
    EXPECT_FALSE(panel->IsScanRunning()) << "the next scan's own end ends it";
}

TEST_F(ScanPanelTest, CreatedJobIsFetchedAndItsDownloadEndsTheDialog)
{
    const struct
    {
        const char* name;
        bool acquireMode;
        bool async;
        int closesAtCreation;
        const char* progress;
        int closesAtEnd;
    } cases[] = {
        {"plug-in host", true, true, 0, "Acquiring... 40%", 1},
        {"hand-over host", true, false, 1, "Saving To Disk... 40%", 0},
    };
    StartServer(Scenario());
    MakePanel();
    panel->Update();
    for (const auto& c : cases)
    {
        // Each host gets exactly one close request. The plug-in host gets it when the save
        // completes, 0 + 1; the hand-over host gets it as soon as the job is created, 1 + 0. The
        // sum is compared at the end because events keeps counting through the whole case.
        SCOPED_TRACE(c.name);
        events = kvntest::RecordingEvents();
        plugin->acquireMode = c.acquireMode;
        plugin->asyncAcquire = c.async;
        plugin->fetchCalls = plugin->collectCalls = 0;
        RaiseScanEvent(JobCreated);
        EXPECT_EQ(plugin->fetchCalls, 1);
        ASSERT_FALSE(events.tasks.empty());
        EXPECT_EQ(events.tasks[0].type, TaskCompleted);
        EXPECT_EQ(events.closeRequests, c.closesAtCreation);
        RaiseSave(MailBox::SaveStarted);
        EXPECT_TRUE(events.HasTask(TaskProgress, "Please wait..."));
        RaiseSave(MailBox::SaveProgress, 40);
        EXPECT_TRUE(events.HasTask(TaskProgress, c.progress));
        RaiseSave(MailBox::SaveCompleted, 100);
        EXPECT_EQ(plugin->collectCalls, 1);
        EXPECT_EQ(events.closeRequests, c.closesAtCreation + c.closesAtEnd);
    }
}

TEST_F(ScanPanelTest, ScannedJobThatCannotBeFetchedFailsTheTask)
{
    StartServer(Scenario());
    MakePanel();
    panel->Update();
    plugin->fetchResult = false;
    RaiseScanEvent(JobCreated);
    ASSERT_FALSE(events.tasks.empty());
    EXPECT_EQ(events.tasks.back().type, TaskFailed);
    EXPECT_EQ(events.tasks.back().text, "The scanned job could not be fetched.");
    // After a failed fetch the page asks for no close, unlike the hand-over host's successful one.
    EXPECT_EQ(events.closeRequests, 0);
    // A save of the same mailbox that this page did not start is not its own.
    const size_t before = events.tasks.size();
    MailBox::JobSaveEvent save;
    save.type = MailBox::SaveCompleted;
    plugin->GetServer()->GetScanAPIComponent()->GetDefaultMailBox()->JobSaveSignal(save);
    // No task is expected, so there is nothing to wait for; pumping gives a wrong one the chance
    // to show up.
    kvntest::PumpEvents();
    EXPECT_EQ(events.tasks.size(), before);
    EXPECT_EQ(plugin->collectCalls, 0);
}

TEST_F(ScanPanelTest, AlertsReachTheHost)
{
    StartServer(Scenario());
    MakePanel();
    panel->Update();
    // The ampersand is there because wxWidgets labels treat it as a shortcut mark; the host must
    // receive the text unchanged.
    plugin->GetServer()->GetScanAPIComponent()->ScanAlertSignal(wxString("Paper jam & more"));
    ASSERT_TRUE(WaitFor([&] { return !events.alerts.empty(); }));
    EXPECT_EQ(events.alerts[0], "Paper jam & more");
}

TEST_F(ScanPanelTest, ServerWithoutRemoteScanLeavesNothingConnectedOnThePreviousOne)
{
    const std::string scenario = R"({"servers":[
        {"name":"Scans","mailboxes":[{"id":"Sales","password":""}]},
        {"name":"NoScan","mailboxes":[{"id":"Sales","password":""}],"scannerAttributes":)" +
                                 kvntest::ScannerAttributesJson({{"SCAN_ENABLED", "NO"}}) + "}]}";
    StartServer(scenario);
    MakePanel();
    panel->Update();
    // Held beyond the change of server so that the slots of its signals can still be counted
    // afterwards.
    std::shared_ptr<ScanAPIComponent> first = plugin->GetServer()->GetScanAPIComponent();
    ASSERT_TRUE(first);
    std::shared_ptr<MailBox> firstMailbox = first->GetDefaultMailBox();
    ASSERT_TRUE(firstMailbox);
    EXPECT_EQ(first->ScanEventSignal.num_slots(), 1u);
    EXPECT_EQ(firstMailbox->JobSaveSignal.num_slots(), 1u);

    // Keeps the previous server alive, so that the zero counts below come from the page
    // disconnecting and not from the server being destroyed.
    std::shared_ptr<Server> keep = plugin->GetServer();
    ASSERT_TRUE(plugin->Connect(wxS("127.0.0.3")));
    ASSERT_FALSE(plugin->GetServer()->IsRemoteScanSupported());
    // The page lets go of the old server in Update, so the counts are read only after this call.
    panel->Update();
    EXPECT_EQ(first->ScanEventSignal.num_slots(), 0u);
    EXPECT_EQ(first->ScanAlertSignal.num_slots(), 0u);
    EXPECT_EQ(firstMailbox->JobSaveSignal.num_slots(), 0u);
    EXPECT_FALSE(panel->HasScanConnections());
}

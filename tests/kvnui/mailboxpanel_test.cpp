// The mailbox page against the simulated server: login rows, auto-login,
// the job list and its order, refresh, the job actions and the mapping link.

#include "dirlink/ui/dirlinkuiexports.h"
#include "dirlink/ui/toolbarbutton.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/mailboxpanel.h"
#include "kvnui/mailboxpanelcontroller.h"
#include "kvnservices/cryptservice.h"
#include "tests/kvnui/contentpanelfixture.h"

#include <json/reader.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dcclient.h>
#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/hyperlink.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <ctime>

using kvntest::ContentPanelTest;
using kvntest::WaitFor;

namespace
{

// Seconds since 1970 of a UTC calendar date.
long long Utc(int year, int month, int day)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    // timegm reads the fields as UTC, where mktime would shift the result with the machine's zone.
    // The hour is noon so that the local date stays the same in zones less than twelve hours from
    // UTC.
    return static_cast<long long>(timegm(&tm));
}

// Builds the server description as JSON text. The extra text is pasted in unchanged before another
// key, so it must be empty or end with its own comma. Newest first, the jobs read 12, 11, 13.
// Sorted downwards as text they would read 13, 12, 11 with the day first and 11, 13, 12 with the
// month first, so a list sorted by its texts cannot pass for one sorted by time.
std::string Scenario(const std::vector<std::pair<std::string, std::string>>& changes = {},
                     const std::string& extra = "")
{
    // The finish times are chosen so that their texts, day or month first,
    // sort differently from the times.
    return R"({"servers":[{"name":"Desk","mailboxes":[{"id":"Sales","password":"pw"},{"id":"Legal","password":""}],)" +
           extra + R"("scannerAttributes":)" + kvntest::ScannerAttributesJson(changes) + R"(,
        "jobs":[
          {"id":11,"mailbox":"Sales","name":"Invoice","pages":1,"formats":["PDF"],"finishTime":)" +
           std::to_string(Utc(2023, 12, 1)) + R"(},
          {"id":12,"mailbox":"Sales","name":"Letter","pages":3,"formats":["PDF"],"finishTime":)" +
           std::to_string(Utc(2024, 1, 2)) + R"(},
          {"id":13,"mailbox":"Sales","name":"Memo","pages":2,"formats":["PDF"],"finishTime":)" +
           std::to_string(Utc(2022, 2, 3)) + R"(}
        ]}]})";
}

// The configuration file as it lies on the disk, deciphered.
Json::Value StoredConfigFile()
{
    std::string text;
    Json::Value root;
    const wxString path = KVNDataSource::Get().GetConfig()->GetFilePath();
    // A file that cannot be read leaves root a null value. Callers have to check for an object
    // before they loop over it, since a null value has no entries and the loop would pass without
    // testing anything.
    if (!CryptService::Read(path.ToStdWstring(), text))
        return root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    return root;
}

std::vector<int> ShownIds(MailBoxPanel* panel)
{
    // Walks the rows in the order they are displayed and turns each into its item, whose data is
    // the job's id. The result therefore follows the current sort order, not the order in which
    // the jobs were added.
    std::vector<int> ids;
    DVWDataViewListCtrl* list = panel->GetJobList();
    for (int row = 0; row < list->GetItemCount(); ++row)
        ids.push_back(static_cast<int>(list->GetItemData(DVWDataViewListCtrl::ItemOfShownRow(list, row))));
    return ids;
}

} // namespace

// The tests keep one order: start the server, store a login if the case needs one, build the
// panel, then call Update(), which is where the stored login is used and the list filled. Whatever
// that first login should find, such as a job added at the server, has to be in place before it.
class MailBoxPanelTest : public ContentPanelTest
{
protected:
    // Sets the two host flags on the plugin before the panel is given it, and connects the event
    // sink before that, so that reports made from then on are recorded. Update() is left to the
    // test, which can still choose a save folder or add to the setup first.
    MailBoxPanel* MakePanel(bool acquireMode, bool asyncAcquire)
    {
        plugin->acquireMode = acquireMode;
        plugin->asyncAcquire = asyncAcquire;
        panel = Place(new MailBoxPanel(frame));
        panel->SetEventSink(&events);
        panel->SetPlugin(plugin);
        if (acquireMode)
            panel->HideSaveDeleteAndLink();
        ShowFrame();
        return panel;
    }

    void StoreAutoLogin(const wxString& mailbox, const wxString& password)
    {
        // A fatal assertion leaves just this helper, not the test that called it, and it compiles
        // here because the function returns void. The entry is stored under the address that the
        // tests also use to look it up.
        ASSERT_TRUE(Config()->SaveMailBoxAutoLogin(wxS("127.0.0.2"), mailbox, password));
    }

    MailBoxPanel* panel = nullptr;
};

TEST_F(MailBoxPanelTest, WithoutStoredLoginNoMailboxIsOpen)
{
    // The mailbox button is offered only where the server asks for mailbox passwords.
    for (const char* required : {"NO", "YES"})
    {
        SCOPED_TRACE(required);
        StartServer(Scenario({{"E_MBOX_PASSWORD", required}}));
        MakePanel(false, false);
        panel->Update();
        EXPECT_FALSE(panel->GetOpenMailBox());
        EXPECT_EQ(panel->GetJobList()->GetItemCount(), 0);
        EXPECT_FALSE(panel->GetSaveAsButton()->IsEnabled());
        EXPECT_FALSE(panel->GetDeleteButton()->IsEnabled());
        EXPECT_FALSE(panel->GetMappingLink()->IsShown());
        EXPECT_FALSE(panel->GetRefreshButton()->IsShown());
        EXPECT_FALSE(panel->IsUserBlockShown());
        ASSERT_FALSE(events.actionStates.empty());
        EXPECT_FALSE(events.actionStates.back());
        EXPECT_EQ(panel->GetMailboxButton()->IsShown(), std::string(required) == "YES");
        EXPECT_EQ(panel->GetController()->Count(), 0u);
        // Both rounds share one fixture, so each is taken down by hand. Destroy() on a frame puts
        // off the deletion until events are handled, so events are pumped before the server stops.
        // The recording is emptied last; otherwise the second round could pass on a state reported
        // in the first.
        frame->Destroy();
        frame = nullptr;
        kvntest::PumpEvents();
        sim.Stop();
        events = kvntest::RecordingEvents();
    }
}

TEST_F(MailBoxPanelTest, StoredLoginOpensTheMailboxNewestJobFirst)
{
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(false, false);
    panel->Update();
    ASSERT_TRUE(panel->GetOpenMailBox());
    EXPECT_EQ(panel->GetMailboxField()->GetValue(), "Sales");
    // This label goes with a login kept in the configuration; a mailbox opened without keeping the
    // login shows "Change Mailbox..." instead.
    EXPECT_EQ(panel->GetMailboxButton()->GetLabel(), "Log out");
    // "Date & Time" descending, by the time itself: 2024, 2023, 2022.
    EXPECT_EQ(ShownIds(panel), (std::vector<int>{12, 11, 13}));
    EXPECT_EQ(panel->GetSelectedJobId(), 12);
    EXPECT_TRUE(panel->GetSaveAsButton()->IsEnabled());
    EXPECT_TRUE(panel->GetDeleteButton()->IsEnabled());
    EXPECT_TRUE(panel->GetMappingLink()->IsShown());
    EXPECT_EQ(panel->GetMappingLink()->GetLabel(), "Map mailbox to folder");
    EXPECT_TRUE(panel->GetController()->HasOpenMailbox(wxS("127.0.0.2")));

    // Ascending by the same column reverses the order.
    wxDataViewColumn* column = panel->GetJobList()->GetColumn(3);
    column->SetSortOrder(true);
    panel->GetJobList()->GetModel()->Resort();
    EXPECT_EQ(ShownIds(panel), (std::vector<int>{13, 11, 12}));
    // The selected job stays selected where its row went.
    EXPECT_EQ(panel->GetSelectedJobId(), 12);
    // Job 12 was at row 0 and is now at row 2, the last of three. The selection belongs to the
    // item, so it has to be turned into a shown row to see where it went.
    EXPECT_EQ(DVWDataViewListCtrl::ShownRowOfItem(panel->GetJobList(), panel->GetJobList()->GetSelection()),
              2);
}

TEST_F(MailBoxPanelTest, LogOutForgetsTheStoredLogin)
{
    StartServer(Scenario({{"E_MBOX_PASSWORD", "YES"}}));
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(false, false);
    panel->Update();
    ASSERT_TRUE(panel->GetOpenMailBox());
    ASSERT_TRUE(kvntest::Click(panel->GetMailboxButton()));
    ASSERT_TRUE(WaitFor([&] { return !panel->GetOpenMailBox(); }));
    EXPECT_EQ(panel->GetJobList()->GetItemCount(), 0);
    EXPECT_FALSE(panel->GetController()->HasOpenMailbox(wxS("127.0.0.2")));
    wxString name, password;
    EXPECT_FALSE(Config()->GetMailBoxAutoLogin(wxS("127.0.0.2"), name, password));
    // The file no longer holds the login either, without waiting for a later save.
    const Json::Value stored = StoredConfigFile();
    ASSERT_TRUE(stored.isObject());
    for (const Json::Value& entry : stored["autoLogins"])
        EXPECT_NE(entry["ip"].asString(), "127.0.0.2") << "password still on disk: " << entry["password"];
    // Update() tries a stored login again, so a copy that had survived the log-out would open the
    // mailbox here.
    panel->Update();
    EXPECT_FALSE(panel->GetOpenMailBox());
}

TEST_F(MailBoxPanelTest, RefusedStoredLoginOpensNothingAndKeepsTheEntry)
{
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("wrong"));
    MakePanel(false, false);
    panel->Update();
    EXPECT_FALSE(panel->GetOpenMailBox());
    EXPECT_EQ(panel->GetJobList()->GetItemCount(), 0);
    wxString name, password;
    EXPECT_TRUE(Config()->GetMailBoxAutoLogin(wxS("127.0.0.2"), name, password));
}

TEST_F(MailBoxPanelTest, AcquireModeReportsSelectionsToTheHostAndHidesTheLink)
{
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(true, true);
    panel->Update();
    ASSERT_TRUE(panel->GetOpenMailBox());
    EXPECT_FALSE(panel->GetMappingLink()->IsShown());
    EXPECT_FALSE(panel->GetSaveAsButton()->IsShown());
    // In acquire mode the host has the controls, so the panel reports to it whether a job can be
    // acquired: true here, with a job selected, and false in the test where no mailbox is open.
    // The panel's own Save button is both hidden and disabled.
    ASSERT_FALSE(events.actionStates.empty());
    EXPECT_TRUE(events.actionStates.back());
    EXPECT_FALSE(panel->GetSaveAsButton()->IsEnabled());
}

TEST_F(MailBoxPanelTest, RefreshKeepsTheSelectedJob)
{
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(false, false);
    panel->Update();
    // Row 2 counts from the top in display order: 12, 11, 13. It is away from the top row, so a
    // refresh that fell back to the default selection would be noticed.
    panel->GetJobList()->SelectRowAndNotify(2); // Memo
    ASSERT_EQ(panel->GetSelectedJobId(), 13);

    // A job created at the server refreshes the list on a worker thread.
    const int added = sim.AddJob(R"({"mailbox":"Sales","name":"Fresh","pages":1,"formats":["PDF"]})");
    ASSERT_GT(added, 0);
    ASSERT_TRUE(WaitFor([&] { return panel->GetJobList()->GetItemCount() == 4; }));
    EXPECT_EQ(panel->GetSelectedJobId(), 13);

    // The selected job gone: the first row is selected.
    ASSERT_TRUE(sim.DeleteJob(13));
    ASSERT_TRUE(WaitFor([&] { return panel->GetJobList()->GetItemCount() == 3; }));
    // Compared with whatever is on top rather than with a fixed id, because the added job was
    // given no finish time and its place in the list is left open.
    EXPECT_EQ(panel->GetSelectedJobId(), ShownIds(panel).front());
    EXPECT_TRUE(panel->GetSaveAsButton()->IsEnabled());
}

TEST_F(MailBoxPanelTest, OtherHoldersOfTheMailboxKeepTheirSlots)
{
    StartServer(Scenario({{"E_MBOX_PASSWORD", "YES"}}));
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(false, false);
    panel->Update();
    std::shared_ptr<MailBox> mailbox = panel->GetOpenMailBox();
    ASSERT_TRUE(mailbox);
    int foreignRefreshes = 0;
    // The slot writes to a local counter by reference, so it must not outlive it. The scoped
    // connection is declared after the counter and is therefore destroyed, and disconnected,
    // before it.
    boost::signals2::scoped_connection foreign =
        mailbox->JobListRefreshedSignal.connect([&foreignRefreshes] { ++foreignRefreshes; });
    // Showing the mailbox again, and logging out, drop only the page's own slots.
    panel->Update();
    ASSERT_TRUE(panel->GetOpenMailBox());
    ASSERT_TRUE(kvntest::Click(panel->GetMailboxButton()));
    ASSERT_TRUE(WaitFor([&] { return !panel->GetOpenMailBox(); }));
    EXPECT_TRUE(foreign.connected());
    // Earlier refreshes, from showing the mailbox again for example, may have counted already, so
    // the check is for one more than this value. It is made straight after Refresh(), which means
    // the signal has to be raised before that call returns.
    const int before = foreignRefreshes;
    ASSERT_TRUE(mailbox->Refresh());
    EXPECT_EQ(foreignRefreshes, before + 1);
}

TEST_F(MailBoxPanelTest, DeleteAsksWithTheNamesAndDeletesOnYes)
{
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(false, false);
    panel->Update();
    ASSERT_EQ(panel->GetSelectedJobId(), 12);
    {
        kvntest::ModalExpectations modal;
        // The expectation is set up before the click because the dialog runs its own event loop
        // inside SendMouse(), and the test gets control back when the question has been answered.
        // The answer here is No, so the job has to stay.
        modal.ExpectMessage("You are about to delete image Letter in mailbox Sales. Do you want to continue?",
                            wxID_NO);
        kvntest::SendMouse(panel->GetDeleteButton(), wxEVT_LEFT_UP);
    }
    EXPECT_EQ(panel->GetJobList()->GetItemCount(), 3);
    {
        kvntest::ModalExpectations modal;
        modal.ExpectMessage("delete image Letter in mailbox Sales", wxID_YES);
        kvntest::SendMouse(panel->GetDeleteButton(), wxEVT_LEFT_UP);
    }
    // The server's deletion event refreshes the list.
    ASSERT_TRUE(WaitFor([&] { return panel->GetJobList()->GetItemCount() == 2; }));
    EXPECT_EQ(ShownIds(panel), (std::vector<int>{11, 13}));
}

TEST_F(MailBoxPanelTest, FailedDeleteSaysSo)
{
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(false, false);
    panel->Update();
    // The fault is set after Update(), so logging in and listing the jobs have already gone
    // through, and it names the one call that deletes. Two dialogs are then due: the question,
    // answered Yes, and the error.
    ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_deleteJobInMailbox"})"));
    kvntest::ModalExpectations modal;
    modal.ExpectMessage("delete image Letter", wxID_YES);
    modal.ExpectMessage("Error... Unexpected error from the Torvo server.", wxID_OK);
    kvntest::SendMouse(panel->GetDeleteButton(), wxEVT_LEFT_UP);
}

TEST_F(MailBoxPanelTest, SaveAsReportsProgressAndEnd)
{
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(false, false);
    // CreateTempFileName() makes an empty file to reserve a unique name. That file has to go
    // before a folder of the same name can be created.
    plugin->saveFolder = wxFileName::CreateTempFileName(wxS("kvnsave"));
    wxRemoveFile(plugin->saveFolder);
    ASSERT_TRUE(wxMkdir(plugin->saveFolder));
    panel->Update();
    kvntest::SendMouse(panel->GetSaveAsButton(), wxEVT_LEFT_UP);
    // The wait ends on a failure as well, so a broken download is reported by the checks below and
    // not as a timeout.
    ASSERT_TRUE(WaitFor([&] { return plugin->collectCalls > 0 || events.HasTaskType(TaskFailed); }));
    EXPECT_EQ(plugin->acquireCalls, 1);
    EXPECT_TRUE(events.HasTask(TaskStarted, "Please wait..."));
    EXPECT_TRUE(events.HasTask(TaskProgress, "Saving To Disk... 100%"));
    EXPECT_TRUE(events.HasTaskType(TaskCompleted));
    EXPECT_FALSE(events.HasTaskType(TaskFailed));
    EXPECT_EQ(plugin->collectCalls, 1);
    // Neither acquire mode nor an asynchronous host: the dialog stays.
    EXPECT_EQ(events.closeRequests, 0);
    wxArrayString files;
    wxDir::GetAllFiles(plugin->saveFolder, &files);
    // The selected job is Letter, the newest, and it has three pages.
    EXPECT_EQ(files.size(), 3u); // one file a page
    wxFileName::Rmdir(plugin->saveFolder, wxPATH_RMDIR_RECURSIVE);
}

TEST_F(MailBoxPanelTest, AcquireFailingHalfwayEndsTheTaskAsFailed)
{
    StartServer(Scenario({}, R"("nextJobId":40,)"));
    // A finish time of 1900000000 lies in 2030, later than the other three jobs, so Big sorts to
    // the top and is selected by Update(). Of its 3000000 bytes the read fails at offset 1048576,
    // about a third of the way, when the transfer is well under way.
    const int big = sim.AddJob(
        R"({"mailbox":"Sales","name":"Big","pages":1,"formats":["PDF"],"syntheticSize":3000000,"finishTime":1900000000})");
    ASSERT_GT(big, 0);
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(true, true);
    plugin->saveFolder = wxFileName::CreateTempFileName(wxS("kvnsave"));
    wxRemoveFile(plugin->saveFolder);
    ASSERT_TRUE(wxMkdir(plugin->saveFolder));
    panel->Update();
    ASSERT_EQ(panel->GetSelectedJobId(), big);
    ASSERT_TRUE(
        sim.Fault(R"({"kind":"failRead","call":"SCAN_getDataInMailbox","offset":1048576,"code":-17})"));
    panel->AcquireSelectedJob();
    ASSERT_TRUE(WaitFor([&] { return events.HasTaskType(TaskFailed); }));
    EXPECT_EQ(plugin->collectCalls, 0);
    EXPECT_EQ(events.closeRequests, 0);
    EXPECT_FALSE(events.tasks.back().text.empty());
    wxFileName::Rmdir(plugin->saveFolder, wxPATH_RMDIR_RECURSIVE);
}

TEST_F(MailBoxPanelTest, AcquireStartsOneDownloadAndClosesAfterIt)
{
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(true, true);
    plugin->saveFolder = wxFileName::CreateTempFileName(wxS("kvnsave"));
    wxRemoveFile(plugin->saveFolder);
    ASSERT_TRUE(wxMkdir(plugin->saveFolder));
    panel->Update();
    panel->AcquireSelectedJob();
    // The host's controls go off at once; a second press starts nothing.
    ASSERT_FALSE(events.tasks.empty());
    // There is no waiting before this check: the start has to be reported before
    // AcquireSelectedJob() returns.
    EXPECT_EQ(events.tasks.front().type, TaskStarted);
    panel->AcquireSelectedJob();
    EXPECT_EQ(plugin->acquireCalls, 1);
    ASSERT_TRUE(WaitFor([&] { return events.closeRequests > 0; }));
    EXPECT_TRUE(events.HasTask(TaskProgress, "Acquiring... 100%"));
    EXPECT_EQ(plugin->collectCalls, 1);
    EXPECT_EQ(events.closeRequests, 1);
    // Once ended, the next acquisition may start.
    panel->AcquireSelectedJob();
    // The close request was merely recorded, so the panel is still there and can be used again.
    // The counters are not reset, hence 2 for the second round.
    EXPECT_EQ(plugin->acquireCalls, 2);
    ASSERT_TRUE(WaitFor([&] { return events.closeRequests == 2; }));
    wxFileName::Rmdir(plugin->saveFolder, wxPATH_RMDIR_RECURSIVE);
}

TEST_F(MailBoxPanelTest, HostAnswersToAcquire)
{
    // One row for each kind of host answer. A result of 0 means the job was taken, the 1 used here
    // a refusal. Taken and not asynchronous closes the dialog at once; taken and asynchronous
    // leaves it open, since the download has just begun; a refusal shows the error box and closes
    // nothing in either mode.
    struct Case
    {
        const char* name;
        bool acquireMode;
        bool async;
        int result;
        int closes;
        bool errorBox;
    } cases[] = {
        {"handed over at once closes", true, false, 0, 1, false},
        {"download started waits", true, true, 0, 0, false},
        {"refused shows the error", true, false, 1, 0, true},
        {"refused download shows the error", true, true, 1, 0, true},
    };
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(true, true);
    panel->Update();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The rows share one panel, so the recording starts afresh and the close count belongs to
        // this row alone. The flags are changed on the plugin without telling the panel, which
        // must therefore ask the plugin at each acquisition.
        events = kvntest::RecordingEvents();
        plugin->acquireMode = c.acquireMode;
        plugin->asyncAcquire = c.async;
        plugin->acquireResult = c.result;
        {
            kvntest::ModalExpectations modal;
            if (c.errorBox)
                modal.ExpectMessage("Error... Unexpected error from the Torvo server.", wxID_OK);
            panel->AcquireSelectedJob();
        }
        EXPECT_EQ(events.closeRequests, c.closes);
        // Whatever the answer, the panel is not left disabled by a refusal.
        if (c.result != 0)
        {
            // A refusal, although it shows an error, ends as completed and not as failed, unlike a
            // transfer that breaks off halfway.
            EXPECT_EQ(events.tasks.back().type, TaskCompleted);
        }
        // Row two has started a download that never ends. While one is running another press is
        // ignored, so without this Update() the third row would reach neither the plugin nor its
        // error box.
        if (c.async && c.result == 0)
        {
            // Nothing will come for this fake download: end it by hand.
            panel->Update();
        }
    }
}

TEST_F(MailBoxPanelTest, MappingLinkFollowsTheMappingLibrary)
{
    StartServer(Scenario());
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(false, false);
    panel->Update();
    ASSERT_TRUE(panel->GetMappingLink()->IsShown());
    EXPECT_EQ(panel->GetMappingLink()->GetLabel(), "Map mailbox to folder");

    const wxString folder = wxFileName::CreateTempFileName(wxS("kvnmap"));
    wxRemoveFile(folder);
    ASSERT_TRUE(wxMkdir(folder));
    MailboxIdentity identity{wxS("127.0.0.2"), wxS("Desk"), panel->GetOpenMailBox()->GetMailBoxID(),
                             wxS("Sales"), wxS("pw")};
    // The mapping is made directly in the library, without the panel taking part, and 1 is the
    // result when it succeeds. The link's text catches up with the Update() that follows.
    ASSERT_EQ(DoDirlink(identity, folder), 1);
    panel->Update();
    EXPECT_EQ(panel->GetMappingLink()->GetLabel(), "Folder mapping is enabled");

    // The dialog closed without a change: the link says what the library says.
    {
        kvntest::ModalExpectations modal;
        modal.Expect([](wxDialog*, const kvntest::ModalDialogInfo&) { return wxID_CANCEL; },
                     "mapping dialog");
        // The event goes straight to the link's handlers, and ProcessEvent() returns once the
        // dialog has been closed, so the label can be checked without waiting.
        wxHyperlinkEvent click(panel->GetMappingLink(), panel->GetMappingLink()->GetId(), wxEmptyString);
        panel->GetMappingLink()->GetEventHandler()->ProcessEvent(click);
    }
    EXPECT_EQ(panel->GetMappingLink()->GetLabel(), "Folder mapping is enabled");
    ASSERT_EQ(DoDirlink(identity, wxString()), 0);
    wxFileName::Rmdir(folder, wxPATH_RMDIR_RECURSIVE);
}

TEST_F(MailBoxPanelTest, EngineBoxServerAsksForTheUserFirst)
{
    StartServer(Scenario({{"ENGINEBOX_ENABLED", "YES"}, {"ENGINEBOX_USERAUTH", "INTERNAL"}},
                         R"("engineBox":[{"user":"ann","password":"secret","boxes":["Sales"]}],)"));
    MakePanel(false, false);
    panel->Update();
    EXPECT_TRUE(panel->IsUserBlockShown());
    // Before a user has logged in, the user field holds a prompt in place of a name. The mailbox
    // button, field and label are off until then, because the user comes first and the mailbox
    // second.
    EXPECT_EQ(panel->GetUserField()->GetValue(), "Login to access mailbox");
    EXPECT_FALSE(panel->GetUserField()->IsEnabled());
    EXPECT_FALSE(panel->GetMailboxButton()->IsEnabled());
    EXPECT_FALSE(panel->GetMailboxField()->IsEnabled());
    EXPECT_FALSE(panel->GetMailboxLabel()->IsEnabled());
    EXPECT_EQ(panel->GetUserButton()->GetLabel(), "Login...");
}

namespace
{

// Types into a login dialog's two fields and presses "Login".
void FillAndLogin(wxDialog* dialog, const wxString& first, const wxString& password, bool keep)
{
    // Collects the fields in child order, which is the order of their creation, so the dialog must
    // create the name field before the password field. The function returns void because the fatal
    // assertions inside need it.
    std::vector<wxTextCtrl*> fields;
    for (wxWindow* child : dialog->GetChildren())
    {
        if (auto* field = dynamic_cast<wxTextCtrl*>(child))
            fields.push_back(field);
        if (auto* box = dynamic_cast<wxCheckBox*>(child))
            box->SetValue(keep);
    }
    ASSERT_EQ(fields.size(), 2u);
    fields[0]->SetValue(first);
    fields[1]->SetValue(password);
    ASSERT_TRUE(kvntest::Click(kvntest::FindChild<wxButton>(dialog, wxID_OK)));
}

} // namespace

TEST_F(MailBoxPanelTest, EngineBoxUserThenMailboxThroughTheDialogs)
{
    StartServer(Scenario(
        {{"ENGINEBOX_ENABLED", "YES"}, {"ENGINEBOX_USERAUTH", "INTERNAL"}, {"E_MBOX_PASSWORD", "YES"}},
        R"("engineBox":[{"user":"ann","password":"secret","boxes":["Sales"]}],)"));
    MakePanel(false, false);
    panel->Update();
    {
        kvntest::ModalExpectations modal;
        // The callback runs inside Click(), while the dialog is open. When Click() returns the
        // dialog has closed and the labels can be checked at once.
        modal.ExpectShown([](wxDialog* dialog) { FillAndLogin(dialog, wxS("ann"), wxS("secret"), false); });
        ASSERT_TRUE(kvntest::Click(panel->GetUserButton()));
    }
    EXPECT_EQ(panel->GetUserButton()->GetLabel(), "Log Out");
    EXPECT_EQ(panel->GetUserField()->GetValue(), "ann");
    EXPECT_TRUE(panel->GetMailboxButton()->IsEnabled());
    EXPECT_TRUE(panel->GetMailboxField()->IsEnabled());
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown([](wxDialog* dialog) { FillAndLogin(dialog, wxS("Sales"), wxS("pw"), false); });
        ASSERT_TRUE(kvntest::Click(panel->GetMailboxButton()));
    }
    ASSERT_TRUE(panel->GetOpenMailBox());
    EXPECT_EQ(panel->GetMailboxField()->GetValue(), "Sales");
    // An engine-box mailbox: refresh by hand, no mapping link.
    EXPECT_TRUE(panel->GetRefreshButton()->IsShown());
    EXPECT_FALSE(panel->GetMappingLink()->IsShown());

    // "Log Out" of the user leaves the mailbox and its jobs as they were.
    const int rows = panel->GetJobList()->GetItemCount();
    ASSERT_TRUE(kvntest::Click(panel->GetUserButton()));
    EXPECT_EQ(panel->GetUserButton()->GetLabel(), "Login...");
    EXPECT_FALSE(panel->GetMailboxButton()->IsEnabled());
    EXPECT_TRUE(panel->GetOpenMailBox());
    EXPECT_EQ(panel->GetJobList()->GetItemCount(), rows);
}

TEST_F(MailBoxPanelTest, LoginWithoutKeepingOpensTheDialogAgain)
{
    StartServer(Scenario({{"E_MBOX_PASSWORD", "YES"}}));
    MakePanel(false, false);
    panel->Update();
    ASSERT_TRUE(panel->GetMailboxButton()->IsShown());
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown([](wxDialog* dialog) { FillAndLogin(dialog, wxS("Sales"), wxS("pw"), false); });
        ASSERT_TRUE(kvntest::Click(panel->GetMailboxButton()));
    }
    ASSERT_TRUE(panel->GetOpenMailBox());
    // The box was left unticked, so there is no stored login to forget, and the button offers
    // another mailbox in place of a log-out.
    EXPECT_EQ(panel->GetMailboxButton()->GetLabel(), "Change Mailbox...");
    EXPECT_EQ(panel->GetJobList()->GetItemCount(), 3);
    {
        // Not a log-out: the dialog again; cancelled, the mailbox stays open.
        kvntest::ModalExpectations modal;
        modal.Expect([](wxDialog*, const kvntest::ModalDialogInfo&) { return wxID_CANCEL; }, "login dialog");
        ASSERT_TRUE(kvntest::Click(panel->GetMailboxButton()));
    }
    EXPECT_TRUE(panel->GetOpenMailBox());
}

TEST_F(MailBoxPanelTest, JobListShowsHeadersAndValuesUncut)
{
    // Sizes of kilobytes and of hundreds of megabytes, a page count of
    // three digits, a name longer than the name column's least width.
    StartServer(R"({"servers":[{"name":"Desk","mailboxes":[{"id":"Sales","password":"pw"}],"jobs":[
        {"id":11,"mailbox":"Sales","name":"Quarterly report","pages":105,"syntheticSize":108442,
         "finishTime":1765800000},
        {"id":12,"mailbox":"Sales","name":"Memo","pages":1,"syntheticSize":400000000,"finishTime":1765890000}
        ]}]})");
    StoreAutoLogin(wxS("Sales"), wxS("pw"));
    MakePanel(false, false);
    panel->Update();
    DVWDataViewListCtrl* list = panel->GetJobList();
    ASSERT_EQ(list->GetItemCount(), 2);
    frame->Layout();
    ASSERT_TRUE(WaitFor([&] { return list->GetColumn(0)->GetWidth() > 0; }));

    wxClientDC dc(list);
    dc.SetFont(list->GetFont());
    std::vector<wxString> texts[4];
    for (unsigned int row = 0; row < 2; ++row)
        for (unsigned int column = 0; column < 4; ++column)
            texts[column].push_back(list->GetTextValue(row, column));
    // 108442 bytes divided by 1024 is 105.9, and 400000000 divided by 1048576 is 381.47, shown as
    // 381.5. Both rows are searched, so the check does not depend on which job is on top.
    EXPECT_NE(std::find(texts[2].begin(), texts[2].end(), wxString("105.9 KB")), texts[2].end());
    EXPECT_NE(std::find(texts[2].begin(), texts[2].end(), wxString("381.5 MB")), texts[2].end());
    int others = 0;
    for (unsigned int column = 0; column < 4; ++column)
    {
        wxDataViewColumn* shown = list->GetColumn(column);
        SCOPED_TRACE(shown->GetTitle().utf8_string());
        const int width = shown->GetWidth();
        EXPECT_LE(list->HeaderWidthNeeded(column), width) << "header with its sort arrow";
        // A second measure that does not rest on the list's own calculation: the bare text in the
        // list's font has to be strictly narrower than the column.
        EXPECT_LT(dc.GetTextExtent(shown->GetTitle()).x, width);
        for (const wxString& text : texts[column])
        {
            EXPECT_LE(list->CellWidthNeeded(column, text), width) << text;
            EXPECT_LT(dc.GetTextExtent(text).x, width) << text;
        }
        // Column 0 is left out of the sum because it gets the remainder. The check after the loop
        // allows four pixels in all: with a client width of 600, the four columns together must
        // cover at least 596.
        if (column > 0)
            others += width;
    }
    // The name takes what the other columns leave.
    EXPECT_GE(list->GetColumn(0)->GetWidth() + others + 2, list->GetClientSize().x - 2);
}

// The add-server dialog against simulated servers: the list that broadcast
// discovery fills, the address rules, every refusal, a successful add and the
// advanced search round trip.

#include "kvnui/addserverdlg.h"

#include "kvnui/advancesearchdialog.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/iptextctrl.h"
#include "kvnui/serversdatastore.h"
#include "kvnui/serversmanagementdlgcontroller.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#if defined(KVN_TEST_HAVE_SIMULATOR)
#include "tests/support/torvofixture.h"

namespace
{

using kvntest::ButtonLabelled;
using kvntest::ChildrenOf;

// Drives the add-server dialog through events sent to its controls and checks what it shows,
// stores and reports. One simulator serves the suite, while each test gets a new dialog, an empty
// call recorder and an empty recent-server list. A test types an address or selects a row,
// triggers the add, then compares the banner, the saved config and the recorded calls. Refusals
// are checked right after the click, since the event is handled before it returns; discovery
// answers and the closing of the dialog are waited for.
void Click(wxButton* button)
{
    // A failed ASSERT_TRUE returns from this function only: the calling test goes on, with the
    // failure recorded.
    ASSERT_TRUE(button);
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

// What the scan panel hears, in order.
class RecordingEvents : public IKVNUIEvents
{
public:
    void OnActionStateChanged(bool) override { calls.push_back("action"); }
    void OnTaskEvent(TaskEventType, const wxString&) override { calls.push_back("task"); }
    void OnAlertEvent(const AlertData&) override { calls.push_back("alert"); }
    void OnNewServerAdded(const FavServerData& server) override
    {
        calls.push_back("added " + server.name + " " + server.ip + " " + server.model);
    }
    void OnServerRemoved(int) override { calls.push_back("removed"); }
    void OnRefresh(const wxString& ip) override { calls.push_back("refresh " + ip); }
    void OnCloseRequest() override { calls.push_back("close"); }

    // Comparing the whole vector checks the order of the calls and also that no other call came in
    // between.
    std::vector<wxString> calls;
};

// Removes the recent servers one by one by address. The dialog refuses a server that is already
// listed, so an entry left by one test would turn a later successful add into a refusal.
void ClearRecentServers()
{
    auto config = KVNDataSource::Get().GetConfig();
    for (const auto& entry : config->GetRecentServers())
        config->RemoveFromRecentServer(entry.ip);
}

class AddServerDlgTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Set before the first dialog of the suite is built. The final 1 replaces a value already
        // in the environment, and the change applies to the whole process.
        setenv("VELKORA_DISCOVERY_MS", "700", 1);
        s_sim = new kvntest::TorvoSim;
        // Servers .2 and .5 can be added; .3 and .4 are found by discovery too but are refused as
        // not supported.
        ASSERT_TRUE(s_sim->Start(R"({"servers": [
            {"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500"},
            {"address": "127.0.0.3", "name": "Old", "dictionaries": {"QM5_SYSTEM": {"ZLCSYSVER": "9.1"}}},
            {"address": "127.0.0.4", "name": "Other", "features": [["TorvoDrovel", "1"]]},
            {"address": "127.0.0.5", "name": "Back", "model": "Torvo 6000"}
        ]})"));
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }

    void SetUp() override
    {
        ClearRecentServers();
        // The simulator outlives the single test, so calls logged for an earlier one must go
        // first.
        s_sim->Expect("clearCallLog");
        owner = new wxFrame(nullptr, wxID_ANY, "panel");
        // The dialog gets the address of the events member, which stays valid because TearDown
        // deletes the dialog before the fixture goes.
        dialog = new AddServerDlg(owner, "Add Torvo Server", &events,
                                  std::make_shared<ServersManagementDlgController>());
        dialog->Show();
        entry = ChildrenOf<wxTextCtrl>(dialog).at(0);
        list = ChildrenOf<DVWDataViewListCtrl>(dialog).at(0);
        // The cast gives null if the window is missing or is no wxButton; Click reports that as a
        // failure.
        add = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK));
        advanced = ButtonLabelled(dialog, "Advanced Search");
        toggle = ChildrenOf<wxBitmapToggleButton>(dialog).at(0);
    }
    void TearDown() override
    {
        // The dialog goes before its parent: deleting it takes it off the frame's list of
        // children, so the frame does not delete it a second time.
        delete dialog;
        // Destroy only schedules the deletion of a frame, hence the event pumping that follows.
        owner->Destroy();
        kvntest::PumpEvents();
        ClearRecentServers();
    }

    // SetValue sends a text event, unlike ChangeValue, so the dialog reacts as it would to typing.
    void Type(const wxString& text) { entry->SetValue(text); }
    void FocusEntry()
    {
        wxFocusEvent focus(wxEVT_SET_FOCUS, entry->GetId());
        focus.SetEventObject(entry);
        entry->ProcessWindowEvent(focus);
    }
    // Pumps events afterwards so that work queued by the Enter handler gets its turn before the
    // caller checks anything.
    void PressEnter()
    {
        wxCommandEvent enter(wxEVT_TEXT_ENTER, entry->GetId());
        enter.SetEventObject(entry);
        entry->ProcessWindowEvent(enter);
        kvntest::PumpEvents();
    }
    // Looks for an exact match in column 1, the address, and gives -1 when no row has it.
    int RowOf(const wxString& ip)
    {
        for (int row = 0; row < list->GetItemCount(); ++row)
            if (list->GetTextValue(row, 1) == ip)
                return row;
        return -1;
    }
    // True once all the given addresses have a row; other rows and the order do not matter.
    bool Listed(std::initializer_list<const char*> ips)
    {
        for (const char* ip : ips)
            if (RowOf(ip) < 0)
                return false;
        return true;
    }

    static kvntest::TorvoSim* s_sim;
    RecordingEvents events;
    wxFrame* owner = nullptr;
    AddServerDlg* dialog = nullptr;
    wxTextCtrl* entry = nullptr;
    DVWDataViewListCtrl* list = nullptr;
    wxButton* add = nullptr;
    wxButton* advanced = nullptr;
    wxBitmapToggleButton* toggle = nullptr;
};

kvntest::TorvoSim* AddServerDlgTest::s_sim = nullptr;

TEST_F(AddServerDlgTest, BroadcastDiscoveryFillsTheList)
{
    EXPECT_EQ(dialog->GetTitle(), "Add Torvo Server");
    EXPECT_FALSE(add->IsEnabled());
    ASSERT_EQ(list->GetColumnCount(), 4u);
    EXPECT_EQ(list->GetColumn(2)->GetTitle(), "Model");
    EXPECT_TRUE(list->GetColumn(3)->IsHidden());
    ASSERT_TRUE(kvntest::WaitFor(
        [&] {
            return Listed({"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
        }));
    // The row is looked up because the order in which servers answer is not fixed.
    const int row = RowOf("127.0.0.2");
    EXPECT_EQ(list->GetTextValue(row, 0), "Front Office");
    EXPECT_EQ(list->GetTextValue(row, 2), "Torvo 4500");
    wxVariant type;
    list->GetValue(type, row, 3);
    EXPECT_EQ(type.GetLong(), 0);
}

TEST_F(AddServerDlgTest, TheAddressToAddFollowsTheEntryAndTheList)
{
    Type("   ");
    EXPECT_FALSE(add->IsEnabled());
    PressEnter();
    EXPECT_TRUE(dialog->GetBannerMessage().empty()) << "Enter does nothing while Add is disabled";

    // Blanks and tabs at both ends are left out of the address to add, while the entry itself
    // keeps them.
    Type("  127.0.0.9 \t");
    EXPECT_EQ(dialog->GetAddressToAdd(), "127.0.0.9");
    EXPECT_TRUE(add->IsEnabled());

    ASSERT_TRUE(kvntest::WaitFor([&] { return Listed({"127.0.0.5"}); }));
    list->SelectRowAndNotify(RowOf("127.0.0.5"));
    EXPECT_EQ(dialog->GetAddressToAdd(), "127.0.0.5");
    EXPECT_EQ(entry->GetValue(), "  127.0.0.9 \t") << "the entry keeps what was typed";
    EXPECT_TRUE(add->IsEnabled());

    FocusEntry();
    EXPECT_EQ(list->GetSelectedRow(), wxNOT_FOUND);
    EXPECT_EQ(dialog->GetAddressToAdd(), "127.0.0.9");

    Type("");
    EXPECT_FALSE(add->IsEnabled());
}

TEST_F(AddServerDlgTest, RefusalsShowInTheBannerAndKeepTheDialogOpen)
{
    ServersDataStore store;
    store.AddServer({"Front Office", "127.0.0.2", "Torvo 4500"});
    // The percent signs would be taken as conversions if the banner text were ever used as a
    // format string.
    store.AddServer({"50%s off %n", "127.0.0.40", ""});

    struct Case
    {
        const char* typed;
        const char* message;
        bool contacted;
    };
    // Names match whatever their case, and the message repeats the typed text without outer
    // blanks, not the stored name. Only a simulated server that gets probed leaves entries in the
    // call log, so .99 counts as not contacted.
    const Case cases[] = {
        {" 127.0.0.2 ", "127.0.0.2 is already added.", false},
        {"FRONT office", "FRONT office is already added.", false},
        {"50%S OFF %N", "50%S OFF %N is already added.", false},
        {"127.0.0.3", "127.0.0.3 is not supported.", true},
        {"127.0.0.4", "127.0.0.4 is not supported.", true},
        {"127.0.0.99", "Invalid server name or IP address.", false},
        {"no-such-host.invalid", "Invalid server name or IP address.", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.typed);
        s_sim->Expect("clearCallLog");
        Type(c.typed);
        Click(add);
        EXPECT_EQ(dialog->GetBannerMessage(), c.message);
        EXPECT_EQ(s_sim->CallLog().size() > 0, c.contacted);
        EXPECT_TRUE(dialog->IsShown());
        EXPECT_TRUE(dialog->IsEnabled()) << "the busy guards are gone";
        EXPECT_TRUE(events.calls.empty());
    }
    Type("127.0.0.5");
    EXPECT_TRUE(dialog->GetBannerMessage().empty()) << "typing clears the banner";
}

TEST_F(AddServerDlgTest, AnAddedServerIsStoredAndTheScanPanelIsTold)
{
    Type("127.0.0.5");
    PressEnter();
    ASSERT_TRUE(kvntest::WaitFor([&] { return !dialog->IsShown(); }));
    EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
    // Only the address was typed, so the name and model must come from the server's answer. The
    // add is reported before the refresh.
    EXPECT_EQ(events.calls, (std::vector<wxString>{"added Back 127.0.0.5 Torvo 6000", "refresh 127.0.0.5"}));

    KVNConfig saved; // the file as another process reads it
    ASSERT_EQ(saved.GetRecentServers().size(), 1u);
    EXPECT_EQ(saved.GetRecentServers()[0].ip, "127.0.0.5");
    EXPECT_EQ(saved.GetRecentServers()[0].name, "Back");
    EXPECT_EQ(saved.GetRecentServers()[0].model, "Torvo 6000");
}

TEST_F(AddServerDlgTest, RunModallyItEndsWithOKOnceTheServerIsAdded)
{
    AddServerDlg modalDialog(owner, "Add Torvo Server", &events,
                             std::make_shared<ServersManagementDlgController>());
    // Must be set up before ShowModal, which does not return until the dialog has ended.
    kvntest::ModalExpectations modal;
    modal.ExpectShown(
        [](wxDialog* shown)
        {
            ChildrenOf<wxTextCtrl>(shown).at(0)->SetValue("127.0.0.2");
            // Takes the helper from kvntest because FindWindow returns a plain wxWindow, which the
            // local Click does not accept.
            EXPECT_TRUE(kvntest::Click(shown->FindWindow(wxID_OK)));
        });
    EXPECT_EQ(modalDialog.ShowModal(), wxID_OK);
    EXPECT_EQ(events.calls,
              (std::vector<wxString>{"added Front Office 127.0.0.2 Torvo 4500", "refresh 127.0.0.2"}));
}

TEST_F(AddServerDlgTest, ActivatingARowAddsIt)
{
    ASSERT_TRUE(kvntest::WaitFor([&] { return Listed({"127.0.0.2"}); }));
    const int row = RowOf("127.0.0.2");
    list->SelectRowAndNotify(row);
    // The event names the row by its item rather than by its index, so the index is converted
    // first.
    wxDataViewEvent activated(wxEVT_DATAVIEW_ITEM_ACTIVATED, list, list->RowToItem(row));
    list->ProcessWindowEvent(activated);
    ASSERT_TRUE(kvntest::WaitFor([&] { return !dialog->IsShown(); }));
    EXPECT_EQ(events.calls.back(), "refresh 127.0.0.2");
}

TEST_F(AddServerDlgTest, TheToggleHidesAndShowsTheList)
{
    const int fullHeight = dialog->GetSize().y;
    toggle->SetValue(true);
    // SetValue on the toggle sends no event, so the dialog has to be told by hand.
    wxCommandEvent toggled(wxEVT_TOGGLEBUTTON, toggle->GetId());
    toggled.SetEventObject(toggle);
    toggle->ProcessWindowEvent(toggled);
    EXPECT_FALSE(list->IsShown());
    EXPECT_LE(dialog->GetSize().y, fullHeight - 160);
    const int shortHeight = dialog->GetSize().y;
    toggle->SetValue(false);
    // The same event serves again: its integer was never set, so it says nothing about the state
    // of the button.
    toggle->ProcessWindowEvent(toggled);
    EXPECT_TRUE(list->IsShown());
    EXPECT_GE(dialog->GetSize().y, shortHeight + 160) << "the dialog is fitted again";
}

TEST_F(AddServerDlgTest, CancellingTheAdvancedSearchEmptiesTheListAndRestartsBroadcast)
{
    ASSERT_TRUE(kvntest::WaitFor([&] { return Listed({"127.0.0.2"}); }));
    kvntest::ModalExpectations modal;
    modal.Expect(
        [](wxDialog* shown, const kvntest::ModalDialogInfo& info)
        {
            // EXPECT is used because ASSERT returns without a value, which a callback that must
            // return the dialog's result cannot do.
            EXPECT_TRUE(dynamic_cast<AdvanceSearchDialog*>(shown));
            EXPECT_EQ(info.title, "Advanced Search");
            return static_cast<int>(wxID_CANCEL);
        },
        "the advanced search");
    Click(advanced);
    // Checked before any events are pumped again, so answers to the restarted broadcast cannot
    // have refilled the list yet.
    EXPECT_EQ(list->GetItemCount(), 0);
    ASSERT_TRUE(kvntest::WaitFor([&] { return Listed({"127.0.0.2", "127.0.0.5"}); }));
}

TEST_F(AddServerDlgTest, AServerChosenInTheAdvancedSearchBecomesTheAddressToAdd)
{
    kvntest::ModalExpectations modal;
    modal.Expect(
        [](wxDialog* shown, const kvntest::ModalDialogInfo&)
        {
            auto* search = dynamic_cast<AdvanceSearchDialog*>(shown);
            EXPECT_TRUE(search);
            if (!search)
                return static_cast<int>(wxID_CANCEL);
            auto fields = ChildrenOf<IPTextCtrl>(search);
            fields.at(0)->SetValue("127.0.0.1");
            fields.at(1)->SetValue("127.0.0.10");
            Click(ButtonLabelled(search, "Go"));
            auto* results = ChildrenOf<DVWDataViewListCtrl>(search).at(0);
            // The range .1 to .10 covers the four simulated servers, so the wanted row is sure to
            // be there once four are listed.
            EXPECT_TRUE(kvntest::WaitFor([&] { return results->GetItemCount() >= 4; }));
            for (int row = 0; row < results->GetItemCount(); ++row)
                if (results->GetTextValue(row, 1) == "127.0.0.5")
                    results->SelectRowAndNotify(row);
            Click(dynamic_cast<wxButton*>(search->FindWindow(wxID_OK)));
            return search->GetReturnCode();
        },
        "the advanced search");
    Click(advanced);
    // Here the chosen address is written into the entry, unlike a row selected in the dialog's own
    // list, which leaves the entry alone.
    EXPECT_EQ(entry->GetValue(), "127.0.0.5");
    EXPECT_EQ(dialog->GetAddressToAdd(), "127.0.0.5");
    EXPECT_TRUE(add->IsEnabled());
}

} // namespace

#endif

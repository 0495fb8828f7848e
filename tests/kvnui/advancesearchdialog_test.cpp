// The advanced search dialog: the range and subnet checks and their
// messages, the keyword filter, the choice of a server, the preferences it
// keeps, and a search against simulated servers.

#include "kvnui/advancesearchdialog.h"

#include "kvnui/discoverycontroller.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/iptextctrl.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <wx/animate.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <filesystem>

#if defined(KVN_TEST_HAVE_SIMULATOR)
#include "tests/support/torvofixture.h"
#endif

namespace
{

using kvntest::ButtonLabelled;
using kvntest::ChildrenOf;

// Drives the advanced search dialog through its controls and a DiscoveryController that the
// fixture creates and shares with it. Tests type two addresses, press Go, and read from the
// controller whether a search started and over which range; most feed results in through
// EmitServerFound instead of the network. Message boxes are answered by ModalExpectations, which
// must exist before the click that raises them. The preferences file lasts from one dialog to the
// next, so the fixture deletes it around each test.
void Click(wxButton* button)
{
    ASSERT_TRUE(button);
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

// Builds a result as discovery would report it, so that the list can be filled without a search.
DiscoveryData Record(const char* ip, const char* name, const char* model)
{
    DiscoveryData data;
    data.ip = ip;
    data.name = name;
    data.model = model;
    return data;
}

class AdvanceSearchDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The file name is joined on without a separator, so the directory text has to end with
        // one.
        prefsPath = std::string(KVNDataSource::Get().GetConfig()->GetConfigDirectory().utf8_str()) +
                    "DiscoveryPreferences";
        // Does nothing when the file does not exist, so the first run needs no special case.
        std::filesystem::remove_all(prefsPath);
        owner = new wxFrame(nullptr, wxID_ANY, "owner");
        // The controller is given the frame's event handler, so the frame must be there first and
        // go last.
        controller = std::make_shared<DiscoveryController>(owner->GetEventHandler());
    }
    void TearDown() override
    {
        // The order matters: the dialog uses the controller, and the controller was given the
        // frame's handler. Closing also writes the preferences, so the file is deleted only at the
        // end.
        Close();
        controller.reset();
        owner->Destroy();
        kvntest::PumpEvents();
        std::filesystem::remove_all(prefsPath);
    }

    // Called by the tests and not by SetUp, so that a test can prepare the preferences file first
    // or open the dialog several times.
    void Open()
    {
        dialog = new AdvanceSearchDialog(owner, "Advanced Search", controller);
        dialog->Show();
        auto fields = ChildrenOf<IPTextCtrl>(dialog);
        // A wrong count returns from Open only and leaves the control pointers unset.
        ASSERT_EQ(fields.size(), 2u);
        first = fields[0];
        second = fields[1];
        mode = ChildrenOf<wxChoice>(dialog).at(0);
        list = ChildrenOf<DVWDataViewListCtrl>(dialog).at(0);
        // The keyword field is taken as the last text control in the dialog, so a text control
        // added after it would be picked up instead.
        keyword = ChildrenOf<wxTextCtrl>(dialog).back();
        go = ButtonLabelled(dialog, "Go");
        ok = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK));
    }
    // May be called twice: the pointer is set to null, and deleting null does nothing. TearDown
    // relies on this after a test that has closed the dialog itself.
    void Close()
    {
        delete dialog;
        dialog = nullptr;
    }
    // SetSelection sends no event, so the change is reported by hand. Range is 0 and subnet is 1.
    void SetMode(int selection)
    {
        mode->SetSelection(selection);
        wxCommandEvent changed(wxEVT_CHOICE, mode->GetId());
        changed.SetInt(selection);
        changed.SetEventObject(mode);
        mode->ProcessWindowEvent(changed);
    }
    std::vector<wxString> Column(int column)
    {
        std::vector<wxString> texts;
        for (int row = 0; row < list->GetItemCount(); ++row)
            texts.push_back(list->GetTextValue(row, column));
        return texts;
    }
    // Counts the static texts in child order; the captions of the two address fields are 1 and 2.
    wxString Label(int index) { return ChildrenOf<wxStaticText>(dialog).at(index)->GetLabel(); }

    std::string prefsPath;
    wxFrame* owner = nullptr;
    std::shared_ptr<DiscoveryController> controller;
    AdvanceSearchDialog* dialog = nullptr;
    IPTextCtrl* first = nullptr;
    IPTextCtrl* second = nullptr;
    wxChoice* mode = nullptr;
    DVWDataViewListCtrl* list = nullptr;
    wxTextCtrl* keyword = nullptr;
    wxButton* go = nullptr;
    wxButton* ok = nullptr;
};

TEST_F(AdvanceSearchDialogTest, OpensInRangeModeWithTheDefaults)
{
    Open();
    EXPECT_EQ(dialog->GetTitle(), "Advanced Search");
    EXPECT_EQ(mode->GetSelection(), 0);
    EXPECT_EQ(mode->GetString(0), "IP Range");
    EXPECT_EQ(mode->GetString(1), "Subnet");
    EXPECT_EQ(Label(1), "From_IP:");
    EXPECT_EQ(Label(2), "To_IP:");
    EXPECT_EQ(first->GetAddress(), "");
    EXPECT_EQ(second->GetAddress(), "");
    EXPECT_FALSE(ok->IsEnabled());
    EXPECT_TRUE(go->IsEnabled());
    ASSERT_EQ(list->GetColumnCount(), 3u);
    EXPECT_EQ(list->GetColumn(0)->GetTitle(), "Server");
    EXPECT_EQ(list->GetColumn(1)->GetTitle(), "IP Address");
    EXPECT_EQ(list->GetColumn(2)->GetTitle(), "Model");
    EXPECT_EQ(list->GetColumn(0)->GetWidth(), 180);
    EXPECT_EQ(list->GetColumn(1)->GetWidth(), 120);
}

TEST_F(AdvanceSearchDialogTest, TheBusyAnimationIsTheSmallLoaderAndHiddenUntilASearch)
{
    Open();
    auto* animation = ChildrenOf<wxAnimationCtrl>(dialog).at(0);
    EXPECT_FALSE(animation->IsShown());
    EXPECT_TRUE(animation->GetAnimation().IsOk());
    EXPECT_EQ(animation->GetSize(), wxSize(16, 16));
    // Two valid addresses in the right order let Go start at once, with no question that would
    // hold up the check of the animation.
    first->SetValue("127.0.0.1");
    second->SetValue("127.0.0.2");
    Click(go);
    EXPECT_TRUE(animation->IsShown());
    EXPECT_TRUE(animation->IsPlaying());
}

// Each "Go" with the fields given: the question or refusal shown, the answer,
// and whether (and over which addresses) a search started.
TEST_F(AdvanceSearchDialogTest, RangeAndSubnetChecks)
{
    struct Case
    {
        int mode;
        const char* first;
        const char* second;
        const char* message; // nullptr: no box
        int answer;
        const char* from; // nullptr: no search
        const char* to;
    };
    const Case cases[] = {
        {0, "127.0.0.0", "127.0.1.255", nullptr, 0, "127.0.0.0", "127.0.1.255"},
        {0, "127.0.0.0", "127.0.2.0", "heavy network traffic (513 addresses)", wxID_NO, nullptr, nullptr},
        {0, "127.0.0.0", "127.0.2.0", "(513 addresses)", wxID_YES, "127.0.0.0", "127.0.2.0"},
        {0, "127.0.0.1", "127.0.0.10", nullptr, 0, "127.0.0.1", "127.0.0.10"},
        {0, "0.0.0.0", "255.255.255.255", "Searching the full range of IP address is not advisable.", wxID_OK,
         nullptr, nullptr},
        {0, "0.0.0.1", "255.255.255.255", "(4294967295 addresses)", wxID_NO, nullptr, nullptr},
        {0, "127.0.0.10", "127.0.0.1", "The \"From\" address must precede the \"To\" address.", wxID_OK,
         nullptr, nullptr},
        {0, "127.0.0.5", "127.0.0.5", "The \"From\" address must precede the \"To\" address.", wxID_OK,
         nullptr, nullptr},
        {0, " . . . ", "127.0.0.5", "The IP Address(es) are invalid.", wxID_OK, nullptr, nullptr},
        {1, "127.0.1.77", "255.255.254.0", nullptr, 0, "127.0.0.0", "127.0.1.255"},
        {1, "127.0.1.77", "255.255.252.0", "(1024 addresses)", wxID_NO, nullptr, nullptr},
        {1, "127.0.1.77", "255.255.255.255", nullptr, 0, "127.0.1.77", "127.0.1.77"},
        {1, "127.9.9.9", "0.0.0.0", "(4294967296 addresses)", wxID_NO, nullptr, nullptr},
        {1, "127.0.1.77", "255.255.0.255", "The Subnet Mask is invalid.", wxID_OK, nullptr, nullptr},
        {1, "127.0.1.77", "255.254.255.0", "The Subnet Mask is invalid.", wxID_OK, nullptr, nullptr},
        {1, "127.0.1.77", "255.255.255.3", "The Subnet Mask is invalid.", wxID_OK, nullptr, nullptr},
        {1, "127.0.1.77", " . . . ", "The IP Address(es) are invalid.", wxID_OK, nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        Open();
        SetMode(c.mode);
        first->SetValue(c.first);
        second->SetValue(c.second);
        {
            // With no expectation set, any box fails the test, so the cases without a message also
            // check that none appears.
            kvntest::ModalExpectations modal;
            if (c.message)
                modal.ExpectMessage(c.message, c.answer);
            Click(go);
        }
        EXPECT_EQ(controller->IsRunning(), c.from != nullptr);
        if (c.from)
        {
            // The controller holds the range worked out from the fields, which in subnet mode
            // differs from the typed texts.
            EXPECT_EQ(controller->GetRangeFrom(), c.from);
            EXPECT_EQ(controller->GetRangeTo(), c.to);
            EXPECT_FALSE(go->IsEnabled());
            EXPECT_FALSE(mode->IsEnabled());
        }
        else
        {
            EXPECT_TRUE(go->IsEnabled());
            EXPECT_TRUE(mode->IsEnabled());
        }
        // The cases share one controller, so a search left running would spoil the IsRunning check
        // of the next case.
        Close();
        EXPECT_FALSE(controller->IsRunning()) << "closing stops the search";
    }
}

TEST_F(AdvanceSearchDialogTest, TheWarningShowsTheWholeCountAndItsCaption)
{
    // Both ends count, which gives 2 to the power of 32. That is one more than 32 bits can hold,
    // so the size needs a 64-bit type.
    EXPECT_EQ(AdvanceSearchDialog::SearchSize("0.0.0.0", "255.255.255.255"), 4294967296ull);
    EXPECT_EQ(AdvanceSearchDialog::HeavyTrafficMessage(4294967296ull),
              "This search may result in heavy network traffic (4294967296 addresses).\nThis may impact the "
              "performance of your network.\n\nDo you wish to continue?");
    Open();
    first->SetValue("127.0.0.0");
    second->SetValue("127.0.4.0");
    kvntest::ModalExpectations modal;
    modal.Expect(
        [](wxDialog*, const kvntest::ModalDialogInfo& info)
        {
            EXPECT_EQ(info.title, "IP Range Warning");
            EXPECT_NE(info.message.Find("(1025 addresses)"), wxNOT_FOUND) << info.message;
            return static_cast<int>(wxID_NO);
        },
        "the traffic warning");
    Click(go);
}

TEST_F(AdvanceSearchDialogTest, SwitchingModesShowsTheStoredTextsNotWhatWasTyped)
{
    Open();
    first->SetValue("127.0.0.1");
    second->SetValue("127.0.0.10");
    Click(go); // stored as the range
    // Go disables the mode choice while a search runs, so the search is ended before the mode is
    // changed.
    controller->StopDiscovery();
    SetMode(1);
    EXPECT_EQ(Label(1), "Subnet Address:");
    EXPECT_EQ(Label(2), "Subnet Mask:");
    EXPECT_EQ(first->GetAddress(), "");
    first->SetValue("127.0.5.1");
    second->SetValue("255.255.255.0");
    SetMode(0);
    EXPECT_EQ(first->GetAddress(), "127.0.0.1");
    EXPECT_EQ(second->GetAddress(), "127.0.0.10");
    SetMode(1);
    // Go stores the texts of the current mode and switching does not, so the range came back above
    // while the subnet is empty again.
    EXPECT_EQ(first->GetAddress(), "") << "typed but never searched";
}

TEST_F(AdvanceSearchDialogTest, KeywordFilterAndKeyOrder)
{
    Open();
    controller->EmitServerFound(Record("127.0.0.9", "Front Office", "Torvo 4500"));
    controller->EmitServerFound(Record("127.0.0.10", "back room", "Torvo 6000"));
    controller->EmitServerFound(Record("127.0.0.2", "Lobby", ""));
    // Until the keyword changes, a row is added at the end as each record arrives, with no
    // sorting.
    EXPECT_EQ(Column(1), (std::vector<wxString>{"127.0.0.9", "127.0.0.10", "127.0.0.2"})) << "arrival order";

    const std::pair<const char*, std::vector<wxString>> cases[] = {
        {"", {"127.0.0.10", "127.0.0.2", "127.0.0.9"}}, // text order of the addresses
        {"  FRONT ", {"127.0.0.9"}},
        {"6000", {"127.0.0.10"}},
        {"0.0.2", {"127.0.0.2"}},
        {"o", {"127.0.0.10", "127.0.0.2", "127.0.0.9"}},
        {"nothing", {}},
    };
    for (const auto& c : cases)
    {
        keyword->SetValue(c.first);
        EXPECT_EQ(Column(1), c.second) << '"' << c.first << '"';
    }

    // A new record passes the filter as it arrives; an address seen again
    // replaces the stored record and is listed again.
    keyword->SetValue("room");
    controller->EmitServerFound(Record("127.0.0.10", "back room 2", "Torvo 6000"));
    controller->EmitServerFound(Record("127.0.0.3", "Store", ""));
    EXPECT_EQ(Column(0), (std::vector<wxString>{"back room", "back room 2"}));
    keyword->SetValue("");
    // The rebuild reads the stored records, one for each address, so the doubled row is gone. The
    // order is that of .10, .2, .3 and .9.
    EXPECT_EQ(Column(0), (std::vector<wxString>{"back room 2", "Lobby", "Store", "Front Office"}));
}

TEST_F(AdvanceSearchDialogTest, ChoosingAServer)
{
    Open();
    controller->EmitServerFound(Record("127.0.0.9", "Front Office", "Torvo 4500"));
    controller->EmitServerFound(Record("127.0.0.10", "Back", "Torvo 6000"));
    EXPECT_FALSE(ok->IsEnabled());
    // Rows are in arrival order here, so row 1 is the second record, 127.0.0.10.
    list->SelectRowAndNotify(1);
    EXPECT_TRUE(ok->IsEnabled());
    Click(ok);
    // The dialog was opened with Show, so OK hides it and sets the return code; the object stays
    // and can still be asked for the chosen server.
    EXPECT_FALSE(dialog->IsShown());
    EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
    EXPECT_EQ(dialog->GetSelectedServer().ip, "127.0.0.10");
    EXPECT_EQ(dialog->GetSelectedServer().name, "Back");
    EXPECT_EQ(dialog->GetSelectedServer().model, "Torvo 6000");

    // A double click chooses the row as well.
    Close();
    Open();
    controller->EmitServerFound(Record("127.0.0.9", "Front Office", "Torvo 4500"));
    list->SelectRowAndNotify(0);
    wxDataViewEvent activated(wxEVT_DATAVIEW_ITEM_ACTIVATED, list, list->RowToItem(0));
    list->ProcessWindowEvent(activated);
    EXPECT_EQ(dialog->GetReturnCode(), wxID_OK);
    EXPECT_EQ(dialog->GetSelectedServer().ip, "127.0.0.9");
}

TEST_F(AdvanceSearchDialogTest, ThePreferencesFileAfterClosing)
{
    Open();
    first->SetValue("127.0.0.1");
    second->SetValue("127.0.0.10");
    Click(go);
    // The choice is disabled during the search that Go started, but an event sent by hand reaches
    // the dialog all the same.
    SetMode(1);
    first->SetValue("127.0.5.9");
    second->SetValue("255.255.255.0");
    Close();
    EXPECT_EQ(kvntest::ReadFile(prefsPath), "22 serialization::archive 18 0 0 9 127.0.0.1 10 127.0.0.10 "
                                            "9 127.0.5.9 13 255.255.255.0\n");

    // Reopened: the range shows, the subnet is there on switching.
    Open();
    EXPECT_EQ(first->GetAddress(), "127.0.0.1");
    EXPECT_EQ(second->GetAddress(), "127.0.0.10");
    SetMode(1);
    EXPECT_EQ(first->GetAddress(), "127.0.5.9");
    // Texts that are not addresses leave the file's values alone.
    first->SetValue("127.0.6");
    second->SetValue(" . . . ");
    Close();
    EXPECT_EQ(kvntest::ReadFile(prefsPath), "22 serialization::archive 18 0 0 9 127.0.0.1 10 127.0.0.10 "
                                            "9 127.0.5.9 13 255.255.255.0\n");
}

// Closing writes back only the texts the user changed: what another program
// saved meanwhile for the others stays.
TEST_F(AdvanceSearchDialogTest, ClosingWritesOnlyWhatTheUserChanged)
{
    kvntest::WriteFile(prefsPath, "22 serialization::archive 18 0 0 9 127.0.0.1 10 127.0.0.10 "
                                  "9 127.0.5.9 13 255.255.255.0\n");
    Open();
    // The only field changed by hand, and so the only value that closing may write.
    first->SetValue("127.0.0.2");
    // Another program saves a subnet and a range end while the dialog is open.
    kvntest::WriteFile(prefsPath, "22 serialization::archive 18 0 0 9 127.0.0.1 10 127.0.0.20 "
                                  "9 127.0.6.0 11 255.255.0.0\n");
    Close();
    // The range start is the user's .2, and the other three values are those saved meanwhile.
    // Writing back what was read at opening would have restored .10 and the old subnet.
    EXPECT_EQ(kvntest::ReadFile(prefsPath), "22 serialization::archive 18 0 0 9 127.0.0.2 10 127.0.0.20 "
                                            "9 127.0.6.0 11 255.255.0.0\n");
}

TEST_F(AdvanceSearchDialogTest, HostilePreferencesFilesOpenWithTheDefaultsAndNoMessage)
{
    const std::string head = "22 serialization::archive 18 0 0 ";
    // In turn: a length far beyond the text that follows, a range start that is no address, a
    // length of 8000 digits that no integer type holds, and a file without the header. The third
    // has two good addresses before the bad length, yet the first field must stay empty, so a file
    // that breaks off is not used in part.
    const std::string files[] = {
        head + "99999999999 127.0.0.1",
        head + "7 300.1.1 10 127.0.0.10",
        head + "9 127.0.0.1 10 127.0.0.10 " + std::string(8000, '9'),
        "garbage",
    };
    for (const std::string& bytes : files)
    {
        kvntest::WriteFile(prefsPath, bytes);
        kvntest::ModalExpectations none; // any box fails the test
        Open();
        EXPECT_EQ(first->GetAddress(), "");
        Close();
    }
}

// The model column takes the width the other two leave; where that would be
// negative it keeps the list's minimum, since a negative width means
// "automatic" to the list. GTK answers -1 for the scroll-bar arrow metric.
TEST(AdvanceSearchLayoutTest, TheModelColumnTakesTheRestButNeverANegativeWidth)
{
    struct Case
    {
        int list, server, address, arrow, expected;
    };
    // The width is the list less both columns, the arrow and 10 more pixels: 510 - 180 - 120 - 16
    // - 10 = 184. An arrow of -1 counts as 0, giving 200 and not 201. With a list of 300 the sum
    // is -26, so the minimum is used.
    const Case cases[] = {
        {510, 180, 120, 16, 184},
        {510, 180, 120, -1, 200},
        {510, 180, 120, 0, 200},
        {340, 180, 120, -1, wxDVC_DEFAULT_MINWIDTH},
        {0, 180, 120, -1, wxDVC_DEFAULT_MINWIDTH},
        {300, 180, 120, 16, wxDVC_DEFAULT_MINWIDTH},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AdvanceSearchDialog::ModelColumnWidth(c.list, c.server, c.address, c.arrow), c.expected)
            << c.list << " " << c.arrow;
}

TEST_F(AdvanceSearchDialogTest, TheModelColumnFollowsTheDialogsWidth)
{
    Open();
    dialog->SetSize(wxSize(900, dialog->GetSize().y));
    // Sends the size event at once, so the new column width does not depend on when the window
    // system reports the change.
    dialog->SendSizeEvent();
    kvntest::PumpEvents();
    // Leaves out the same 10 pixels as the layout does, but no arrow width.
    const int rest = list->GetSize().x - list->GetColumn(0)->GetWidth() - list->GetColumn(1)->GetWidth() - 10;
    EXPECT_GT(rest, 150);
    // The native list may give its last column the few pixels left over.
    EXPECT_TRUE(kvntest::WaitFor([&] { return list->GetColumn(2)->GetWidth() >= rest; }, 2000))
        << "expected " << rest << ", got " << list->GetColumn(2)->GetWidth();
    EXPECT_LE(list->GetColumn(0)->GetWidth() + list->GetColumn(1)->GetWidth() +
                  list->GetColumn(2)->GetWidth(),
              list->GetSize().x)
        << "no column runs past the list";
}

#if defined(KVN_TEST_HAVE_SIMULATOR)

TEST_F(AdvanceSearchDialogTest, ARangeSearchListsTheSimulatedServers)
{
    // Long enough for the answers of a simulator slowed by a loaded machine.
    setenv("VELKORA_DISCOVERY_MS", "3000", 1);
    // Local to this test, so it is gone before TearDown closes the dialog; by then the search has
    // ended.
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(R"({"servers":[
        {"address":"127.0.0.2","name":"Front","model":"Torvo 4500"},
        {"address":"127.0.0.7","name":"Back","model":"Torvo 6000"},
        {"address":"127.0.0.20","name":"Outside","model":"Torvo 6000"}]})"));
    Open();
    first->SetValue("127.0.0.1");
    second->SetValue("127.0.0.10");
    Click(go);
    // Results arrive through the event loop, so the rows appear only while WaitFor is running it.
    ASSERT_TRUE(kvntest::WaitFor([&] { return list->GetItemCount() >= 2; }));
    EXPECT_EQ(Column(0), (std::vector<wxString>{"Front", "Back"}));
    // The search time ends: the controls come back and the animation stops.
    ASSERT_TRUE(kvntest::WaitFor([&] { return go->IsEnabled(); }, 15000));
    EXPECT_TRUE(mode->IsEnabled());
    // Checked again after the search has ended, so a late answer would show. The server at .20
    // lies outside .1 to .10 and must not be listed.
    EXPECT_EQ(list->GetItemCount(), 2);
}

#endif

} // namespace

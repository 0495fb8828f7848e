// The scan panel in a host dialog against simulated servers: construction
// and states by the window tree, the server chooser, connecting and its
// failures, adding and removing servers, task, alert and close events, and a
// panel destroyed while its server still reports.

#include "kvnui/kvnui.h"

#include "hosts/guihost/guihostplugin.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvnservices/devpreferences.h"
#include "kvnui/bottomalertpanel.h"
#include "kvnui/functionnotavailablepanel.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/loadingpanel.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/mailboxpanel.h"
#include "kvnui/mailboxlogindlg.h"
#include "kvnui/progresspanel.h"
#include "kvnui/settingssavepanel.h"
#include "platform/desktopopen.h"
#include "platform/registry.h"
#include "tests/kvnui/contentpanelfixture.h"
#include "tests/platform/lockholder.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/accel.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/uiaction.h>

#include <atomic>
#include <type_traits>
#include <thread>

// Neither interface can be deleted through its base type.
static_assert(!std::is_destructible<IPlugin>::value, "IPlugin is deleted by its owner's type only");
static_assert(!std::is_destructible<IKVNUIEvents>::value, "IKVNUIEvents is deleted by its owner's type only");
static_assert(std::has_virtual_destructor<KVNUI>::value, "the panel is deleted as a window");

namespace
{

using kvntest::ChildrenOf;

const char* const kTwoServers = R"({"servers": [
  {"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500",
   "mailboxes": [{"id": "Sales", "password": "1234"}]},
  {"address": "127.0.0.3", "name": "Back Office", "model": "Torvo 5500"},
  {"address": "127.0.0.4", "name": "Reported Old", "model": "Torvo 900",
   "dictionaries": {"QM5_SYSTEM": {"ZLCSYSVERNUM": "9", "ZLCSYSVER": "9.0.1"}}},
  {"address": "127.0.0.5", "name": "Reported Other", "model": "Drovel 1",
   "features": [["UTF8_VERSION", "2"], ["TorvoDrovel", "1"]]}
]})";

// Nothing listens there.
const char* const kSilentAddress = "127.0.0.9";

// The host's plug-in interface, which also notes what the panel showed at
// the moment it asked to connect.
class RecordingPlugin : public GuiHostPlugin
{
public:
    using GuiHostPlugin::GuiHostPlugin;

    bool Connect(const wxString& ip) override
    {
        if (panel)
        {
            statesAtConnect.push_back(panel->GetUIState());
            loadingTextAtConnect =
                wxDynamicCast(panel->FindWindow("LoadingPanel"), LoadingPanel)->GetDetailText()->GetLabel();
        }
        return GuiHostPlugin::Connect(ip);
    }

    KVNUI* panel = nullptr;
    std::vector<KVNUI::UIState> statesAtConnect;
    wxString loadingTextAtConnect;
};

// The first window of type T below parent, at any depth.
template <class T>
T* Descendant(wxWindow* parent)
{
    for (wxWindow* child : parent->GetChildren())
    {
        if (auto* typed = dynamic_cast<T*>(child))
            return typed;
        if (T* deeper = Descendant<T>(child))
            return deeper;
    }
    return nullptr;
}

template <class T>
T* ChildOf(wxWindow* parent)
{
    auto all = ChildrenOf<T>(parent);
    return all.empty() ? nullptr : all.front();
}

// Runs a real (not yielding) event loop until cond() holds or the time is
// up, as the host application's loop runs the panel.
bool RunLoopUntil(const std::function<bool()>& cond, int timeoutMs = 15000)
{
    if (cond())
        return true;
    wxGUIEventLoop loop;
    wxTimer timer;
    wxStopWatch watch;
    timer.Bind(wxEVT_TIMER,
               [&](wxTimerEvent&)
               {
                   if (cond() || watch.Time() > timeoutMs)
                       loop.Exit();
               });
    timer.Start(5);
    loop.Run();
    timer.Stop();
    return cond();
}

// Escape pressed in a dialog, as the dialog's key hook receives it.
void PressEscape(wxDialog* dialog)
{
    wxKeyEvent key(wxEVT_CHAR_HOOK);
    key.m_keyCode = WXK_ESCAPE;
    key.SetEventObject(dialog);
    dialog->ProcessWindowEvent(key);
}

void AddRecent(const wxString& ip, const wxString& name)
{
    KVNConfig::KVNConfigServerEntry entry;
    entry.ip = ip;
    entry.name = name;
    entry.model = "Torvo";
    KVNDataSource::Get().GetConfig()->AddToRecentServer(entry);
}

std::vector<wxString> RecentAddresses()
{
    std::vector<wxString> ips;
    for (const auto& entry : KVNDataSource::Get().GetConfig()->GetRecentServers())
        ips.push_back(entry.ip);
    return ips;
}

std::vector<wxString> ChooserLines(wxChoice* choice)
{
    std::vector<wxString> lines;
    for (unsigned i = 0; i < choice->GetCount(); ++i)
        lines.push_back(choice->GetString(i));
    return lines;
}

class KVNUITest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(sim.Start(kTwoServers)); }

    void TearDown() override
    {
        if (dialog)
            delete dialog.get();
        kvntest::PumpEvents();
    }

    // The panel in a dialog as a host shows it; not modal unless a test runs
    // it so.
    template <class Panel = KVNUI>
    void Open(bool acquireMode = true, bool async = true)
    {
        plugin = std::make_shared<RecordingPlugin>(acquireMode, async, kvntest::MakeTempDir("saved").c_str());
        dialog = new wxDialog(nullptr, wxID_ANY, "Host", wxPoint(120, 120), wxSize(560, 640),
                              wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        panel = new Panel(dialog, plugin, nullptr);
        plugin->panel = panel;
        sizer->Add(panel, wxSizerFlags(1).Expand());
        dialog->SetSizer(sizer);
        dialog->Show();
    }

    // Until the first connection attempt has ended.
    bool WaitConnected()
    {
        return RunLoopUntil([&]
                            { return !plugin->Calls().empty() && panel->GetUIState() != KVNUI::Loading; });
    }

    wxChoice* Chooser() { return ChildOf<wxChoice>(panel); }
    wxButton* ImageButton(int index) { return ChildrenOf<wxButton>(panel).at(index); }
    wxButton* AddButton() { return ImageButton(0); }
    wxButton* RemoveButton() { return ImageButton(1); }
    wxButton* HelpButton() { return ImageButton(2); }
    wxButton* CloseButton() { return dynamic_cast<wxButton*>(panel->FindWindow(wxID_CANCEL)); }
    wxButton* Labelled(const wxString& label)
    {
        for (wxButton* button : ChildrenOf<wxButton>(panel))
            if (button->GetLabel() == label)
                return button;
        return nullptr;
    }
    FunctionNotAvailablePanel* MessagePanel() { return ChildOf<FunctionNotAvailablePanel>(panel); }
    wxString MessageText() { return MessagePanel()->GetMessageText()->GetLabel(); }
    LoadingPanel* Loading() { return ChildOf<LoadingPanel>(panel); }
    ProgressPanel* Progress() { return ChildOf<ProgressPanel>(panel); }
    wxString AlertText() { return ChildOf<BottomAlertPanel>(panel)->GetAlertText()->GetLabelText(); }
    // The content panel: the plain panel among the panel's children.
    wxWindow* Content()
    {
        for (wxWindow* child : panel->GetChildren())
            if (typeid(*child) == typeid(wxPanel))
                return child;
        return nullptr;
    }

    void Select(int line)
    {
        Chooser()->SetSelection(line);
        wxCommandEvent event(wxEVT_CHOICE, Chooser()->GetId());
        event.SetEventObject(Chooser());
        event.SetInt(line);
        Chooser()->ProcessWindowEvent(event);
    }

    kvntest::TorvoSim sim;
    std::shared_ptr<RecordingPlugin> plugin;
    wxWeakRef<wxDialog> dialog;
    KVNUI* panel = nullptr;
};

TEST_F(KVNUITest, RightAfterConstructionTheEmptyMessageShowsAndOnlyCloseIsOffered)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    EXPECT_EQ(panel->GetUIState(), KVNUI::Message);
    EXPECT_TRUE(MessagePanel()->IsShown());
    EXPECT_EQ(MessageText(), "");
    EXPECT_FALSE(Loading()->IsShown());
    EXPECT_FALSE(Content()->IsShown());
    EXPECT_FALSE(Labelled("Acquire")->IsShown());
    EXPECT_FALSE(Labelled("Scan")->IsShown());
    ASSERT_TRUE(CloseButton());
    EXPECT_TRUE(CloseButton()->IsShown());
    EXPECT_EQ(CloseButton()->GetLabel(), "Close");
    EXPECT_EQ(ChildOf<wxStaticText>(panel)->GetLabel(), "Torvo Server:");
    EXPECT_EQ(panel->GetName(), "panel");
    EXPECT_EQ(panel->GetBackgroundColour(), wxColour(255, 255, 255));

    // Close comes before Acquire and Scan in the tab order.
    auto buttons = ChildrenOf<wxButton>(panel);
    ASSERT_EQ(buttons.size(), 6u);
    EXPECT_EQ(buttons[3], CloseButton());
    EXPECT_EQ(buttons[4]->GetLabel(), "Acquire");
    EXPECT_EQ(buttons[5]->GetLabel(), "Scan");
    // Image buttons carry no label text (it would be drawn beside the image).
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(buttons[i]->GetLabel(), "") << "image button " << i;
    EXPECT_EQ(AddButton()->GetToolTipText(), "Choose a Torvo");

    // The status line holds its place while empty.
    EXPECT_FALSE(Progress()->GetStatusText()->IsShown());
    EXPECT_FALSE(Progress()->GetProgressBar()->IsShown());
    EXPECT_TRUE(Progress()->IsShown());
}

TEST_F(KVNUITest, ConnectingShowsLoadingWithTheNameThenTheReadyPanel)
{
    AddRecent("127.0.0.2", "Front Office");
    AddRecent("127.0.0.3", "Back Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(plugin->Calls(), (std::vector<std::string>{"Connect 127.0.0.2"}));
    EXPECT_EQ(plugin->statesAtConnect, (std::vector<KVNUI::UIState>{KVNUI::Loading}));
    EXPECT_EQ(plugin->loadingTextAtConnect, "Front Office");
    EXPECT_EQ(panel->GetUIState(), KVNUI::Ready);
    EXPECT_TRUE(Content()->IsShown());
    EXPECT_FALSE(MessagePanel()->IsShown());
    EXPECT_FALSE(Loading()->IsShown());
    EXPECT_TRUE(Labelled("Acquire")->IsShown()) << "the host is in acquire mode";
    EXPECT_FALSE(Labelled("Scan")->IsShown());
    EXPECT_EQ(plugin->GetServer()->GetServerStatus(), KVNTypes::Connected);
    EXPECT_EQ(KVNDataSource::Get().GetConfig()->GetCurrentServer().ip, "127.0.0.2");

    // Another line of the chooser connects to that server.
    Select(1);
    ASSERT_TRUE(
        RunLoopUntil([&] { return plugin->Calls().size() == 2 && panel->GetUIState() == KVNUI::Ready; }));
    EXPECT_EQ(plugin->Calls().back(), "Connect 127.0.0.3");
    EXPECT_EQ(KVNDataSource::Get().GetConfig()->GetCurrentServer().ip, "127.0.0.3");
}

TEST_F(KVNUITest, OutsideAcquireModeTheAcquireButtonStaysHidden)
{
    AddRecent("127.0.0.2", "Front Office");
    Open(false, false);
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(panel->GetUIState(), KVNUI::Ready);
    EXPECT_FALSE(Labelled("Acquire")->IsShown());
    static_cast<IKVNUIEvents*>(panel)->OnActionStateChanged(true);
    EXPECT_FALSE(Labelled("Acquire")->IsShown());

    panel->TogglePanel(true);
    EXPECT_TRUE(Labelled("Scan")->IsShown());
    EXPECT_FALSE(Labelled("Acquire")->IsShown());
}

TEST_F(KVNUITest, TogglingHidesAcquireEvenInAcquireMode)
{
    AddRecent("127.0.0.2", "Front Office");
    Open(true, true);
    ASSERT_TRUE(WaitConnected());
    panel->TogglePanel(true);
    EXPECT_TRUE(Labelled("Scan")->IsShown());
    EXPECT_FALSE(Labelled("Acquire")->IsShown());
    panel->TogglePanel(false);
    EXPECT_FALSE(Labelled("Scan")->IsShown());
    EXPECT_TRUE(Labelled("Acquire")->IsShown());
}

struct CurrentServerCase
{
    const char* current;
    int expectedLine;
};

void PrintTo(const CurrentServerCase& c, std::ostream* out)
{
    *out << "current '" << c.current << "'";
}

class CurrentServerTest : public KVNUITest, public ::testing::WithParamInterface<CurrentServerCase>
{
};

TEST_P(CurrentServerTest, TheRecordedCurrentServerIsSelected)
{
    AddRecent("127.0.0.2", "Front Office");
    AddRecent("127.0.0.3", "Back Office");
    KVNConfig::KVNConfigServerEntry current;
    current.ip = GetParam().current;
    KVNDataSource::Get().GetConfig()->SetCurrentServer(current);
    Open();
    EXPECT_EQ(Chooser()->GetSelection(), GetParam().expectedLine);
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(plugin->Calls().front(),
              "Connect " + std::string(GetParam().expectedLine ? "127.0.0.3" : "127.0.0.2"));
}

INSTANTIATE_TEST_SUITE_P(Lines, CurrentServerTest,
                         ::testing::Values(CurrentServerCase{"127.0.0.3", 1},
                                           CurrentServerCase{"127.0.0.7", 0}, CurrentServerCase{"", 0}));

struct ChooserCase
{
    const char* preference; // nullptr: not set
    const char* firstLine;
};

void PrintTo(const ChooserCase& c, std::ostream* out)
{
    *out << "preference " << (c.preference ? "'" + std::string(c.preference) + "'" : std::string("unset"));
}

class ChooserPreferenceTest : public KVNUITest, public ::testing::WithParamInterface<ChooserCase>
{
};

// A preference that is not a number is read as 0: the panel still opens.
TEST_P(ChooserPreferenceTest, LinesFollowTheDeveloperPreference)
{
    auto preferences = KVNDataSource::Get().GetDevPreferences();
    if (GetParam().preference)
        preferences->m_preferences[DevPrefKeys::g_DevPDissplayIPInServerSelection] = GetParam().preference;
    else
        preferences->m_preferences.erase(DevPrefKeys::g_DevPDissplayIPInServerSelection);
    AddRecent("127.0.0.2", "Front Office");
    Open();
    EXPECT_EQ(ChooserLines(Chooser()), (std::vector<wxString>{GetParam().firstLine}));

    // A server added later follows the same rule.
    FavServerData added;
    added.name = "Back Office";
    added.ip = "127.0.0.3";
    static_cast<IKVNUIEvents*>(panel)->OnNewServerAdded(added);
    const wxString expected =
        wxString(GetParam().firstLine).Contains("/") ? "Back Office/127.0.0.3" : "Back Office";
    EXPECT_EQ(Chooser()->GetString(1), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ChooserPreferenceTest,
    ::testing::Values(ChooserCase{"1", "Front Office/127.0.0.2"}, ChooserCase{"-3", "Front Office/127.0.0.2"},
                      ChooserCase{"0", "Front Office"}, ChooserCase{nullptr, "Front Office"},
                      ChooserCase{"yes", "Front Office"}, ChooserCase{" 1", "Front Office"}));

struct RefusalCase
{
    const char* ip;
    const char* chooserName;
    const char* message;
    bool serverDisconnected;
};

void PrintTo(const RefusalCase& c, std::ostream* out)
{
    *out << c.ip;
}

class RefusalTest : public KVNUITest, public ::testing::WithParamInterface<RefusalCase>
{
};

// A failure names the server as the chooser does; a refused server is named
// as it names itself and is disconnected at once.
TEST_P(RefusalTest, TheMessageNamesTheServer)
{
    AddRecent(GetParam().ip, GetParam().chooserName);
    Open();
    ASSERT_TRUE(WaitConnected());
    EXPECT_EQ(panel->GetUIState(), KVNUI::Message);
    EXPECT_TRUE(MessagePanel()->IsShown());
    EXPECT_FALSE(Content()->IsShown());
    EXPECT_EQ(MessageText(), GetParam().message);
    EXPECT_FALSE(Labelled("Acquire")->IsShown());
    if (GetParam().serverDisconnected)
    {
        EXPECT_EQ(plugin->GetServer()->GetServerStatus(), KVNTypes::Disconnected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, RefusalTest,
    ::testing::Values(RefusalCase{kSilentAddress, "Basement", "Connection to Basement failed.", false},
                      RefusalCase{"127.0.0.4", "Old one", "Reported Old is not supported.", true},
                      RefusalCase{"127.0.0.5", "Other one", "Reported Other is not supported.", true}));

TEST_F(KVNUITest, ALostLinkReplacesTheReadyPanelByAMessage)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    ASSERT_EQ(panel->GetUIState(), KVNUI::Ready);
    ASSERT_TRUE(sim.DropLinks(0));
    ASSERT_TRUE(RunLoopUntil([&] { return panel->GetUIState() == KVNUI::Message; }));
    EXPECT_EQ(MessageText(), "The server has been disconnected.");
    EXPECT_FALSE(Content()->IsShown());

    // Selecting the server again connects anew.
    Select(0);
    ASSERT_TRUE(RunLoopUntil([&] { return panel->GetUIState() == KVNUI::Ready; }));
    EXPECT_EQ(plugin->Calls().size(), 2u);
}

// While the server is gone nothing that needs it can be pressed, not even
// after a task that was running ends; Close and the chooser stay usable.
TEST_F(KVNUITest, WhileTheServerIsGoneItsActionsAreDisabled)
{
    ASSERT_GT(sim.AddJob(R"({"mailbox":"Sales","name":"Invoice","pages":1,"formats":["TIFF"]})"), 0);
    auto config = KVNDataSource::Get().GetConfig();
    ASSERT_TRUE(config->SaveMailBoxAutoLogin("127.0.0.2", "Sales", "1234"));
    struct Forget
    {
        std::shared_ptr<KVNConfig> config;
        ~Forget() { config->ClearAutoLogin("127.0.0.2"); }
    } forget{config};
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(RunLoopUntil([&] { return Labelled("Acquire")->IsEnabled(); })) << "a job is selected";
    IKVNUIEvents* events = panel;
    events->OnTaskEvent(TaskStarted, "Acquiring...");

    ASSERT_TRUE(sim.DropLinks(0));
    ASSERT_TRUE(RunLoopUntil([&] { return panel->GetUIState() == KVNUI::Message; }));
    EXPECT_EQ(MessageText(), "The server has been disconnected.");
    EXPECT_FALSE(Labelled("Acquire")->IsEnabled());
    EXPECT_FALSE(Labelled("Scan")->IsEnabled());
    EXPECT_TRUE(CloseButton()->IsEnabled()) << "the running task no longer holds the panel";
    EXPECT_TRUE(Chooser()->IsEnabled());
    EXPECT_FALSE(Progress()->GetProgressBar()->IsShown());

    events->OnTaskEvent(TaskCompleted, "");
    events->OnActionStateChanged(true);
    EXPECT_FALSE(Labelled("Acquire")->IsEnabled());
    EXPECT_FALSE(Labelled("Scan")->IsEnabled());
    {
        // A press that reaches the button all the same starts nothing and
        // shows no box (an unexpected box fails the test).
        kvntest::ModalExpectations modal;
        wxButton* acquire = Labelled("Acquire");
        wxCommandEvent click(wxEVT_BUTTON, acquire->GetId());
        click.SetEventObject(acquire);
        acquire->ProcessWindowEvent(click);
        kvntest::PumpEvents();
    }
    for (const std::string& call : plugin->Calls())
        EXPECT_NE(call.rfind("AcquireJob", 0), 0u) << call;

    // Connected again, the selected job can be acquired again.
    Select(0);
    ASSERT_TRUE(RunLoopUntil([&] { return panel->GetUIState() == KVNUI::Ready; }));
    EXPECT_TRUE(RunLoopUntil([&] { return Labelled("Acquire")->IsEnabled(); }));
}

TEST_F(KVNUITest, StatusesOtherThanDisconnectedChangeNothing)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    auto server = plugin->GetServer();
    for (auto status : {KVNTypes::Connecting, KVNTypes::Connected, KVNTypes::Disconnecting})
        std::thread([&] { server->ServerStatusSignal(status); }).join();
    kvntest::PumpEvents();
    EXPECT_EQ(panel->GetUIState(), KVNUI::Ready);
    std::thread([&] { server->ServerStatusSignal(KVNTypes::Disconnected); }).join();
    ASSERT_TRUE(kvntest::WaitFor([&] { return panel->GetUIState() == KVNUI::Message; }));
    EXPECT_EQ(MessageText(), "The server has been disconnected.");
}

// A status the previous server reported after the panel moved on does not
// replace the new server's state.
TEST_F(KVNUITest, AStatusOfThePreviousServerIsIgnored)
{
    AddRecent("127.0.0.2", "Front Office");
    AddRecent("127.0.0.3", "Back Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    auto first = plugin->GetServer();
    Select(1);
    ASSERT_TRUE(
        RunLoopUntil([&] { return plugin->Calls().size() == 2 && panel->GetUIState() == KVNUI::Ready; }));
    std::thread([&] { first->ServerStatusSignal(KVNTypes::Disconnected); }).join();
    kvntest::PumpEvents();
    EXPECT_EQ(panel->GetUIState(), KVNUI::Ready);
}

TEST_F(KVNUITest, WithoutRecentServersTheAddDialogOpensFirstAndTheAddedServerConnects)
{
    kvntest::ModalExpectations modal;
    bool removeEnabledBehind = true;
    wxString messageBehind = "unset";
    KVNUI::UIState stateBehind = KVNUI::Ready;
    modal.ExpectShown(
        [&](wxDialog* shown)
        {
            EXPECT_EQ(shown->GetTitle(), "Add Torvo Server");
            removeEnabledBehind = RemoveButton()->IsEnabled();
            messageBehind = MessageText();
            stateBehind = panel->GetUIState();
            ChildrenOf<wxTextCtrl>(shown).at(0)->SetValue("127.0.0.2");
            EXPECT_TRUE(kvntest::Click(shown->FindWindow(wxID_OK)));
        },
        30000, "the add-server dialog");
    Open();
    ASSERT_TRUE(
        RunLoopUntil([&] { return modal.Pending() == 0 && panel->GetUIState() == KVNUI::Ready; }, 30000));
    EXPECT_FALSE(removeEnabledBehind);
    EXPECT_EQ(messageBehind, "");
    EXPECT_EQ(stateBehind, KVNUI::Message);
    EXPECT_EQ(ChooserLines(Chooser()), (std::vector<wxString>{"Front Office"}));
    EXPECT_EQ(Chooser()->GetSelection(), 0);
    EXPECT_TRUE(RemoveButton()->IsEnabled());
    EXPECT_EQ(plugin->Calls(), (std::vector<std::string>{"Connect 127.0.0.2"}));
}

TEST_F(KVNUITest, RemovingTheSelectedServerConnectsToTheNewFirstLine)
{
    AddRecent("127.0.0.2", "Front Office");
    AddRecent("127.0.0.3", "Back Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    kvntest::ModalExpectations modal;
    modal.ExpectMessage("Are you sure you want to remove Front Office from the list?", wxID_YES);
    ASSERT_TRUE(kvntest::Click(RemoveButton()));
    ASSERT_TRUE(
        RunLoopUntil([&] { return plugin->Calls().size() == 2 && panel->GetUIState() == KVNUI::Ready; }));
    EXPECT_EQ(plugin->Calls().back(), "Connect 127.0.0.3");
    EXPECT_EQ(ChooserLines(Chooser()), (std::vector<wxString>{"Back Office"}));
    EXPECT_EQ(RecentAddresses(), (std::vector<wxString>{"127.0.0.3"}));
}

TEST_F(KVNUITest, AnsweringNoRemovesNothing)
{
    AddRecent("127.0.0.2", "Front Office");
    AddRecent("127.0.0.3", "Back Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    kvntest::ModalExpectations modal;
    modal.ExpectMessage("remove Front Office", wxID_NO);
    ASSERT_TRUE(kvntest::Click(RemoveButton()));
    kvntest::PumpEvents();
    EXPECT_EQ(ChooserLines(Chooser()), (std::vector<wxString>{"Front Office", "Back Office"}));
    EXPECT_EQ(RecentAddresses(), (std::vector<wxString>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(plugin->Calls().size(), 1u);
}

TEST_F(KVNUITest, RemovingTheLastServerLeavesAnEmptyMessageAndOpensTheAddDialog)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    kvntest::ModalExpectations modal;
    modal.ExpectMessage("remove Front Office", wxID_YES);
    modal.Expect(
        [](wxDialog* shown, const kvntest::ModalDialogInfo&)
        {
            EXPECT_EQ(shown->GetTitle(), "Add Torvo Server");
            return wxID_CANCEL;
        },
        "the add-server dialog");
    ASSERT_TRUE(kvntest::Click(RemoveButton()));
    ASSERT_TRUE(RunLoopUntil([&] { return modal.Pending() == 0; }));
    EXPECT_EQ(panel->GetUIState(), KVNUI::Message);
    EXPECT_EQ(MessageText(), "");
    EXPECT_TRUE(Chooser()->IsEmpty());
    EXPECT_TRUE(RecentAddresses().empty());
    EXPECT_FALSE(RemoveButton()->IsEnabled());
}

// The line selected is the entry removed, even while the host still holds
// the server of an earlier line.
TEST_F(KVNUITest, RemovalTakesTheSelectedLinesEntry)
{
    AddRecent("127.0.0.2", "Front Office");
    AddRecent("127.0.0.3", "Back Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    ASSERT_EQ(plugin->GetServer()->GetIP(), "127.0.0.2");
    Chooser()->SetSelection(1); // no event: the host's server stays the first
    kvntest::ModalExpectations modal;
    modal.ExpectMessage("Are you sure you want to remove Back Office from the list?", wxID_YES);
    ASSERT_TRUE(kvntest::Click(RemoveButton()));
    ASSERT_TRUE(RunLoopUntil([&] { return modal.Pending() == 0 && panel->GetUIState() != KVNUI::Loading; }));
    EXPECT_EQ(RecentAddresses(), (std::vector<wxString>{"127.0.0.2"}));
    EXPECT_EQ(ChooserLines(Chooser()), (std::vector<wxString>{"Front Office"}));
}

// A refresh arriving while Init yields is taken up after it, and only the
// server it names is connected.
TEST_F(KVNUITest, InitDoesNotRunInsideItself)
{
    AddRecent("127.0.0.2", "Front Office");
    AddRecent("127.0.0.3", "Back Office");
    Open();
    // Queued after the constructor's Init: runs inside that Init's yield.
    panel->CallAfter([this] { static_cast<IKVNUIEvents*>(panel)->OnRefresh("127.0.0.3"); });
    ASSERT_TRUE(WaitConnected());
    RunLoopUntil([] { return false; }, 200);
    EXPECT_EQ(plugin->Calls(), (std::vector<std::string>{"Connect 127.0.0.3"}));
    EXPECT_EQ(Chooser()->GetSelection(), 1);
    EXPECT_EQ(panel->GetUIState(), KVNUI::Ready);
}

TEST_F(KVNUITest, RefreshWithAnUnknownAddressKeepsTheSelectionAndReconnects)
{
    AddRecent("127.0.0.2", "Front Office");
    AddRecent("127.0.0.3", "Back Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    static_cast<IKVNUIEvents*>(panel)->OnRefresh("127.0.0.99");
    ASSERT_TRUE(
        RunLoopUntil([&] { return plugin->Calls().size() == 2 && panel->GetUIState() == KVNUI::Ready; }));
    EXPECT_EQ(Chooser()->GetSelection(), 0);
    EXPECT_EQ(plugin->Calls().back(), "Connect 127.0.0.2");
}

// What the status line and the controls show after each task event.
struct TaskCase
{
    std::vector<TaskEventType> types;
    const char* text;
    bool controlsEnabled;
    const char* statusText;
    bool barShown;
    const char* messageBox; // nullptr: none
    int barValue = -1;      // a share the bar shows; -1: not checked
};

void PrintTo(const TaskCase& c, std::ostream* out)
{
    *out << "types";
    for (TaskEventType type : c.types)
        *out << " " << int(type);
}

class TaskEventTest : public KVNUITest, public ::testing::WithParamInterface<TaskCase>
{
};

TEST_P(TaskEventTest, StatusLineAndControlsFollowTheTask)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    kvntest::ModalExpectations modal;
    if (GetParam().messageBox)
        modal.ExpectMessage(GetParam().messageBox, wxID_OK);
    IKVNUIEvents* events = panel;
    for (TaskEventType type : GetParam().types)
        events->OnTaskEvent(type, GetParam().text);
    EXPECT_EQ(Chooser()->IsEnabled(), GetParam().controlsEnabled);
    EXPECT_TRUE(CloseButton()->IsEnabled()) << "Close offers to cancel a running task";
    EXPECT_EQ(AddButton()->IsEnabled(), GetParam().controlsEnabled);
    EXPECT_EQ(Content()->IsEnabled(), GetParam().controlsEnabled);
    EXPECT_TRUE(HelpButton()->IsEnabled()) << "help stays usable";
    EXPECT_EQ(Progress()->GetStatusText()->GetLabel(), GetParam().statusText);
    EXPECT_EQ(Progress()->GetProgressBar()->IsShown(), GetParam().barShown);
    if (GetParam().messageBox)
    {
        EXPECT_EQ(modal.Seen().at(0).title, "Kavenna");
    }
    if (GetParam().barValue >= 0)
    {
        EXPECT_EQ(Progress()->GetProgressBar()->GetValue(), GetParam().barValue) << "the bar shows the share";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, TaskEventTest,
    ::testing::Values(
        TaskCase{{TaskStarted}, "Acquiring...", false, "Acquiring...", true, nullptr},
        TaskCase{
            {TaskStarted, TaskProgress}, "Acquiring... 50%", false, "Acquiring... 50%", true, nullptr, 50},
        TaskCase{{TaskProgress}, "Saving To Disk... 94%", false, "Saving To Disk... 94%", true, nullptr, 94},
        TaskCase{{TaskStatus}, "Waiting", true, "Waiting", true, nullptr},
        TaskCase{{TaskStarted, TaskCompleted}, "Done", true, "Done", false, nullptr},
        TaskCase{{TaskStarted, TaskFailed}, "Save failed.", true, "", false, "Save failed."},
        TaskCase{{TaskStarted, TaskCancelled}, "Cancelled", true, "Cancelled", false, nullptr},
        TaskCase{{TaskStarted, static_cast<TaskEventType>(9)}, "Other", false, "Other", true, nullptr}));

// The panel with its own layouts and whole redraws counted.
class CountingPanel : public KVNUI
{
public:
    using KVNUI::KVNUI;
    bool Layout() override
    {
        ++layouts;
        return KVNUI::Layout();
    }
    void Refresh(bool eraseBackground = true, const wxRect* rect = nullptr) override
    {
        ++refreshes;
        KVNUI::Refresh(eraseBackground, rect);
    }
    int layouts = 0;
    int refreshes = 0;
};

// A running task reports every block it moves: a report that changes no
// size and shows nothing new must not lay out and redraw the whole panel,
// while one that does still does both.
TEST_F(KVNUITest, OnlyReportsThatChangeTheLayoutLayOutAndRedrawThePanel)
{
    AddRecent("127.0.0.2", "Front Office");
    Open<CountingPanel>();
    ASSERT_TRUE(WaitConnected());
    auto* counting = static_cast<CountingPanel*>(panel);
    IKVNUIEvents* events = panel;
    events->OnTaskEvent(TaskStarted, "Please wait...");
    events->OnTaskEvent(TaskProgress, "Acquiring... 40%");
    const struct
    {
        TaskEventType type;
        const char* text;
        bool laidOut;
    } steps[] = {
        {TaskProgress, "Acquiring... 40%", false},  // the same report again
        {TaskStatus, "Acquiring... 40%", false},    // the same share, controls untouched
        {TaskProgress, "Acquiring... 100%", true},  // a text of another size
        {TaskProgress, "Acquiring... 100%", false}, // and again
        {TaskCompleted, "Done", true},              // the bar goes, the controls come back
        {TaskProgress, "Acquiring... 100%", true},  // the bar and the disabled controls again
    };
    for (const auto& step : steps)
    {
        counting->layouts = counting->refreshes = 0;
        events->OnTaskEvent(step.type, step.text);
        EXPECT_EQ(counting->layouts > 0, step.laidOut) << step.type << " " << step.text;
        EXPECT_EQ(counting->refreshes > 0, step.laidOut) << step.type << " " << step.text;
        EXPECT_EQ(Progress()->GetStatusText()->GetLabel(), step.text);
    }
    EXPECT_TRUE(Progress()->GetProgressBar()->IsShown());
    EXPECT_EQ(Progress()->GetProgressBar()->GetValue(), 100);
    EXPECT_FALSE(Chooser()->IsEnabled());
}

TEST_F(KVNUITest, AlertsShowLiterallyAndAreClearedByTheNextConnection)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    AlertData alert;
    alert.message = "Toner low & tray 2 empty";
    alert.type = 7;
    static_cast<IKVNUIEvents*>(panel)->OnAlertEvent(alert);
    EXPECT_EQ(AlertText(), "Toner low & tray 2 empty");
    Select(0);
    EXPECT_EQ(AlertText(), "");
}

TEST_F(KVNUITest, ActionStateEnablesAcquire)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    IKVNUIEvents* events = panel;
    events->OnActionStateChanged(false);
    EXPECT_FALSE(Labelled("Acquire")->IsEnabled());
    events->OnActionStateChanged(true);
    EXPECT_TRUE(Labelled("Acquire")->IsEnabled());
}

// How the panel ends a modal host dialog: the user's Close and Escape are
// "cancelled"; only the panel's own close after a hand-over is "OK".
struct CloseCase
{
    const char* how;
    int expectedCode;
};

void PrintTo(const CloseCase& c, std::ostream* out)
{
    *out << c.how;
}

class CloseTest : public KVNUITest, public ::testing::WithParamInterface<CloseCase>
{
};

TEST_P(CloseTest, TheModalHostEndsWithTheCode)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    dialog->Hide();
    const std::string how = GetParam().how;
    // Acts once the panel is ready; the drive itself returns at once, since
    // it may be called while the panel's Init yields.
    wxTimer poll;
    poll.Bind(wxEVT_TIMER,
              [&](wxTimerEvent&)
              {
                  if (panel->GetUIState() != KVNUI::Ready)
                      return;
                  poll.Stop();
                  if (how == "close button")
                      kvntest::Click(CloseButton());
                  else if (how == "escape")
                      PressEscape(dialog);
                  else
                      static_cast<IKVNUIEvents*>(panel)->OnCloseRequest();
              });
    kvntest::ModalExpectations modal;
    modal.ExpectShown([&](wxDialog*) { poll.Start(5); });
    EXPECT_EQ(dialog->ShowModal(), GetParam().expectedCode);
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseTest,
                         ::testing::Values(CloseCase{"close button", wxID_CANCEL},
                                           CloseCase{"escape", wxID_CANCEL},
                                           CloseCase{"close request", wxID_OK}));

TEST_F(KVNUITest, OutsideAModalDialogTheTopLevelWindowIsClosed)
{
    AddRecent("127.0.0.2", "Front Office");
    plugin = std::make_shared<RecordingPlugin>(true, true);
    wxWeakRef<wxFrame> frame(new wxFrame(nullptr, wxID_ANY, "Host", wxPoint(120, 120), wxSize(560, 640)));
    panel = new KVNUI(frame, plugin, nullptr);
    frame->Show();
    static_cast<IKVNUIEvents*>(panel)->OnCloseRequest();
    EXPECT_TRUE(kvntest::WaitFor([&] { return !frame; }));
}

// A mailbox job acquired in a modal host: the host that takes the job at
// once is closed right after the hand-over, the one that downloads it once
// the download has ended; both read "OK".
class AcquireCloseTest : public KVNUITest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(AcquireCloseTest, TheHostClosesWithOkAfterTheHandOver)
{
    const bool async = GetParam();
    const int job = sim.AddJob(R"({"mailbox":"Sales","name":"Invoice","pages":2})");
    ASSERT_GT(job, 0);
    KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin("127.0.0.2", "Sales", "1234");
    AddRecent("127.0.0.2", "Front Office");
    Open(true, async);
    dialog->Hide();
    wxTimer poll;
    poll.Bind(wxEVT_TIMER,
              [&](wxTimerEvent&)
              {
                  auto* mailbox = Descendant<MailBoxPanel>(panel);
                  if (panel->GetUIState() != KVNUI::Ready || !mailbox ||
                      mailbox->GetJobList()->GetItemCount() == 0)
                      return;
                  poll.Stop();
                  mailbox->GetJobList()->SelectRowAndNotify(0);
                  EXPECT_TRUE(kvntest::Click(Labelled("Acquire")));
              });
    kvntest::ModalExpectations modal;
    modal.ExpectShown([&](wxDialog*) { poll.Start(5); });
    EXPECT_EQ(dialog->ShowModal(), wxID_OK);
    const auto calls = plugin->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "AcquireJob " + std::to_string(job)), calls.end());
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CollectImages"), async ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, AcquireCloseTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return std::string(info.param ? "Downloading" : "TakingAtOnce"); });

// F1 in the panel opens the help (here the installed page: no help
// address is set); Delete sends its command on, which the panel leaves alone.
TEST_F(KVNUITest, TheAcceleratorsOpenHelpAndPassDeleteOn)
{
    std::vector<wxString> opened;
    kvnplatform::SetDesktopOpenObserver(
        [&](const wxString& target)
        {
            opened.push_back(target);
            return true;
        });
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString("SOFTWARE\\Zellcor\\Kavenna", "InstallPath",
                                                        "/opt/kavenna/"));
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    const wxAcceleratorTable* table = panel->GetAcceleratorTable();
    ASSERT_TRUE(table && table->IsOk()) << "installed by the connection step";
    const struct
    {
        int key;
        int command;
    } keys[] = {{WXK_F1, KVNUI::GetHelpCommandId()}, {WXK_DELETE, wxID_DELETE}};
    for (const auto& k : keys)
    {
        wxKeyEvent key(wxEVT_KEY_DOWN);
        key.m_keyCode = k.key;
        EXPECT_EQ(table->GetCommand(key), k.command) << "key " << k.key;
    }
    wxCommandEvent help(wxEVT_MENU, KVNUI::GetHelpCommandId());
    help.SetEventObject(panel);
    panel->ProcessWindowEvent(help);
    kvnplatform::SetDesktopOpenObserver({});
    EXPECT_EQ(opened, (std::vector<wxString>{"/opt/kavenna/Help/LocalHelpPage.html"}));
}

// What the Scan button shows for each answer of the server's scan start.
struct ScanStartCase
{
    const char* name;
    const char* setup; // "busy", "refused" or "" (a normal scan)
    const char* statusText;
    const char* messageBox; // nullptr: none
    bool controlsEnabled;
};

void PrintTo(const ScanStartCase& c, std::ostream* out)
{
    *out << c.name;
}

class ScanStartTest : public KVNUITest, public ::testing::WithParamInterface<ScanStartCase>
{
};

TEST_P(ScanStartTest, TheScanButtonReportsTheStart)
{
    const std::string setup = GetParam().setup;
    if (setup == "busy")
    {
        Json::Value args(Json::objectValue);
        args["server"] = 0;
        args["scan"]["busy"] = true;
        sim.Expect("scanScript", args);
    }
    else if (setup == "refused")
    {
        ASSERT_TRUE(sim.Fault(R"({"kind":"refuse","call":"SCAN_initiateScan","code":-1})"));
    }
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    ASSERT_EQ(panel->GetUIState(), KVNUI::Ready);
    panel->TogglePanel(true);
    AlertData alert;
    alert.message = "an earlier alert";
    static_cast<IKVNUIEvents*>(panel)->OnAlertEvent(alert);
    kvntest::ModalExpectations modal;
    if (GetParam().messageBox)
        modal.ExpectMessage(GetParam().messageBox, wxID_OK);
    ASSERT_TRUE(kvntest::Click(Labelled("Scan")));
    EXPECT_EQ(AlertText(), "");
    EXPECT_EQ(Progress()->GetStatusText()->GetLabel(), GetParam().statusText);
    EXPECT_EQ(Chooser()->IsEnabled(), GetParam().controlsEnabled);
    const auto calls = plugin->Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StartScan"), calls.end());
}

INSTANTIATE_TEST_SUITE_P(Answers, ScanStartTest,
                         ::testing::Values(ScanStartCase{"started", "", "Initiating scan...", nullptr, false},
                                           ScanStartCase{"busy", "busy", "", "Scanner is busy.", true},
                                           ScanStartCase{"refused", "refused", "", "Scan failed.", true}));

// The server's scan script, from the text of its steps.
void SetScanSteps(kvntest::TorvoSim& sim, const std::string& steps)
{
    Json::Value args(Json::objectValue);
    args["server"] = 0;
    Json::Value parsed;
    ASSERT_TRUE(Json::Reader().parse(steps, parsed)) << steps;
    args["scan"]["steps"] = parsed;
    sim.Expect("scanScript", args);
}

// A server that files a scan's job only when a client finishes the scan,
// which the panel never does: the scan runs until something ends it.
const char* const kScanNobodyFinishes = R"([{"when":"initiate","delayMs":10,"event":"scanning"},
  {"when":"initiate","delayMs":10,"event":"page"},{"when":"finish","delayMs":10,"event":"created"},
  {"when":"cancel","event":"cancelled"}])";

class ScanEndTest : public KVNUITest
{
protected:
    void OpenOnTheScanPage()
    {
        SetScanSteps(sim, kScanNobodyFinishes);
        AddRecent("127.0.0.2", "Front Office");
        Open();
        ASSERT_TRUE(WaitConnected());
        ASSERT_EQ(panel->GetUIState(), KVNUI::Ready);
        panel->TogglePanel(true);
    }

    void StartScanning()
    {
        OpenOnTheScanPage();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(kvntest::Click(Labelled("Scan")));
        ASSERT_TRUE(RunLoopUntil([&] { return Status() == "Scanning Page 1..."; })) << Status();
        ASSERT_FALSE(Chooser()->IsEnabled());
        ASSERT_TRUE(CloseButton()->IsEnabled());
    }

    // The scanner takes the next scan: no "Scanner is busy." box (an
    // unexpected box fails the test).
    void ExpectTheNextScanStarts()
    {
        kvntest::ModalExpectations none;
        ASSERT_TRUE(kvntest::Click(Labelled("Scan")));
        EXPECT_TRUE(RunLoopUntil([&] { return Status() == "Scanning Page 1..."; })) << Status();
    }

    wxString Status() { return Progress()->GetStatusText()->GetLabel(); }
};

// A scan the server stays silent about keeps running: nothing gives it up
// by a clock. The user cancels it, and neither the panel nor its dialog
// waits for a server that sits on the cancel far longer: the status shows at
// once, the dialog closes at once, and the cancel is not sent twice.
TEST_F(ScanEndTest, ASilentScanRunsUntilCancelledAndTheCancelNeverHoldsTheDialog)
{
    StartScanning();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(sim.Fault(R"({"kind":"delay","call":"SCAN_cancelScan","delayMs":100000})"));
    EXPECT_FALSE(RunLoopUntil([&] { return Status() != "Scanning Page 1..."; }, 3000)) << Status();
    EXPECT_FALSE(Chooser()->IsEnabled());
    EXPECT_TRUE(sim.CallLog("SCAN_cancelScan").empty());

    wxStopWatch watch;
    {
        kvntest::ModalExpectations modal;
        modal.ExpectMessage("A scan is in progress. Do you want to cancel it?", wxID_YES);
        ASSERT_TRUE(kvntest::Click(CloseButton()));
    }
    EXPECT_EQ(Status(), "Scan cancelled.");
    EXPECT_TRUE(Chooser()->IsEnabled());
    EXPECT_LT(watch.Time(), 5000);
    ASSERT_TRUE(RunLoopUntil([&] { return sim.CallLog("SCAN_cancelScan").size() == 1; }))
        << "the cancel reaches the server from a worker";

    // The host runs the dialog modally: Close ends it at once.
    dialog->Hide();
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown([&](wxDialog*) { kvntest::Click(CloseButton()); });
        EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
    }
    EXPECT_LT(watch.Time(), 5000);
    EXPECT_EQ(sim.CallLog("SCAN_cancelScan").size(), 1u);
}

// The cancelled scan's events that come after the next scan has started
// (late, or repeated by the server) do not end the next scan on the panel.
TEST_F(ScanEndTest, LateEventsOfACancelledScanLeaveTheNextScanRunning)
{
    StartScanning();
    ASSERT_FALSE(HasFatalFailure());
    {
        kvntest::ModalExpectations modal;
        modal.ExpectMessage("A scan is in progress. Do you want to cancel it?", wxID_YES);
        ASSERT_TRUE(kvntest::Click(CloseButton()));
    }
    ASSERT_TRUE(RunLoopUntil([&] { return sim.CallLog("SCAN_cancelScan").size() == 1; }));
    const int cancelled = std::stoi(sim.CallLog("SCAN_cancelScan")[0]["args"][0].asString());
    ASSERT_TRUE(sim.Flush());
    ExpectTheNextScanStarts();
    ASSERT_FALSE(HasFatalFailure());

    for (int type : {2, 3, 6})
        ASSERT_TRUE(sim.PushScanEvent(type, cancelled));
    // Events reach the panel in order: once the alert shows, they have been seen.
    ASSERT_TRUE(sim.PushAlert(1, "after the late events"));
    ASSERT_TRUE(RunLoopUntil([&] { return AlertText() == "after the late events"; })) << AlertText();
    EXPECT_EQ(Status(), "Scanning Page 1...");
    EXPECT_FALSE(Chooser()->IsEnabled()) << "the next scan still runs";
}

// Close, Escape and the dialog's close box ask before they cancel a running
// scan; Yes cancels it at the server and keeps the dialog open, No changes
// nothing.
struct ScanCancelCase
{
    const char* how;
    int answer;
};

void PrintTo(const ScanCancelCase& c, std::ostream* out)
{
    *out << c.how << (c.answer == wxID_YES ? ", yes" : ", no");
}

class ScanCancelTest : public ScanEndTest, public ::testing::WithParamInterface<ScanCancelCase>
{
};

TEST_P(ScanCancelTest, AsksThenCancelsAtTheServer)
{
    StartScanning();
    const std::string how = GetParam().how;
    {
        kvntest::ModalExpectations modal;
        modal.ExpectMessage("A scan is in progress. Do you want to cancel it?", GetParam().answer);
        if (how == "close button")
            ASSERT_TRUE(kvntest::Click(CloseButton()));
        else if (how == "escape")
            PressEscape(dialog);
        else
            dialog->Close();
        EXPECT_EQ(modal.Pending(), 0u);
    }
    ASSERT_TRUE(dialog) << "the dialog stays";
    EXPECT_TRUE(dialog->IsShown());
    if (GetParam().answer != wxID_YES)
    {
        EXPECT_EQ(Status(), "Scanning Page 1...");
        EXPECT_FALSE(Chooser()->IsEnabled());
        EXPECT_TRUE(sim.CallLog("SCAN_cancelScan").empty());
        return;
    }
    EXPECT_EQ(Status(), "Scan cancelled.");
    EXPECT_TRUE(Chooser()->IsEnabled());
    EXPECT_TRUE(Labelled("Scan")->IsEnabled());
    EXPECT_FALSE(Progress()->GetProgressBar()->IsShown());
    EXPECT_TRUE(RunLoopUntil([&] { return sim.CallLog("SCAN_cancelScan").size() == 1; }));
    // The server's cancelled event that follows changes nothing.
    ASSERT_TRUE(sim.Flush());
    kvntest::PumpEvents();
    EXPECT_EQ(Status(), "Scan cancelled.");
    ExpectTheNextScanStarts();
}

INSTANTIATE_TEST_SUITE_P(Ways, ScanCancelTest,
                         ::testing::Values(ScanCancelCase{"close button", wxID_YES},
                                           ScanCancelCase{"escape", wxID_YES},
                                           ScanCancelCase{"close box", wxID_YES},
                                           ScanCancelCase{"escape", wxID_NO}));

// A download of a mailbox job is cancelled the same way; what it still
// reports afterwards is dropped, and no images are collected.
// Another program holds the settings file: logging in, choosing a server
// and logging out still answer at once, the panel says whom it waits for,
// Stop waiting ends the wait with nothing written, and once the other
// program lets go, the next change saves them all (or closing the panel
// does).
class SettingsWaitTest : public KVNUITest, public ::testing::WithParamInterface<bool>
{
protected:
    // The first server asks for mailbox passwords: its page offers Log in.
    void SetUp() override
    {
        ASSERT_TRUE(sim.Start(R"({"servers": [
          {"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500",
           "mailboxes": [{"id": "Sales", "password": "1234"}],
           "scannerAttributes": )" +
                              kvntest::ScannerAttributesJson({{"E_MBOX_PASSWORD", "YES"}}) + R"(},
          {"address": "127.0.0.3", "name": "Back Office", "model": "Torvo 5500"}]})"));
    }

    SettingsSavePanel* SavePanel() { return ChildOf<SettingsSavePanel>(panel); }
    // The line as read, whatever its wrapping.
    wxString SaveLine()
    {
        wxString line = SavePanel()->IsShown() ? SavePanel()->GetStateText()->GetLabelText() : wxString();
        line.Replace("\n", " ");
        return line;
    }

    MailBoxPanel* Mailboxes() { return Descendant<MailBoxPanel>(panel); }

    // The mailbox page's Log in, and the login dialog's OK with Keep me
    // logged in ticked; how long the OK kept the dialog.
    long LogInKeeping(const wxString& mailbox, const wxString& password)
    {
        long took = -1;
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [&](wxDialog* shown)
            {
                auto fields = ChildrenOf<wxTextCtrl>(shown);
                fields.at(0)->SetValue(mailbox);
                fields.at(1)->SetValue(password);
                ChildrenOf<wxCheckBox>(shown).at(0)->SetValue(true);
                wxStopWatch watch;
                kvntest::Click(dynamic_cast<wxButton*>(shown->FindWindow(wxID_OK)));
                took = watch.Time();
            });
        wxButton* logIn = Mailboxes()->GetMailboxButton();
        EXPECT_TRUE(RunLoopUntil([&] { return logIn->IsShownOnScreen(); }));
        EXPECT_TRUE(kvntest::Click(logIn));
        return took;
    }
};

TEST_P(SettingsWaitTest, SavesWaitForAnotherProgramWithoutHoldingThePanel)
{
    const bool closeToSave = GetParam();
    AddRecent("127.0.0.2", "Front Office");
    AddRecent("127.0.0.3", "Back Office");
    auto config = KVNDataSource::Get().GetConfig();
    config->SaveMailBoxAutoLoginState(false);
    const std::string path = config->GetFilePath().utf8_string();
    Open();
    ASSERT_TRUE(WaitConnected());
    ASSERT_EQ(plugin->GetServer()->GetIP(), "127.0.0.2");
    ASSERT_FALSE(SavePanel()->IsShown());

    auto holder = std::make_unique<kvntest::LockHolderProcess>(path);
    ASSERT_TRUE(holder->Holding());
    const std::string before = kvntest::ReadFile(path);

    // Far below the 30 s a save waits for the lock at most.
    EXPECT_LT(LogInKeeping("Sales", "1234"), 10000) << "the login waited for the other program";
    ASSERT_TRUE(Mailboxes()->GetOpenMailBox());
    ASSERT_TRUE(RunLoopUntil([&] { return SaveLine().StartsWith("Waiting for"); }));
    EXPECT_TRUE(SaveLine().Contains(wxString::Format("process %d", static_cast<int>(holder->Pid()))))
        << SaveLine();
    EXPECT_TRUE(SaveLine().Contains("which is using the settings file")) << SaveLine();
    EXPECT_TRUE(SavePanel()->GetStopButton()->IsShownOnScreen());
    EXPECT_TRUE(SavePanel()->GetStopButton()->IsEnabled());

    // Logging out and choosing a server go on meanwhile.
    ASSERT_EQ(Mailboxes()->GetMailboxButton()->GetLabel(), "Log out");
    wxStopWatch logout;
    EXPECT_TRUE(kvntest::Click(Mailboxes()->GetMailboxButton()));
    EXPECT_LT(logout.Time(), 10000) << "the log out waited for the other program";
    EXPECT_FALSE(Mailboxes()->GetOpenMailBox());
    Select(1);
    ASSERT_TRUE(
        RunLoopUntil([&] { return plugin->Calls().size() == 2 && panel->GetUIState() == KVNUI::Ready; }));
    EXPECT_EQ(config->GetCurrentServer().ip, "127.0.0.3");

    EXPECT_TRUE(kvntest::Click(SavePanel()->GetStopButton()));
    ASSERT_TRUE(RunLoopUntil([&] { return SaveLine().StartsWith("The settings are not saved."); }))
        << SaveLine();
    EXPECT_TRUE(SaveLine().Contains("saved with the next change, or when this window closes")) << SaveLine();
    EXPECT_FALSE(SavePanel()->GetStopButton()->IsShown());
    EXPECT_TRUE(kvntest::ReadFile(path) == before) << "a stopped wait wrote the settings";

    holder.reset();
    if (closeToSave)
    {
        delete dialog.get();
        kvntest::PumpEvents();
    }
    else
    {
        Select(0);
        ASSERT_TRUE(RunLoopUntil([&] { return !SavePanel()->IsShown(); }, 30000)) << SaveLine();
    }
    // The login kept its state, the log out then removed its password,
    // and the server last chosen is the current one.
    ASSERT_TRUE(kvntest::PollUntil(
        [&]
        {
            KVNConfig fresh;
            return fresh.GetMailBoxAutoLoginState() &&
                   fresh.GetCurrentServer().ip == (closeToSave ? "127.0.0.3" : "127.0.0.2");
        },
        30000));
    wxString mailbox, password;
    EXPECT_FALSE(KVNConfig().GetMailBoxAutoLogin("127.0.0.2", mailbox, password)) << "the log out was lost";
}

INSTANTIATE_TEST_SUITE_P(ThenSavedBy, SettingsWaitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "ClosingThePanel" : "TheNextChange"; });

TEST_F(KVNUITest, CloseAsksThenCancelsAnAcquisition)
{
    const int job = sim.AddJob(R"({"mailbox":"Sales","name":"Long","pages":6,"formats":["TIFF"]})");
    ASSERT_GT(job, 0);
    ASSERT_TRUE(sim.Fault(R"({"kind":"delay","call":"SCAN_getDataInMailbox","delayMs":400})"));
    auto config = KVNDataSource::Get().GetConfig();
    ASSERT_TRUE(config->SaveMailBoxAutoLogin("127.0.0.2", "Sales", "1234"));
    struct Forget
    {
        std::shared_ptr<KVNConfig> config;
        ~Forget() { config->ClearAutoLogin("127.0.0.2"); }
    } forget{config};
    AddRecent("127.0.0.2", "Front Office");
    Open(true, true);
    ASSERT_TRUE(WaitConnected());
    ASSERT_TRUE(RunLoopUntil([&] { return Labelled("Acquire")->IsEnabled(); }));
    std::shared_ptr<MailBox> mailbox = Descendant<MailBoxPanel>(panel)->GetOpenMailBox();
    ASSERT_TRUE(mailbox);
    std::atomic<bool> saveEnded{false};
    boost::signals2::scoped_connection watch = mailbox->JobSaveSignal.connect(
        [&](MailBox::JobSaveEvent e)
        {
            if (e.type == MailBox::SaveCompleted || e.type == MailBox::SaveFailed)
                saveEnded = true;
        });
    ASSERT_TRUE(kvntest::Click(Labelled("Acquire")));
    ASSERT_TRUE(RunLoopUntil([&] { return !Chooser()->IsEnabled(); }));
    {
        kvntest::ModalExpectations modal;
        modal.ExpectMessage("An acquisition is in progress. Do you want to cancel it?", wxID_YES);
        ASSERT_TRUE(kvntest::Click(CloseButton()));
    }
    EXPECT_EQ(Progress()->GetStatusText()->GetLabel(), "Acquisition cancelled.");
    EXPECT_TRUE(Chooser()->IsEnabled());
    EXPECT_TRUE(Labelled("Acquire")->IsEnabled());
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->IsShown());
    {
        // The stopped download ends after the block it was reading; its
        // report of that shows nothing (an unexpected box fails the test).
        kvntest::ModalExpectations none;
        ASSERT_TRUE(RunLoopUntil([&] { return saveEnded.load(); }));
        kvntest::PumpEvents();
    }
    EXPECT_EQ(Progress()->GetStatusText()->GetLabel(), "Acquisition cancelled.");
    const auto calls = plugin->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CollectImages"), 0);
}

// Acquire while the scan page is shown, and Scan while the mailbox page is,
// only empty the alert strip.
TEST_F(KVNUITest, ButtonsOfTheHiddenPageOnlyClearTheAlert)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    AlertData alert;
    alert.message = "an alert";
    for (bool scanPage : {true, false})
    {
        panel->TogglePanel(scanPage);
        static_cast<IKVNUIEvents*>(panel)->OnAlertEvent(alert);
        wxButton* other = Labelled(scanPage ? "Acquire" : "Scan");
        wxCommandEvent click(wxEVT_BUTTON, other->GetId());
        click.SetEventObject(other);
        other->ProcessWindowEvent(click);
        EXPECT_EQ(AlertText(), "");
    }
    const auto calls = plugin->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StartScan"), 0);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("AcquireJob", 0) == 0; }),
              0);
}

// Every message wx logs while it is the active target.
class RecordingLog : public wxLog
{
public:
    std::vector<wxString> warnings;

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& msg) override
    {
        if (level <= wxLOG_Warning)
            warnings.push_back(msg);
    }
};

// A language the system has no locale for (this machine has none but C):
// the panel makes a language object of its own without any warning and
// drops it with itself.
TEST_F(KVNUITest, ALanguageWithoutSystemLocaleRaisesNoWarning)
{
    ASSERT_EQ(wxGetLocale(), nullptr);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    RecordingLog recorder;
    wxLog* previous = wxLog::SetActiveTarget(&recorder);
    AddRecent(kSilentAddress, "Basement");
    Open();
    wxLog::SetActiveTarget(previous);
    unsetenv("LC_ALL");
    EXPECT_TRUE(recorder.warnings.empty()) << recorder.warnings.front();
    EXPECT_NE(wxGetLocale(), nullptr);
    delete dialog.get();
    EXPECT_EQ(wxGetLocale(), nullptr);
}

TEST_F(KVNUITest, TheHostsLanguageObjectIsUsed)
{
    wxLocale host(wxLANGUAGE_DEFAULT, wxLOCALE_DONT_LOAD_DEFAULT);
    ASSERT_EQ(wxGetLocale(), &host);
    AddRecent(kSilentAddress, "Basement");
    Open();
    EXPECT_EQ(wxGetLocale(), &host);
    delete dialog.get();
    EXPECT_EQ(wxGetLocale(), &host);
}

TEST_F(KVNUITest, ANullHostInterfaceLeavesTheEmptyMessage)
{
    AddRecent("127.0.0.2", "Front Office");
    dialog = new wxDialog(nullptr, wxID_ANY, "Host", wxPoint(120, 120), wxSize(560, 640));
    panel = new KVNUI(dialog, nullptr, nullptr);
    dialog->Show();
    RunLoopUntil([] { return false; }, 300);
    EXPECT_EQ(panel->GetUIState(), KVNUI::Message);
    EXPECT_EQ(MessageText(), "");
    Select(0);
    kvntest::ModalExpectations modal; // no question: there is no server to remove
    kvntest::Click(RemoveButton());
    panel->TogglePanel(false);
    EXPECT_FALSE(Labelled("Acquire")->IsShown());
    EXPECT_EQ(panel->GetUIState(), KVNUI::Message);
}

// Server threads keep reporting while the host destroys the panel: nothing
// reaches the destroyed panel (the sanitizers watch this test).
TEST_F(KVNUITest, APanelDestroyedWhileItsServerReportsIsNeverTouched)
{
    AddRecent("127.0.0.2", "Front Office");
    Open();
    ASSERT_TRUE(WaitConnected());
    std::shared_ptr<Server> server = plugin->GetServer();
    std::atomic<bool> stop{false};
    std::atomic<int> fired{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 3; ++t)
        reporters.emplace_back(
            [&, t]
            {
                // Paced like a server's pool, so that the UI thread keeps up.
                while (!stop)
                {
                    server->ServerStatusSignal(fired % 50 == 0 && t == 0 ? KVNTypes::Disconnected
                                                                         : KVNTypes::Connected);
                    ++fired;
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
    for (int i = 0; i < 5; ++i)
        sim.PushAlert(0, "alert " + std::to_string(i));
    ASSERT_TRUE(kvntest::WaitFor([&] { return fired > 200; }));
    kvntest::PumpEvents();
    delete dialog.get();
    const int atDestroy = fired;
    ASSERT_TRUE(kvntest::WaitFor([&] { return fired > atDestroy + 200; }));
    sim.DropLinks(0);
    stop = true;
    for (auto& reporter : reporters)
        reporter.join();
    kvntest::PumpEvents();
    EXPECT_FALSE(dialog);
}

} // namespace

// The plug-in object and its host interface object in this process: the
// address check, the dialog's place, the probe, connections and the images
// gathered from a download folder.

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/server.h"
#include "kvnui/kvnui.h"
#include "plugin/kvnuiplugin.h"
#include "plugin/plugincache.h"
#include "plugin/torvokvnplugin.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sys/stat.h>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dir.h>
#include <wx/display.h>
#include <wx/filename.h>
#include <wx/timer.h>

namespace
{

// Looks only at folders directly below the cache root; files lying there are not counted. A root
// that does not exist gives 0, so the count can be taken before anything was cached.
size_t CacheFolderCount()
{
    wxArrayString entries;
    // Checked first because opening a wxDir on a missing folder logs an error and leaves nothing
    // to enumerate.
    if (!wxDir::Exists(kvn::CacheRoot()))
        return 0;
    wxDir dir(kvn::CacheRoot());
    wxString name;
    size_t count = 0;
    for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_DIRS); more; more = dir.GetNext(&name))
        ++count;
    return count;
}

const char* kScenario =
    R"({"servers":[{"name":"Desk","model":"T-100","mailboxes":[{"id":"Sales","password":""}]}]})";

} // namespace

// NormalizeAddress takes exactly four parts of one to three decimal digits, each at most 255, and
// drops leading zeros. A leading zero does not mean octal: 010 becomes 10, not 8. Nothing is
// trimmed, so a space or line break at either end refuses the address.
TEST(TorvoKVNPluginTest, AddressesAreFourDecimalParts)
{
    kvn::TorvoKVNPlugin plugin;
    const struct
    {
        const char* given;
        const char* normalized; // null: refused
    } cases[] = {
        {"127.0.0.2", "127.0.0.2"},      {"127.000.000.002", "127.0.0.2"},
        {"010.001.002.003", "10.1.2.3"}, {"255.255.255.255", "255.255.255.255"},
        {"10.1.2.300", nullptr},         {"10.1.2", nullptr},
        {"10.1.2.3.4", nullptr},         {"server.example", nullptr},
        {" 127.0.0.2", nullptr},         {"127.0.0.2 ", nullptr},
        {"127.0.0.2\n", nullptr},        {"0x7f.0.0.1", nullptr},
        {"1000.0.0.1", nullptr},
    };
    for (const auto& c : cases)
    {
        // Fresh for each row, so a result left from the row before cannot make this one pass.
        wxString normalized;
        const bool accepted = plugin.NormalizeAddress(wxString::FromUTF8(c.given), normalized);
        EXPECT_EQ(accepted, c.normalized != nullptr) << c.given;
        if (c.normalized)
        {
            EXPECT_EQ(normalized, c.normalized) << c.given;
        }
    }
    // Digits of other scripts are no address, however a narrow conversion
    // would render them.
    wxString normalized;
    // The digits 2 and 7 are written as \x32 and \x37 because a hex escape takes in all hex digits
    // after it: a plain 27 would become part of \x91.
    EXPECT_FALSE(plugin.NormalizeAddress(wxString::FromUTF8("\xef\xbc\x91\x32\x37.0.0.2"), normalized));
    // The literal is split for the same reason: \x82 directly before 0.0.2 would be read as \x820.
    EXPECT_FALSE(plugin.NormalizeAddress(wxString::FromUTF8("127\xe3\x80\x82"
                                                            "0.0.2"),
                                         normalized));
}

// The position is the point less half the dialog's size: 500 - 225 = 275 and 400 - 305 = 95. It is
// not held to the screen, so the point 101,101 gives -124,-204. A missing value, one that is not a
// wxPoint, or the default point leaves the placing to wxWidgets.
TEST(TorvoKVNPluginTest, DialogIsCentredOnThePosParameter)
{
    const wxSize size = kvn::TorvoKVNPlugin::DialogSize;
    // The expected points below are worked out for this size; if it changes, they must change with
    // it.
    ASSERT_EQ(size, wxSize(450, 610));
    const struct
    {
        const char* name;
        kvn::KVNPlugin::Parameters params;
        wxPoint expected;
    } cases[] = {
        {"point", {{wxS("pos"), wxAny(wxPoint(500, 400))}}, wxPoint(275, 95)},
        {"odd halves", {{wxS("pos"), wxAny(wxPoint(101, 101))}}, wxPoint(101 - 225, 101 - 305)},
        {"default point", {{wxS("pos"), wxAny(wxDefaultPosition)}}, wxDefaultPosition},
        {"a text", {{wxS("pos"), wxAny(wxString("500,400"))}}, wxDefaultPosition},
        {"missing", {}, wxDefaultPosition},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kvn::TorvoKVNPlugin::DialogPosition(c.params, size), c.expected) << c.name;
}

// The first window below root, at any depth, that is of type T and passes
// the check; null when there is none.
template <class T>
T* FindBelow(
    wxWindow* root, const std::function<bool(T*)>& check = [](T*) { return true; })
{
    // Goes depth first: a child is tested before its own descendants, and those before its next
    // sibling. The root itself is not tested, and it must not be null.
    for (wxWindow* child : root->GetChildren())
    {
        auto* typed = dynamic_cast<T*>(child);
        if (typed && check(typed))
            return typed;
        if (T* deeper = FindBelow<T>(child, check))
            return deeper;
    }
    return nullptr;
}

// A server's name as the dialog shows it: on one line, in the order of its
// characters, cut where it is too long, and the dialog with its buttons on
// the screen however long the name is.
TEST(TorvoKVNPluginTest, TheServersNameCannotPushTheDialogOffTheScreenNorPassForAnother)
{
    // The names go into the JSON unescaped, so \\n here is the JSON escape \n, which the parser
    // turns into a real line break. Such a character is shown as one U+FFFD in its place. The long
    // name keeps 63 characters and gets an ellipsis, 64 in all.
    const struct
    {
        const char* what;
        std::string name; // as the scenario's JSON gives it
        wxString shown;
    } cases[] = {
        {"3,000 characters", std::string(3000, 'W'), wxString(wxUniChar('W'), 63) + wxUniChar(0x2026)},
        {"a line break", "Front\\nOffice", wxString(L"Front\uFFFDOffice")},
        {"a right-to-left override", "evil\\u202egnp.exe", wxString(L"evil\uFFFDgnp.exe")},
    };
    int host = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each server at an address of its own: the list keeps a server's
        // first name.
        const std::string address = "127.0.0." + std::to_string(++host);
        kvntest::TorvoSim sim;
        ASSERT_TRUE(
            sim.Start(R"({"servers":[{"address":")" + address + R"(","name":")" + c.name +
                      R"(","sessionMailbox":"Sales","mailboxes":[{"id":"Sales","password":"pw"}]}]})"));
        // The login matches the scenario's mailbox and is stored for this row's address, before
        // Launch, so that the panel can open the mailbox without asking.
        ASSERT_TRUE(KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin(wxString(address), wxS("Sales"),
                                                                           wxS("pw")));
        // The timer handler fills these while the dialog is open; the checks after Launch use only
        // these copies, not the windows.
        wxString line;
        wxRect area, shown;
        std::vector<std::pair<wxString, wxRect>> buttons;
        wxDialog* dialog = nullptr;
        wxTimer poll;
        // Launch blocks in the dialog's modal loop, so the measuring has to happen from a timer
        // that this loop serves.
        poll.Bind(wxEVT_TIMER,
                  [&](wxTimerEvent&)
                  {
                      auto* panel = FindBelow<KVNUI>(dialog);
                      // Returning leaves the timer running, and the next tick looks again.
                      if (!panel || panel->GetUIState() != KVNUI::Ready)
                          return;
                      // Stopped before anything else is done, so that no further tick can measure
                      // again and add the buttons twice.
                      poll.Stop();
                      // The dialog fits itself to its content when idle.
                      wxIdleEvent idle;
                      dialog->ProcessWindowEvent(idle);
                      line = FindBelow<wxChoice>(dialog)->GetStringSelection();
                      area = wxDisplay(dialog).GetClientArea();
                      shown = dialog->GetScreenRect();
                      for (const char* label : {"Close", "Acquire"})
                      {
                          wxButton* button = FindBelow<wxButton>(
                              dialog, [&](wxButton* b) { return b->GetLabel() == label && b->IsShown(); });
                          // A button that is missing or hidden is recorded as an empty rectangle,
                          // which the check after Launch reports by its label.
                          buttons.emplace_back(label, button ? button->GetScreenRect() : wxRect());
                      }
                      // Ends the modal loop, which lets Launch return.
                      dialog->EndModal(wxID_CANCEL);
                  });
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [&](wxDialog* shownDialog)
            {
                // Set before the timer starts: the handler searches below this pointer without
                // testing it.
                dialog = shownDialog;
                poll.Start(5);
            },
            30000, "the plug-in's dialog");
        kvn::TorvoKVNPlugin plugin;
        plugin.Launch(wxString(address), 1);
        // Ends the test if the dialog never came, as the values below would then be unset.
        ASSERT_EQ(modal.Pending(), 0u);
        EXPECT_EQ(line, c.shown);
        EXPECT_TRUE(area.Contains(shown)) << "the dialog at " << shown.x << "," << shown.y << " size "
                                          << shown.width << "x" << shown.height;
        for (const auto& button : buttons)
        {
            // Emptiness is tested apart from the place, so a button that was not found fails
            // whatever Contains says of an empty rectangle.
            EXPECT_TRUE(!button.second.IsEmpty() && area.Contains(button.second))
                << button.first << " at " << button.second.x << "," << button.second.y;
        }
    }
}

// Goes through the library's create and free functions, as a host does. Each refused address
// brings one message that repeats it as given, and Launch returns 5101; the simulator's empty call
// log then shows that the refusal came before any contact.
TEST(TorvoKVNPluginTest, RefusedAddressesContactNoServer)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    kvn::KVNPlugin* plugin = CreateKVNPlugin();
    for (const char* address : {"10.1.2.300", "server.example", "10.1.2", "127.0.0.02x"})
    {
        kvntest::ModalExpectations modal;
        modal.ExpectMessage(wxString::Format("Connection to %s failed.", address), wxID_OK);
        EXPECT_EQ(plugin->Launch(wxString::FromUTF8(address), 1), 5101) << address;
        // Must hold before the first entry is read.
        ASSERT_EQ(modal.Seen().size(), 1u);
        EXPECT_EQ(modal.Seen()[0].title, "Kavenna");
    }
    EXPECT_TRUE(plugin->GetImages().empty());
    FreeKVNPlugin(plugin);
    // Freeing null has to be harmless.
    FreeKVNPlugin(nullptr);
    EXPECT_EQ(sim.CallLog().size(), 0u);
    EXPECT_TRUE(KVNDataSource::Get().GetConfig()->GetRecentServers().empty());
}

TEST(TorvoKVNPluginTest, ServerThatDoesNotAnswerLeavesTheConfigurationAlone)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    kvn::TorvoKVNPlugin plugin;
    kvntest::ModalExpectations modal;
    modal.ExpectMessage("Connection to 127.0.0.9 failed.", wxID_OK);
    EXPECT_EQ(plugin.Launch(wxS("127.0.0.9"), 1), 5101);
    EXPECT_TRUE(KVNDataSource::Get().GetConfig()->GetRecentServers().empty());
    EXPECT_TRUE(KVNDataSource::Get().GetConfig()->GetCurrentServer().ip.empty());
}

// 0 gives PDF and 1 gives TIFF; any other number, negative ones included, falls back to JPEG.
TEST(KVNUIPluginTest, DownloadFormatFromTheHostsNumber)
{
    const struct
    {
        int host;
        KVNTypes::FileFormat download;
    } cases[] = {{0, KVNTypes::PDF},  {1, KVNTypes::TIFF}, {2, KVNTypes::JPEG},
                 {3, KVNTypes::JPEG}, {7, KVNTypes::JPEG}, {-1, KVNTypes::JPEG}};
    for (const auto& c : cases)
        EXPECT_EQ(kvn::KVNUIPlugin::DownloadFormatOf(c.host), c.download) << c.host;
    kvn::KVNUIPlugin plugin(7);
    EXPECT_TRUE(plugin.IsAcquireMode());
    EXPECT_TRUE(plugin.IsAsyncAcquire());
    // Without a connection a scan reports 1, and fetching a job reports false.
    EXPECT_EQ(plugin.StartScan(nullptr), 1); // no server yet
    EXPECT_FALSE(plugin.FetchScannedJob());
}

TEST(KVNUIPluginTest, AcquireWithoutMailboxMakesNoFolder)
{
    kvn::KVNUIPlugin plugin(1);
    // Compared with the count before, not with 0, so folders that were already there do not
    // matter.
    const size_t before = CacheFolderCount();
    EXPECT_EQ(plugin.AcquireJob(nullptr, KVNTypes::KVNScannedJob()), 1);
    EXPECT_EQ(CacheFolderCount(), before);
}

// Connecting to the address already held keeps the Server object, even after a disconnect; another
// address replaces it and disconnects the old one.
TEST(KVNUIPluginTest, ConnectKeepsOrReplacesTheServer)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(R"({"servers":[{"name":"A"},{"name":"B"}]})"));
    kvn::KVNUIPlugin plugin(1);
    ASSERT_TRUE(plugin.Connect(wxS("127.0.0.2")));
    // Holding the first server keeps it alive after its replacement, so its status can still be
    // read and no new object can take its address.
    std::shared_ptr<Server> first = plugin.GetServer();
    ASSERT_TRUE(plugin.Connect(wxS("127.0.0.2")));
    EXPECT_EQ(plugin.GetServer(), first);
    // Dropped to disconnected, the same object connects again.
    ASSERT_TRUE(first->Disconnect(false));
    ASSERT_EQ(first->GetServerStatus(), KVNTypes::Disconnected);
    ASSERT_TRUE(plugin.Connect(wxS("127.0.0.2")));
    EXPECT_EQ(plugin.GetServer(), first);
    ASSERT_TRUE(plugin.Connect(wxS("127.0.0.3")));
    EXPECT_NE(plugin.GetServer(), first);
    EXPECT_EQ(first->GetServerStatus(), KVNTypes::Disconnected);
    EXPECT_FALSE(plugin.Connect(wxS("127.0.0.9")));
    // A failed connection still leaves a server object in place; which one it is, the test does
    // not say.
    EXPECT_TRUE(plugin.GetServer());
}

// The host lets go of the plug-in on its window's thread: a server that sits
// on the disconnect holds up neither that thread nor the server's going.
TEST(KVNUIPluginTest, LettingGoDoesNotWaitForTheServer)
{
    kvntest::TorvoSim sim;
    ASSERT_TRUE(sim.Start(kScenario));
    auto plugin = std::make_shared<kvn::KVNUIPlugin>(1);
    ASSERT_TRUE(plugin->Connect(wxS("127.0.0.2")));
    // A weak reference, so that the test itself does not keep the server alive and can see when
    // its last owner lets go.
    std::weak_ptr<Server> server = plugin->GetServer();
    // Set after connecting. The disconnect is held for 100 s, so the limit of 5 s below can only
    // be met if the release does not wait for it.
    ASSERT_TRUE(sim.Fault(R"({"kind":"delay","call":"INIT_disconnect","delayMs":100000})"));
    const auto started = std::chrono::steady_clock::now();
    plugin.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // It still disconnects, elsewhere.
    EXPECT_TRUE(kvntest::PollUntil([&] { return !sim.CallLog("INIT_disconnect").empty(); }, 20000));
    // Once the server answers (it is gone), it is gone here too.
    sim.Stop();
    EXPECT_TRUE(kvntest::PollUntil([&] { return server.expired(); }, 20000));
}

// The interface utilities: help opened online or locally, the proxy path,
// the folders, the window queries and the text conversion.

#include "kvnui/kvnuiutil.h"
#include "platform/desktopopen.h"
#include "platform/registry.h"
#include "tests/kvnui/loopbacklistener.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/stdpaths.h>

#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// The tests write InstallPath under the first key, and the probe hosts and RedirectEndpoint under
// its Help subkey.
const wxString ProductKey = "SOFTWARE\\Zellcor\\Kavenna";
const wxString HelpKey = "SOFTWARE\\Zellcor\\Kavenna\\Help";

// Help settings on loopback, and every page the desktop is asked to open.
class HelpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The lambda keeps a bare pointer to this fixture, so TearDown has to replace it before
        // the fixture is destroyed.
        kvnplatform::SetDesktopOpenObserver(
            [this](const wxString& target)
            {
                m_opened.push_back(target.ToStdString());
                return true;
            });
    }
    void TearDown() override { kvnplatform::SetDesktopOpenObserver({}); }

    // A failed ASSERT here leaves only this helper, so the calling test goes on after the failure
    // is recorded.
    static void Set(const wxString& key, const wxString& name, const std::string& value)
    {
        ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(key, name, wxString::FromUTF8(value)));
    }

    void SetProbes(const std::string& first, const std::string& second)
    {
        Set(HelpKey, "ProbeHost1", first);
        Set(HelpKey, "ProbeHost2", second);
    }

    // Nothing is expected to listen on this port, so a connection to it fails and the address can
    // play an unreachable host.
    static std::string Closed() { return "127.0.0.1:" + std::to_string(kvntest::ClosedLoopbackPort()); }

    // The text has no trailing slash, so the code under test must supply the one before "kvn". The
    // tests only compare this address with what reached the observer.
    static const char* Endpoint() { return "http://127.0.0.1:9/redirect"; }
    // The same page is expected whether InstallPath was written as "/opt/kavenna/" or as
    // "/opt/kavenna".
    static std::string LocalPage() { return "/opt/kavenna/Help/LocalHelpPage.html"; }

    std::vector<std::string> m_opened;
};

TEST_F(HelpTest, OnlineThroughEitherProbeOpensTheHelpAddress)
{
    kvntest::LoopbackListener listening;
    Set(HelpKey, "RedirectEndpoint", Endpoint());
    Set(ProductKey, "InstallPath", "/opt/kavenna/");
    // One probe is open in each case. The second case shows that a failed first probe does not
    // settle the answer.
    const struct
    {
        const char* name;
        std::string first;
        std::string second;
    } cases[] = {
        {"first probe", listening.Address(), Closed()},
        {"second probe only", Closed(), listening.Address()},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SetProbes(c.first, c.second);
        // Both rounds share the vector, so without clearing it the second round would count two
        // pages instead of one.
        m_opened.clear();
        EXPECT_TRUE(KVNUIUtil::IsInternetAvailable());
        KVNUIUtil::LaunchHelp();
        ASSERT_EQ(1u, m_opened.size());
        EXPECT_EQ(std::string(Endpoint()) + "/kvn/help/6.7/" + GetHelpLocale().ToStdString() + "/",
                  m_opened[0]);
    }
    // A direct check only connects; nothing is sent.
    for (const std::string& request : listening.Requests())
        EXPECT_TRUE(request.empty());
}

TEST_F(HelpTest, OfflineOpensTheLocalPage)
{
    // The endpoint is set on purpose, so that only the two failing probes can account for the
    // local page.
    Set(HelpKey, "RedirectEndpoint", Endpoint());
    Set(ProductKey, "InstallPath", "/opt/kavenna/");
    SetProbes(Closed(), Closed());
    EXPECT_FALSE(KVNUIUtil::IsInternetAvailable());
    KVNUIUtil::LaunchHelp();
    EXPECT_EQ(std::vector<std::string>{LocalPage()}, m_opened);
}

TEST_F(HelpTest, WithoutAHelpAddressTheLocalPageOpens)
{
    kvntest::LoopbackListener listening;
    Set(ProductKey, "InstallPath", "/opt/kavenna");
    SetProbes(listening.Address(), listening.Address());
    KVNUIUtil::LaunchHelp();
    EXPECT_EQ(std::vector<std::string>{LocalPage()}, m_opened);
    // This is stricter than the check in the online test, which accepts entries as long as they
    // are empty. Here the list itself must be empty, so not even a bare connection was made.
    EXPECT_TRUE(listening.Requests().empty()) << "no check without an address to open";
}

// Help that cannot be shown tells the user why instead of doing nothing.
TEST_F(HelpTest, WithoutAnInstallFolderNothingOpensAndTheUserIsTold)
{
    SetProbes(Closed(), Closed());
    Set(HelpKey, "RedirectEndpoint", Endpoint());
    kvntest::ModalExpectations modal;
    // The expectation must be in place before LaunchHelp runs, since the message appears during
    // that call and is answered with OK.
    modal.ExpectMessage("The help could not be opened", wxID_OK);
    KVNUIUtil::LaunchHelp();
    EXPECT_FALSE(OpenLocalHelpPage());
    EXPECT_TRUE(m_opened.empty()) << "never a page at the root of the file system";
}

TEST_F(HelpTest, WithoutAnySettingTheUserIsToldHelpIsNotSetUp)
{
    // Neither the endpoint nor the install folder is written, which calls for a different message
    // than a missing folder alone. The test therefore relies on starting without settings left by
    // another test.
    kvntest::ModalExpectations modal;
    modal.ExpectMessage("Help is not set up on this computer", wxID_OK);
    KVNUIUtil::LaunchHelp();
    EXPECT_TRUE(m_opened.empty());
}

TEST_F(HelpTest, ProbeHostsOffLoopbackAreNeverContacted)
{
    // Names are not looked up and other networks are refused: offline.
    SetProbes("198.51.100.7", "example.invalid");
    EXPECT_FALSE(KVNUIUtil::IsInternetAvailable());
    // The proxy address is held to the same limit, even though the host asked for is on loopback.
    EXPECT_FALSE(IsHostReachableThroughProxy("198.51.100.7:8080", "127.0.0.1"));
}

TEST(HelpAddressTest, LocaleAndEndpoint)
{
    EXPECT_TRUE(GetHelpAddress("fr-fr").empty()) << "no public default";
    ASSERT_TRUE(
        kvnplatform::WriteMachineRegistryString(HelpKey, "RedirectEndpoint", "http://127.0.0.1:8/r/"));
    // This endpoint ends in a slash and the fixture's does not; both must give exactly one slash
    // before "kvn". The locale goes in as passed.
    EXPECT_EQ("http://127.0.0.1:8/r/kvn/help/6.7/fr-fr/", GetHelpAddress("fr-fr"));
}

TEST(HelpLocaleTest, CanonicalNameWithDashesInLowerCase)
{
    // Init makes this object the current locale that wxGetLocale returns, so it must live until
    // the last check. A canonical name such as "en_US" should come out as "en-us".
    wxLocale locale;
    locale.Init(wxLANGUAGE_DEFAULT, wxLOCALE_DONT_LOAD_DEFAULT);
    wxString expected = wxGetLocale()->GetCanonicalName();
    expected.Replace("_", "-");
    EXPECT_EQ(expected.Lower(), GetHelpLocale());
    EXPECT_EQ(wxNOT_FOUND, GetHelpLocale().Find('_'));
    EXPECT_EQ(GetHelpLocale(), GetHelpLocale().Lower());
}

// The proxy-details library is found by name only when the program starts
// with its folder on the library path: these run a second time that way.
class HelpThroughProxyTest : public HelpTest
{
protected:
    void SetUp() override
    {
        // The dynamic loader reads this variable when the program starts, so setting it here would
        // be too late for a later dlopen. The test can only look at it and skip. TearDown runs
        // after a skip too, so it must not depend on the rest of SetUp.
        const char* path = std::getenv("LD_LIBRARY_PATH");
        if (!path || std::string(path).find(KVN_FAKE_PROXY_DIR) == std::string::npos)
            GTEST_SKIP() << "runs with the proxy-details library on the library path";
        HelpTest::SetUp();
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so a value left here would steer later
        // tests in the same run.
        unsetenv("KVN_TEST_PROXY");
        unsetenv("KVN_TEST_PROXY_FILL");
        HelpTest::TearDown();
    }
};

TEST_F(HelpThroughProxyTest, ProxyThatTakesTheRequestMeansOnline)
{
    kvntest::LoopbackListener proxy;
    // The address is kept in a variable because another call to Closed may return another port,
    // and the checks below compare against this exact host.
    const std::string host = Closed();
    setenv("KVN_TEST_PROXY", proxy.Address().c_str(), 1);
    Set(HelpKey, "RedirectEndpoint", Endpoint());
    Set(ProductKey, "InstallPath", "/opt/kavenna");
    SetProbes(host, Closed());

    KVNUIUtil::LaunchHelp();
    ASSERT_EQ(1u, m_opened.size());
    // Position 0 makes this a prefix check, so the test does not depend on the locale part of the
    // address.
    EXPECT_EQ(0u, m_opened[0].find(Endpoint()));
    // The proxy got the request for the first probe host, and answered
    // with an error status, which still counts.
    ASSERT_TRUE(kvntest::WaitForRequests(proxy, 1));
    const std::vector<std::string> requests = proxy.Requests();
    // Exactly one request also shows that the second probe host is not tried once the first has
    // succeeded.
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ(0u, requests[0].find("GET http://" + host + "/ HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, requests[0].find("\r\nUser-Agent: test\r\n"));
    // This is the third text GetProxyDetails returns for the fake library, and it must not appear
    // in the request.
    EXPECT_EQ(std::string::npos, requests[0].find("proxysecret"));

    // RTLD_NOLOAD gives a handle only if the library is already in the process, so this also
    // proves that the check above loaded it and left it loaded. The handle adds a reference, which
    // dlclose gives back.
    void* library = dlopen("NembInterface.dll", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(nullptr, library);
    auto lastAddress = reinterpret_cast<const char* (*)()>(dlsym(library, "FakeProxyLastAddress"));
    ASSERT_NE(nullptr, lastAddress);
    // The library is asked about the bare host address, without the trailing slash that the
    // request line has.
    EXPECT_EQ("http://" + host, std::string(lastAddress()));
    dlclose(library);
}

TEST_F(HelpThroughProxyTest, ProxyThatRefusesMeansOfflineWhateverTheProbes)
{
    // Both probes would accept a direct connection, so an offline answer can only come from the
    // refusing proxy.
    kvntest::LoopbackListener probe;
    setenv("KVN_TEST_PROXY", Closed().c_str(), 1);
    Set(HelpKey, "RedirectEndpoint", Endpoint());
    Set(ProductKey, "InstallPath", "/opt/kavenna");
    SetProbes(probe.Address(), probe.Address());
    EXPECT_FALSE(KVNUIUtil::IsInternetAvailable());
    KVNUIUtil::LaunchHelp();
    EXPECT_EQ(std::vector<std::string>{LocalPage()}, m_opened);
    EXPECT_TRUE(probe.Requests().empty()) << "with a proxy nothing goes to the hosts directly";
}

TEST_F(HelpThroughProxyTest, TextsAreReadWithinTheirBuffers)
{
    setenv("KVN_TEST_PROXY_FILL", "1", 1);
    wxString proxy;
    wxString second;
    wxString third;
    KVNUIUtil::GetProxyDetails("http://127.0.0.1", proxy, second, third);
    // The exact lengths matter: a read that ran past the end of a text would give a longer string
    // here.
    EXPECT_EQ(wxString(1024, 'p'), proxy);
    EXPECT_EQ(wxString(512, 's'), second);
    EXPECT_EQ(wxString(512, 't'), third);

    unsetenv("KVN_TEST_PROXY_FILL");
    setenv("KVN_TEST_PROXY", "127.0.0.1:3128", 1);
    // The same variables are used again, so this also shows that the 1024 characters from the
    // first call are fully replaced by the 14 of the new address.
    KVNUIUtil::GetProxyDetails("http://127.0.0.1", proxy, second, third);
    EXPECT_EQ("127.0.0.1:3128", proxy);
    EXPECT_EQ("proxyuser", second);
    EXPECT_EQ("proxysecret", third);
}

TEST(ProxyDetailsTest, WithoutTheLibraryTheOutputsStay)
{
    const char* path = std::getenv("LD_LIBRARY_PATH");
    // This is the reverse of the condition in HelpThroughProxyTest, so a given run covers either
    // the present library or the absent one.
    if (path && std::string(path).find(KVN_FAKE_PROXY_DIR) != std::string::npos)
        GTEST_SKIP() << "the library is on the path in this run";
    // Two outputs start with text so that clearing them would be noticed, and the third starts
    // empty so that filling it would be.
    wxString proxy = "kept";
    wxString second = "kept too";
    wxString third;
    KVNUIUtil::GetProxyDetails("http://127.0.0.1", proxy, second, third);
    EXPECT_EQ("kept", proxy);
    EXPECT_EQ("kept too", second);
    EXPECT_TRUE(third.empty());
}

TEST(KVNUIUtilTest, Utf8IsStandard)
{
    // The pair D83D, DE00 combines as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, hence the same
    // bytes as the single character. That single form needs a wchar_t wider than 16 bits. 0x10FFFF
    // is the last valid code point and 0x110000 the first invalid one, while D800 fails as half a
    // pair.
    const struct
    {
        std::wstring text;
        std::string bytes;
    } cases[] = {
        {L"abc", "abc"},
        {std::wstring(1, wchar_t(0xE9)), "\xC3\xA9"},
        {std::wstring(1, wchar_t(0x20AC)), "\xE2\x82\xAC"},
        // Beyond 16 bits: one 4-byte sequence, also from a surrogate pair.
        {std::wstring(1, wchar_t(0x1F600)), "\xF0\x9F\x98\x80"},
        {std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80"},
        {std::wstring(1, wchar_t(0x10FFFF)), "\xF4\x8F\xBF\xBF"},
        // What cannot be encoded becomes the replacement character.
        {std::wstring(1, wchar_t(0xD800)), "\xEF\xBF\xBD"},
        {std::wstring(1, wchar_t(0x110000)), "\xEF\xBF\xBD"},
        {L"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.bytes, KVNUIUtil::wstringTostringUTF8(c.text));
}

TEST(KVNUIUtilTest, TopWindowOfControlsAndNull)
{
    auto* dialog = new wxDialog(nullptr, wxID_ANY, "dialog");
    auto* panel = new wxPanel(dialog);
    auto* button = new wxButton(panel, wxID_ANY, "b");
    // The search has to climb two levels, from button to panel to dialog, while a window that is
    // already at the top is its own answer.
    EXPECT_EQ(dialog, KVNUIUtil::GetTopWindow(button));
    EXPECT_EQ(dialog, KVNUIUtil::GetTopWindow(dialog));
    EXPECT_EQ(nullptr, KVNUIUtil::GetTopWindow(nullptr));
    EXPECT_FALSE(KVNUIUtil::IsMouseInWindow(nullptr));
    EXPECT_FALSE(KVNUIUtil::IsMouseInWindow(button)) << "not shown";
    // Destroying the dialog takes the panel and the button with it, so they are not deleted
    // separately.
    dialog->Destroy();
    EXPECT_EQ("Kavenna", KVNUIUtil::GetAppName());
}

TEST(KVNUIUtilTest, CatalogFolderFromTheInstallFolder)
{
    // The folder must be written before the first call to GetLocaleResourcesPath, because the
    // first answer is kept. The trailing slash must not be doubled in the result.
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(ProductKey, "InstallPath", "/opt/kavenna/"));
    EXPECT_EQ("/opt/kavenna/Locale", KVNUIUtil::GetLocaleResourcesPath());
    // Worked out once per process.
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(ProductKey, "InstallPath", "/elsewhere"));
    EXPECT_EQ("/opt/kavenna/Locale", KVNUIUtil::GetLocaleResourcesPath());
}

TEST(KVNUIUtilTest, CatalogFolderBesideTheProgramWithoutAnInstallFolder)
{
    // Because the path is worked out once per process, this test cannot share a process with the
    // one above. GetPath drops the file name and the final separator, so a program at "/build/kvn"
    // gives "/build/Locale".
    const wxString program = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath();
    EXPECT_EQ(program + "/Locale", KVNUIUtil::GetLocaleResourcesPath());
}

TEST(HelpMenuTest, ItemsAndTheirCommands)
{
    std::vector<std::string> opened;
    kvnplatform::SetDesktopOpenObserver(
        [&](const wxString& target)
        {
            opened.push_back(target.ToStdString());
            return true;
        });
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(ProductKey, "InstallPath", "/opt/kavenna"));
    auto* frame = new wxFrame(nullptr, wxID_ANY, "panel");
    auto* panel = new wxPanel(frame);
    auto* help = new HelpMenu(panel);
    wxMenu* menu = help->GetMenu();
    // The separator counts as an item, which is why About sits at position 2 although its command
    // number is 1.
    ASSERT_EQ(3u, menu->GetMenuItemCount());
    EXPECT_EQ("&Help\tF1", menu->FindItemByPosition(0)->GetItemLabel());
    EXPECT_EQ(0, menu->FindItemByPosition(0)->GetId());
    EXPECT_TRUE(menu->FindItemByPosition(0)->GetHelp().empty());
    EXPECT_TRUE(menu->FindItemByPosition(1)->IsSeparator());
    EXPECT_EQ("About Kavenna", menu->FindItemByPosition(2)->GetItemLabel());
    EXPECT_EQ(1, menu->FindItemByPosition(2)->GetId());

    // Help: offline here (no probe hosts), so the local page.
    wxCommandEvent helpItem(wxEVT_MENU, 0);
    helpItem.SetEventObject(menu);
    // The event is handed straight to the menu in place of a click. A true result means that a
    // handler took it and did not skip it.
    EXPECT_TRUE(menu->ProcessEvent(helpItem));
    EXPECT_EQ(std::vector<std::string>{"/opt/kavenna/Help/LocalHelpPage.html"}, opened);

    // Another item passes on.
    wxCommandEvent other(wxEVT_MENU, 7);
    other.SetEventObject(menu);
    // The handler is called directly so that the skip mark can be read from this same event.
    // Skipping lets other handlers see commands that are not this menu's own.
    help->OnMenuItem(other);
    EXPECT_TRUE(other.GetSkipped());

    // About: the About screen over the panel.
    wxCommandEvent about(wxEVT_MENU, 1);
    about.SetEventObject(menu);
    menu->ProcessEvent(about);
    wxWindow* screen = nullptr;
    // The screen is looked for in the toolkit's list of top-level windows, leaving out the test's
    // own frame. The check is repeated for up to 5000 ms, so the screen need not be visible as
    // soon as ProcessEvent returns.
    EXPECT_TRUE(kvntest::WaitFor(
        [&]
        {
            for (wxWindow* top : wxTopLevelWindows)
                if (top != frame && top->IsShown())
                    screen = top;
            return screen != nullptr;
        },
        5000));
    // The wait may have failed without ending the test, so there may be no screen to close.
    if (screen)
        screen->Destroy();
    // The help menu was built on the panel, so it is deleted while the panel still exists; the
    // frame then takes the panel with it.
    delete help;
    frame->Destroy();
    kvnplatform::SetDesktopOpenObserver({});
}

} // namespace

// The mailbox and user login dialogs against simulated servers: the Login
// button rule, refusals and retries, the engine box, and the stored logins
// read back from the configuration file.

#include "kvnui/mailboxlogindlg.h"
#include "kvnui/mailboxpanelcontroller.h"
#include "kvnui/userlogindlg.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace
{

using kvntest::ChildrenOf;

// Plays the user against simulated servers: the fixture starts a simulator from the list below for
// each test, and tests that log in connect to one of its servers, fill the fields and click Login
// through the helpers. ShowModal returns only when the dialog ends, so a modal test registers its
// script as a callback first. Outcomes are read from the dialog's getters, from its error line and
// from a newly built KVNConfig. Tests that need a stored login save it through the shared
// KVNDataSource before the dialog is given its server.
const char* const kServers = R"({"servers": [
  {"address": "127.0.0.2", "name": "Front Office",
   "mailboxes": [{"id": "Sales", "password": "1234"}, {"id": " Spaced ", "password": ""}]},
  {"address": "127.0.0.3", "name": "Engine Office",
   "scannerAttributes": [["SCAN_ENABLED", "YES"], ["ENGINEBOX_ENABLED", "YES"], ["ENGINEBOX_USERAUTH", "INTERNAL"]],
   "mailboxes": [{"id": "BobBox", "password": "b0b"}],
   "engineBox": [{"user": "bob", "password": "secret", "boxes": ["BobBox"]}]}
]})";

// The index counts text controls in the order ChildrenOf gives them: 0 is the mailbox or user
// name, 1 the password. A text control added ahead of them would shift both.
wxTextCtrl* Field(wxWindow* dialog, int index)
{
    return ChildrenOf<wxTextCtrl>(dialog).at(index);
}
wxButton* Login(wxWindow* dialog)
{
    // Found by its standard id, not by its label; the cast gives null if that id belongs to
    // something other than a wxButton.
    return dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK));
}
wxStaticText* ErrorLine(wxWindow* dialog)
{
    // The error line must stay the first static text of both dialogs: index 1 is already the
    // caption of the first field.
    return ChildrenOf<wxStaticText>(dialog).at(0);
}
// For the mailbox dialog only, as the user dialog has no checkbox.
wxCheckBox* KeepBox(wxWindow* dialog)
{
    return ChildrenOf<wxCheckBox>(dialog).at(0);
}

// The configuration as a new reader of the file sees it.
struct StoredLogin
{
    // Whether a login is stored for the address asked about; the same call fills in mailbox and
    // password.
    bool found = false;
    wxString mailbox;
    wxString password;
    // The "Keep me logged in" switch. It is read without an address, so it is one value for the
    // whole configuration, not one per server.
    bool state = false;
};

StoredLogin ReadBack(const wxString& ip)
{
    // A separate object from the one KVNDataSource holds, so a change that lives only in that
    // object's memory does not show up here.
    KVNConfig fresh;
    StoredLogin stored;
    stored.found = fresh.GetMailBoxAutoLogin(ip, stored.mailbox, stored.password);
    stored.state = fresh.GetMailBoxAutoLoginState();
    return stored;
}

class LoginDialogsTest : public ::testing::Test
{
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // simulator.
    void SetUp() override { ASSERT_TRUE(sim.Start(kServers)); }

    std::shared_ptr<Server> Connected(const char* ip)
    {
        auto server = KVNDataSource::Get().CreateServer(ip);
        // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
        // A failed connection is reported and the server is returned all the same.
        EXPECT_TRUE(server->Connect("guest", "", false));
        return server;
    }

    kvntest::TorvoSim sim;
};

TEST_F(LoginDialogsTest, LoginIsOfferedOnceTheFirstFieldHoldsMoreThanBlanks)
{
    MailboxLoginDlg mailbox(nullptr, "Login");
    UserLoginDlg user(nullptr, nullptr, "User");
    // The casts give both elements one type, which the braced list needs, and let one loop hold
    // both dialogs to the same rule.
    for (wxDialog* dialog : {static_cast<wxDialog*>(&mailbox), static_cast<wxDialog*>(&user)})
    {
        EXPECT_FALSE(Login(dialog)->IsEnabled()) << "at first";
        EXPECT_EQ(dialog->GetDefaultItem(), Login(dialog));
        EXPECT_FALSE(ErrorLine(dialog)->IsShown());
        EXPECT_EQ(ErrorLine(dialog)->GetLabel(), "Invalid Username or Password.");
        // The cases run in this order on the same field, so the button is seen going both ways:
        // blanks leave it off, " Sales " turns it on, an empty field turns it off again and "x"
        // turns it back on.
        const struct
        {
            const char* text;
            bool enabled;
        } cases[] = {{"   ", false}, {" Sales ", true}, {"", false}, {"x", true}};
        for (const auto& c : cases)
        {
            // SetValue sends a text event, as typing does; ChangeValue would not, and the dialog
            // would have nothing to react to.
            Field(dialog, 0)->SetValue(c.text);
            EXPECT_EQ(Login(dialog)->IsEnabled(), c.enabled) << "'" << c.text << "'";
        }
        EXPECT_TRUE(Field(dialog, 1)->HasFlag(wxTE_PASSWORD));
    }
    EXPECT_EQ(ChildrenOf<wxStaticText>(&mailbox).at(1)->GetLabel(), "Mailbox:");
    EXPECT_EQ(ChildrenOf<wxStaticText>(&user).at(1)->GetLabel(), "Username:");
    EXPECT_EQ(KeepBox(&mailbox)->GetLabel(), "Keep me logged in");
    EXPECT_TRUE(ChildrenOf<wxCheckBox>(&user).empty());
}

// A refusal keeps the dialog open with the red line; a later success ends it
// and, with "Keep me logged in" ticked, the login is stored.
TEST_F(LoginDialogsTest, ARefusedMailboxLoginCanBeRetried)
{
    auto server = Connected("127.0.0.2");
    MailboxLoginDlg dialog(nullptr, "Login");
    dialog.SetServer(server);
    EXPECT_TRUE(KeepBox(&dialog)->GetValue()) << "the switch is on while the file holds none";
    kvntest::ModalExpectations modal;
    // Noted inside the callback, while the dialog is open, and checked after ShowModal, when it no
    // longer shows.
    bool errorShownAfterRefusal = false;
    wxSize sizeBefore, sizeAfter;
    modal.ExpectShown(
        [&](wxDialog* shown)
        {
            Field(shown, 0)->SetValue("Sales");
            Field(shown, 1)->SetValue("wrong");
            sizeBefore = shown->GetSize();
            kvntest::Click(Login(shown));
            errorShownAfterRefusal = ErrorLine(shown)->IsShown() && shown->IsShown();
            sizeAfter = shown->GetSize();
            EXPECT_EQ(Field(shown, 0)->GetValue(), "Sales") << "the fields keep their contents";
            // Only the password is corrected: the second try relies on the name still being in its
            // field.
            Field(shown, 1)->SetValue("1234");
            kvntest::Click(Login(shown));
        });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_TRUE(errorShownAfterRefusal);
    EXPECT_GT(sizeAfter.y, sizeBefore.y) << "the dialog grows to show the error";
    ASSERT_TRUE(dialog.GetMailBox());
    EXPECT_EQ(dialog.GetMailBoxName(), "Sales");
    // A successful login also makes the mailbox the current one of the server's scan component.
    EXPECT_EQ(server->GetScanAPIComponent()->GetCurrentMailBox(), dialog.GetMailBox());

    // The dialog object still exists here, so the login has to be in the file without waiting for
    // its destructor.
    const StoredLogin stored = ReadBack("127.0.0.2");
    EXPECT_TRUE(stored.found);
    EXPECT_EQ(stored.mailbox, "Sales");
    EXPECT_EQ(stored.password, "1234");
    EXPECT_TRUE(stored.state);
}

// The simulator knows this mailbox only with a blank on each side, so a trimmed name would match
// nothing and be refused. Blanks count as empty only for enabling the button. The password field
// stays empty because this mailbox has an empty password.
TEST_F(LoginDialogsTest, AMailboxNameIsSentWithItsBlanks)
{
    auto server = Connected("127.0.0.2");
    MailboxLoginDlg dialog(nullptr, "Login");
    dialog.SetServer(server);
    kvntest::ModalExpectations modal;
    modal.ExpectShown(
        [&](wxDialog* shown)
        {
            Field(shown, 0)->SetValue(" Spaced ");
            kvntest::Click(Login(shown));
        });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(dialog.GetMailBoxName(), " Spaced ");
}

// Unticking "Keep me logged in" drops the login kept earlier for this
// server, in the file at once; other servers' logins stay.
TEST_F(LoginDialogsTest, UntickingKeepRemovesTheStoredLogin)
{
    auto config = KVNDataSource::Get().GetConfig();
    config->SaveMailBoxAutoLogin("127.0.0.2", "Older", "old");
    // A second login under another address shows that removal goes by server.
    config->SaveMailBoxAutoLogin("127.0.0.8", "Elsewhere", "x");
    auto server = Connected("127.0.0.2");
    MailboxLoginDlg dialog(nullptr, "Login");
    dialog.SetServer(server);
    kvntest::ModalExpectations modal;
    modal.ExpectShown(
        [&](wxDialog* shown)
        {
            Field(shown, 0)->SetValue("Sales");
            Field(shown, 1)->SetValue("1234");
            KeepBox(shown)->SetValue(false);
            kvntest::Click(Login(shown));
        });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    const StoredLogin stored = ReadBack("127.0.0.2");
    EXPECT_FALSE(stored.found);
    // Unticking turns the switch off as well, although the other server's login stays stored.
    EXPECT_FALSE(stored.state);
    EXPECT_TRUE(ReadBack("127.0.0.8").found);
}

// With the mailbox page's controller, a stored login fills in the name
// only: the password stays on disk, not in the dialog.
TEST_F(LoginDialogsTest, AStoredLoginFillsInTheMailboxName)
{
    // With the switch off, the tick expected below can only come from the stored login. The dialog
    // without a controller confirms that the switch is still off, since its box is unticked.
    KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLoginState(false);
    KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin("127.0.0.2", "Sales", "1234");
    MailboxLoginDlg dialog(nullptr, "Login");
    // The controller is set before the server, so it is in place when the dialog learns which
    // server's login to look for.
    dialog.SetController(std::make_shared<MailBoxPanelController>());
    dialog.SetServer(Connected("127.0.0.2"));
    dialog.Show();
    EXPECT_EQ(Field(&dialog, 0)->GetValue(), "Sales");
    EXPECT_TRUE(Login(&dialog)->IsEnabled());
    EXPECT_EQ(Field(&dialog, 1)->GetValue(), "");
    EXPECT_TRUE(KeepBox(&dialog)->GetValue()) << "ticked for a stored login, whatever the switch";

    // Without the controller the stored login is not used.
    MailboxLoginDlg plain(nullptr, "Login");
    plain.SetServer(Connected("127.0.0.2"));
    EXPECT_EQ(Field(&plain, 0)->GetValue(), "");
    EXPECT_FALSE(KeepBox(&plain)->GetValue());
}

// The switch is off here; the test of a refused login covers the other case, where nothing has
// been saved and the box starts ticked.
TEST_F(LoginDialogsTest, WithoutAStoredLoginTheKeepBoxFollowsTheSwitch)
{
    KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLoginState(false);
    MailboxLoginDlg dialog(nullptr, "Login");
    dialog.SetServer(Connected("127.0.0.2"));
    EXPECT_FALSE(KeepBox(&dialog)->GetValue());
    EXPECT_EQ(Field(&dialog, 0)->GetValue(), "");
}

// The engine box's mailbox login never keeps a login, and removes one kept
// before from the file at once.
TEST_F(LoginDialogsTest, AnEngineBoxLoginRemovesTheStoredLoginFromTheFile)
{
    KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin("127.0.0.3", "BobBox", "b0b");
    auto server = Connected("127.0.0.3");
    MailboxLoginDlg dialog(nullptr, "Login");
    dialog.SetServer(server);
    // This user, the password and the mailbox all match the engine box entry in the server list,
    // so the login itself succeeds and only the storing differs.
    dialog.SetUserName("bob");
    dialog.SetUserPassword("secret");
    dialog.ShowKeepLoggedIn(false);
    kvntest::ModalExpectations modal;
    modal.ExpectShown(
        [&](wxDialog* shown)
        {
            // The box is hidden, not removed, so KeepBox still finds it.
            EXPECT_FALSE(KeepBox(shown)->IsShown());
            Field(shown, 0)->SetValue("BobBox");
            Field(shown, 1)->SetValue("b0b");
            kvntest::Click(Login(shown));
        });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    ASSERT_TRUE(dialog.GetMailBox());
    EXPECT_FALSE(ReadBack("127.0.0.3").found);
}

// The mailbox name and its password are both right, so the refusal can only come from the engine
// box user's password. The dialog is shown without a modal loop, which lets the test look at it
// directly after the click.
TEST_F(LoginDialogsTest, AnEngineBoxMailboxWithTheWrongUserIsRefused)
{
    auto server = Connected("127.0.0.3");
    MailboxLoginDlg dialog(nullptr, "Login");
    dialog.SetServer(server);
    dialog.SetUserName("bob");
    dialog.SetUserPassword("not his");
    dialog.ShowKeepLoggedIn(false);
    dialog.Show();
    Field(&dialog, 0)->SetValue("BobBox");
    Field(&dialog, 1)->SetValue("b0b");
    kvntest::Click(Login(&dialog));
    EXPECT_TRUE(ErrorLine(&dialog)->IsShown());
    EXPECT_TRUE(dialog.IsShown());
    EXPECT_FALSE(dialog.GetMailBox());
}

TEST_F(LoginDialogsTest, WithoutAConnectedServerLoginDoesNothing)
{
    auto server = KVNDataSource::Get().CreateServer("127.0.0.2"); // not connected
    MailboxLoginDlg mailbox(nullptr, "Login");
    mailbox.SetServer(server);
    mailbox.Show();
    // A name is needed for the click to mean anything: with the first field empty, Login would be
    // disabled.
    Field(&mailbox, 0)->SetValue("Sales");
    kvntest::Click(Login(&mailbox));
    EXPECT_TRUE(mailbox.IsShown());
    // Nothing was refused, as no server was asked, so the error line stays hidden too.
    EXPECT_FALSE(ErrorLine(&mailbox)->IsShown());

    UserLoginDlg user(server, nullptr, "User");
    user.Show();
    Field(&user, 0)->SetValue("bob");
    kvntest::Click(Login(&user));
    EXPECT_TRUE(user.IsShown());
    EXPECT_FALSE(ErrorLine(&user)->IsShown());
}

TEST_F(LoginDialogsTest, TheUserLoginChecksWithTheServerAndKeepsNothingOnDisk)
{
    auto server = Connected("127.0.0.3");
    // Writes out pending changes first, so that leftovers from earlier steps cannot turn up later
    // as a difference caused by the dialog.
    KVNDataSource::Get().GetConfig()->Flush();
    // The whole file is compared as raw text, so a change to any entry would be noticed, not just
    // one to the stored logins.
    const std::string before = kvntest::ReadFile(
        KVNDataSource::Get().GetConfig()->GetConfigDirectory().utf8_string() + "kvn_config");
    UserLoginDlg dialog(server, nullptr, "User");
    kvntest::ModalExpectations modal;
    bool refusedShown = false;
    modal.ExpectShown(
        [&](wxDialog* shown)
        {
            Field(shown, 0)->SetValue("bob");
            Field(shown, 1)->SetValue("wrong");
            kvntest::Click(Login(shown));
            refusedShown = ErrorLine(shown)->IsShown() && shown->IsShown();
            Field(shown, 1)->SetValue("secret");
            kvntest::Click(Login(shown));
        });
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_TRUE(refusedShown);
    // The getters give the values of the accepted try, not those of the refused one.
    EXPECT_EQ(dialog.GetUserName(), "bob");
    EXPECT_EQ(dialog.GetPassword(), "secret");
    const std::string after = kvntest::ReadFile(
        KVNDataSource::Get().GetConfig()->GetConfigDirectory().utf8_string() + "kvn_config");
    EXPECT_EQ(before, after);
}

// The typed user and password are valid, so the empty results come from cancelling and not from a
// refusal.
TEST_F(LoginDialogsTest, ACancelledUserLoginHasNoResults)
{
    UserLoginDlg dialog(Connected("127.0.0.3"), nullptr, "User");
    kvntest::ModalExpectations modal;
    modal.ExpectShown(
        [&](wxDialog* shown)
        {
            Field(shown, 0)->SetValue("bob");
            Field(shown, 1)->SetValue("secret");
            kvntest::Click(shown->FindWindow(wxID_CANCEL));
        });
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_EQ(dialog.GetUserName(), "");
    EXPECT_EQ(dialog.GetPassword(), "");
}

} // namespace

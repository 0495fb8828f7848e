// The mapping dialog through the library's exports, loaded as the scan user
// interface loads it, answered through the test kit's dialog expectations.

#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "dirlink/ui/dirlinkuiexports.h"
#include "platform/desktopini.h"
#include "platform/registry.h"
#include "tests/platform/mutexholder.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/stattext.h>

#include <dlfcn.h>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The library's exports, found by their plain names.
struct DirlinkUILibrary
{
    // Stays null until dlopen succeeds; SetUp refuses to run a test without it.
    void* handle = nullptr;
    int (*doDirlinkUI)(const MailboxIdentity&, const wxString&, wxWindow*) = nullptr;
    int (*getDirlinkStatus)(const MailboxIdentity&, wxString&) = nullptr;
    int (*doDirlink)(const MailboxIdentity&, const wxString&) = nullptr;
    void (*showAbout)(wxWindow*) = nullptr;

    // Loads the library on the first call and hands out the same object afterwards. A failed load
    // leaves the handle null, so the next call tries again.
    static DirlinkUILibrary& Get()
    {
        static DirlinkUILibrary library;
        if (!library.handle)
        {
            // RTLD_NOW makes an unresolved function fail the load here rather than in the middle
            // of a test. RTLD_LOCAL keeps the library's symbols out of the global scope, so the
            // tests reach the exports through dlsym.
            library.handle = dlopen(DIRLINKUI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            if (library.handle)
            {
                // The cast takes its type from the member, so a changed signature is edited in one
                // place. dlsym gives null for a name it does not find, which SetUp checks before a
                // test calls through the pointer.
                library.doDirlinkUI =
                    reinterpret_cast<decltype(doDirlinkUI)>(dlsym(library.handle, "DoDirlinkUI"));
                library.getDirlinkStatus =
                    reinterpret_cast<decltype(getDirlinkStatus)>(dlsym(library.handle, "GetDirlinkStatus"));
                library.doDirlink = reinterpret_cast<decltype(doDirlink)>(dlsym(library.handle, "DoDirlink"));
                library.showAbout =
                    reinterpret_cast<decltype(showAbout)>(dlsym(library.handle, "ShowKVNAboutScreen"));
            }
        }
        return library;
    }
};

// Identities made here share one server address and differ by mailbox id, so their mappings are
// looked up under the same server. Mailbox("Sales") has the id "Sales" and the name "Mailbox
// Sales".
MailboxIdentity Mailbox(const char* id, const char* password = "secret")
{
    MailboxIdentity identity;
    identity.serverIP = "127.0.0.1";
    identity.serverName = "Copier";
    identity.mailbox = id;
    identity.mailboxName = wxString("Mailbox ") + id;
    identity.password = password;
    return identity;
}

// Asks the helper for the folder instead of fixing a path, so the tests look for the marker where
// the helper places that directory.
std::string EngineFolder()
{
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, true);
    return std::string(folder.fn_str());
}

// The file that tells the engine of a changed mapping. Tests delete it before a step and take its
// presence afterwards as the sign that the step reported a change.
std::string MarkerPath()
{
    return EngineFolder() + "/KVNDLWATCH_100804659.txt";
}

// Fills a new list on each call, so the checks see what is stored at that moment and not what a
// dialog shows. This also lets a test poll for a change.
ServerSettingsList ReadMapping()
{
    ServerSettingsList servers;
    XMLReadWrite::GetInstance().ReadServerSettingsFromXML(servers);
    return servers;
}

// The folder a mailbox is mapped to in the file, or "" when it is not.
wxString MappedFolder(const MailboxIdentity& identity)
{
    // Both the server address and the mailbox id must match. A mapping stored with an empty folder
    // gives the same result as no mapping.
    for (const ServerSettings& server : ReadMapping())
        if (server.m_strNameIP == identity.serverIP)
        {
            const auto found = server.m_mapMappedFolders.find(identity.mailbox);
            if (found != server.m_mapMappedFolders.end())
                return found->second.m_strFolder;
        }
    return wxString();
}

// Reads the icon entry that marks a mapped folder. After unmapping, tests compare with EXPECT_NE,
// so a removed entry and a different icon both pass.
wxString IconOf(const wxString& folder)
{
    return kvnplatform::GetProfileString(".ShellClassInfo", "IconFile", "", folder + "/Desktop.ini");
}

// The label of a text shown below window, at any depth, that starts with
// start; empty when none.
wxString ShownTextStartingWith(wxWindow* window, const wxString& start)
{
    // Searches depth first: a child's own label is tried before the texts below it, and the first
    // match ends the search.
    for (wxWindow* child : window->GetChildren())
    {
        auto* text = dynamic_cast<wxStaticText*>(child);
        // IsShownOnScreen also requires the parents to be shown, so a text inside a hidden panel
        // does not count as visible to the user.
        if (text && text->IsShownOnScreen() && text->GetLabel().StartsWith(start))
            return text->GetLabel();
        const wxString below = ShownTextStartingWith(child, start);
        if (!below.empty())
            return below;
    }
    return wxString();
}

// Finds the check box that switches the mapping on or off. Callers use the result without a null
// check, so the dialog has to contain a box with this id.
wxCheckBox* EnableBox(wxDialog* dialog)
{
    return kvntest::FindChild<wxCheckBox>(dialog, 4000);
}

// Takes the standard ids for OK and Cancel, and 4002 for the button that opens the folder chooser.
wxButton* Button(wxDialog* dialog, int id)
{
    return kvntest::FindChild<wxButton>(dialog, id);
}

// The fixture holds no state of its own, but the loaded library and the mapping file outlive a
// single test. That is why the tests use different mailbox ids.
class DirlinkDialogTest : public testing::Test
{
protected:
    // A failed ASSERT here makes the test framework skip the test body, so no test calls through a
    // null pointer.
    void SetUp() override
    {
        ASSERT_TRUE(Lib().handle) << dlerror();
        ASSERT_TRUE(Lib().doDirlinkUI && Lib().getDirlinkStatus && Lib().doDirlink && Lib().showAbout);
        // The icon path expected in the tests starts with this folder, so the value has to be in
        // place before a folder is mapped.
        ASSERT_TRUE(kvnplatform::WriteMachineRegistryString("SOFTWARE\\Zellcor\\Kavenna", "InstallPath",
                                                            "/opt/kavenna"));
        // Clears a marker left by an earlier test. It may not exist, so the result is not looked
        // at.
        unlink(MarkerPath().c_str());
    }
    static DirlinkUILibrary& Lib() { return DirlinkUILibrary::Get(); }
};

// One process, one server list: the cases build on each other in order.
TEST_F(DirlinkDialogTest, MapMoveUnmapAndCancel)
{
    const MailboxIdentity sales = Mailbox("Sales");
    const wxString first = kvntest::MakeTempDir("First");
    const wxString second = kvntest::MakeTempDir("Second");
    const wxString icon = "/opt/kavenna/Resources/Images/kvn_ok.ico";

    // Not mapped: OK with a chosen folder maps it.
    wxString folder = "untouched";
    // Status 0 means not mapped, and the output string then keeps the caller's value.
    EXPECT_EQ(Lib().getDirlinkStatus(sales, folder), 0);
    EXPECT_EQ(folder, "untouched");
    {
        kvntest::ModalExpectations modal;
        // The expectations are set up before the call, because DoDirlinkUI does not return until
        // the dialog closes. The handler runs while the dialog is up and has to end by closing it.
        modal.ExpectShown(
            [](wxDialog* dialog)
            {
                EXPECT_EQ(dialog->GetName(), "KVN_Dirlink_Dialog");
                EXPECT_EQ(dialog->GetTitle(), "Kavenna");
                EXPECT_EQ(dialog->GetId(), 1002);
                EXPECT_EQ(dialog->GetSize(), wxSize(450, 390));
                ASSERT_TRUE(dialog->GetAcceleratorTable() && dialog->GetAcceleratorTable()->IsOk()) << "F1";
                EXPECT_FALSE(EnableBox(dialog)->GetValue());
                // With the box off and no mapping stored there is nothing to save, so OK starts
                // disabled. Ticking the box and choosing a folder enables it.
                EXPECT_FALSE(Button(dialog, wxID_OK)->IsEnabled());
                EXPECT_TRUE(kvntest::Click(EnableBox(dialog)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, 4002)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_OK)));
            });
        // Answers the chooser that the click on button 4002 opens from within the handler.
        modal.ExpectDirChooser(first);
        // The result 1 says that the mailbox is mapped when the dialog closes. The text passed as
        // second argument does not become the folder: the mapping below holds the chosen one.
        EXPECT_EQ(Lib().doDirlinkUI(sales, "ignored", nullptr), 1);
    }
    EXPECT_EQ(MappedFolder(sales), first);
    EXPECT_TRUE(kvntest::FileExists(MarkerPath()));
    // The marker carries no content; its existence is the whole message.
    EXPECT_EQ(kvntest::ReadFile(MarkerPath()), "");
    EXPECT_EQ(IconOf(first), icon);
    EXPECT_EQ(Lib().getDirlinkStatus(sales, folder), 1);
    EXPECT_EQ(folder, first);

    // Another mailbox maps the same folder.
    const MailboxIdentity support = Mailbox("Support");
    // DoDirlink maps without a dialog, so no expectation is set up for it.
    EXPECT_EQ(Lib().doDirlink(support, first), 1);
    EXPECT_EQ(MappedFolder(support), first);

    // Moving Sales to another folder: the first keeps its icon, as Support
    // still maps to it; the second gets one.
    unlink(MarkerPath().c_str());
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [](wxDialog* dialog)
            {
                // Sales is already mapped, so the box opens ticked and clicking it here would
                // switch the mapping off.
                EXPECT_TRUE(EnableBox(dialog)->GetValue());
                EXPECT_TRUE(kvntest::Click(Button(dialog, 4002)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_OK)));
            });
        modal.ExpectDirChooser(second);
        EXPECT_EQ(Lib().doDirlinkUI(sales, "", nullptr), 1);
    }
    EXPECT_EQ(MappedFolder(sales), second);
    EXPECT_EQ(IconOf(second), icon);
    // Two mailboxes shared this folder, so moving one of them must not reset the icon the other
    // still relies on.
    EXPECT_EQ(IconOf(first), icon);
    EXPECT_TRUE(kvntest::FileExists(MarkerPath()));

    // Support moves away too: now the first folder loses its icon.
    EXPECT_EQ(Lib().doDirlink(support, ""), 0);
    EXPECT_EQ(MappedFolder(support), "");

    // Cancel writes nothing, whatever was changed in the dialog.
    unlink(MarkerPath().c_str());
    const std::string mappingFile(XMLReadWrite::GetInstance().GetXMLFilePath().fn_str());
    // The whole text is kept, so the comparison after Cancel catches a rewrite that changes
    // anything in the file, not just the Sales entry.
    const std::string before = kvntest::ReadFile(mappingFile);
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [](wxDialog* dialog)
            {
                // Clears the box, as Sales is mapped; Cancel then has a real change to throw away.
                EXPECT_TRUE(kvntest::Click(EnableBox(dialog)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_CANCEL)));
            });
        EXPECT_EQ(Lib().doDirlinkUI(sales, "", nullptr), 1) << "the flag found on opening";
    }
    EXPECT_EQ(kvntest::ReadFile(mappingFile), before);
    EXPECT_FALSE(kvntest::FileExists(MarkerPath()));

    // Switching off unmaps, tells the engine and resets the icon.
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [](wxDialog* dialog)
            {
                // The box opens ticked, so one click clears it, and OK then removes the mapping
                // without asking for a folder.
                EXPECT_TRUE(kvntest::Click(EnableBox(dialog)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_OK)));
            });
        EXPECT_EQ(Lib().doDirlinkUI(sales, "", nullptr), 0);
    }
    EXPECT_EQ(MappedFolder(sales), "");
    EXPECT_TRUE(kvntest::FileExists(MarkerPath()));
    EXPECT_NE(IconOf(second), icon);
    EXPECT_EQ(Lib().getDirlinkStatus(sales, folder), 0);

    // Never mapped, nothing chosen: OK cannot be pressed; Cancel returns 0.
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [](wxDialog* dialog)
            {
                // Click reports false for the disabled button, so the dialog is still open for the
                // Cancel that follows.
                EXPECT_FALSE(kvntest::Click(Button(dialog, wxID_OK)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_CANCEL)));
            });
        EXPECT_EQ(Lib().doDirlinkUI(Mailbox("Nobody"), "", nullptr), 0);
    }
}

// The password a mapping of mailbox id stores, "(not mapped)" when none.
wxString StoredPassword(const char* id)
{
    // Matches by mailbox id alone, whatever the server, and returns the first hit. The text for a
    // missing mapping keeps it apart from a mapping whose stored password is empty.
    for (const ServerSettings& server : ReadMapping())
        for (const auto& mapping : server.m_mapMappedFolders)
            if (mapping.first == id)
                return mapping.second.m_strPassword;
    return wxString("(not mapped)");
}

// Opening the dialog with a password other than the stored one is enough to update the mapping.
// Cancel does not take that back, since the rewrite is not one of the user's changes.
TEST_F(DirlinkDialogTest, StoredPasswordThatDiffersIsRewrittenWhenTheDialogOpens)
{
    const wxString folder = kvntest::MakeTempDir("Rewrite");
    EXPECT_EQ(Lib().doDirlink(Mailbox("Rewrite", "old password"), folder), 1);
    // Reads the mapping again on each call, which lets WaitFor below poll until the new password
    // arrives.
    const auto storedPassword = [] { return StoredPassword("Rewrite"); };
    EXPECT_EQ(storedPassword(), "old password");
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [&](wxDialog* dialog)
            {
                // Written by a worker while the dialog is up.
                EXPECT_TRUE(kvntest::WaitFor([&] { return storedPassword() == "new password"; }))
                    << storedPassword();
                EXPECT_TRUE(EnableBox(dialog)->GetValue());
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_CANCEL)));
            });
        EXPECT_EQ(Lib().doDirlinkUI(Mailbox("Rewrite", "new password"), "", nullptr), 1);
    }
    EXPECT_EQ(storedPassword(), "new password");
}

// Covers the failure path: the user gets a message, and the marker, the icon and the status all
// have to agree that nothing was mapped.
TEST_F(DirlinkDialogTest, MappingThatCannotBeWrittenIsReportedAndNotClaimed)
{
    const wxString folder = kvntest::MakeTempDir("Unsaved");
    const std::string mappingFile(XMLReadWrite::GetInstance().GetXMLFilePath().fn_str());
    // The other tests share this file, so its text is kept for the end. An empty string stands for
    // no file to restore.
    const std::string saved =
        kvntest::FileExists(mappingFile) ? kvntest::ReadFile(mappingFile) : std::string();
    // A folder where the file should be: nothing can replace it.
    unlink(mappingFile.c_str());
    // Without this folder the save would succeed and the checks below would mean nothing, so a
    // failure ends the test.
    ASSERT_EQ(mkdir(mappingFile.c_str(), 0755), 0);
    const MailboxIdentity failing = Mailbox("Failing");
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [](wxDialog* dialog)
            {
                EXPECT_TRUE(kvntest::Click(EnableBox(dialog)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, 4002)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_OK)));
            });
        modal.ExpectDirChooser(folder);
        // The message comes after OK, when the save fails, and is answered with its own OK button.
        modal.ExpectMessage("could not be saved", wxID_OK);
        // The folder was chosen and OK pressed, yet the result is 0, because it tells what is
        // stored and not what was asked for.
        EXPECT_EQ(Lib().doDirlinkUI(failing, "", nullptr), 0);
    }
    EXPECT_FALSE(kvntest::FileExists(MarkerPath()))
        << "the engine is not told of a change that did not happen";
    EXPECT_NE(IconOf(folder), "/opt/kavenna/Resources/Images/kvn_ok.ico");
    wxString reported;
    // Guards against a mapping that was added in memory and left there after the failed write.
    EXPECT_EQ(Lib().getDirlinkStatus(failing, reported), 0) << "the list holds what the file holds";
    // Without a dialog the failure shows in the result: -1, apart from 0 for unmapped and 1 for
    // mapped.
    EXPECT_EQ(Lib().doDirlink(failing, folder), -1);

    // The folder has to go before the file can be written back under the same name.
    rmdir(mappingFile.c_str());
    if (!saved.empty())
        kvntest::WriteFile(mappingFile, saved);
}

// A chosen folder that a link replaces while the dialog is open is reported
// as a folder that is gone: OK writes nothing, neither the mapping nor the
// folder's marker where the link points, and stays disabled.
TEST_F(DirlinkDialogTest, AChosenFolderReplacedByALinkIsReportedAndNothingIsWritten)
{
    const std::string chosen = kvntest::MakeTempDir("Chosen");
    const std::string elsewhere = kvntest::MakeTempDir("Elsewhere");
    const MailboxIdentity linked = Mailbox("Linked");
    // Starts as the opposite of what is expected, so the check fails if the handler ends before it
    // reads the button.
    bool okEnabledAfter = true;
    wxString alert;
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [&](wxDialog* dialog)
            {
                EXPECT_TRUE(kvntest::Click(EnableBox(dialog)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, 4002)));
                // The folder has to be moved away first, as symlink fails while the name is taken.
                // From here on the chosen path leads to the other folder.
                ASSERT_EQ(rename(chosen.c_str(), (chosen + ".moved").c_str()), 0);
                ASSERT_EQ(symlink(elsewhere.c_str(), chosen.c_str()), 0);
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_OK)));
                // A successful click says nothing about whether OK closed the dialog, and the
                // button and alert below can only be read while it is open.
                ASSERT_TRUE(dialog->IsShown()) << "OK closed the dialog";
                okEnabledAfter = Button(dialog, wxID_OK)->IsEnabled();
                alert = ShownTextStartingWith(dialog, "Can't access destination folder");
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_CANCEL)));
            });
        modal.ExpectDirChooser(chosen);
        EXPECT_EQ(Lib().doDirlinkUI(linked, "", nullptr), 0);
    }
    EXPECT_FALSE(okEnabledAfter);
    EXPECT_FALSE(alert.empty()) << "no alert about the folder";
    // Writing the icon file through the link would have created it in the other folder.
    EXPECT_FALSE(kvntest::FileExists(elsewhere + "/Desktop.ini")) << "the marker went where the link points";
    EXPECT_EQ(MappedFolder(linked), "");
    EXPECT_FALSE(kvntest::FileExists(MarkerPath()));
}

// OK while another process holds the mapping's lock: the dialog keeps
// answering, says whom it waits for, and Cancel ends the wait with nothing
// written; once the holder is gone, OK saves.
TEST_F(DirlinkDialogTest, OKWhileAnotherProcessHoldsTheMappingShowsTheWaitAndCanBeCancelled)
{
    const wxString folder = kvntest::MakeTempDir("Waited");
    const MailboxIdentity waited = Mailbox("Waited");
    const std::string mappingFile(XMLReadWrite::GetInstance().GetXMLFilePath().fn_str());
    const bool wasThere = kvntest::FileExists(mappingFile);
    // A missing file and an empty one both give an empty string here and in the later reading, so
    // the two compare equal when nothing was written.
    const std::string before = wasThere ? kvntest::ReadFile(mappingFile) : std::string();
    // Takes the lock from a separate process, so the save started by OK has to wait until Release
    // is called.
    kvntest::MutexHolderProcess holder(wxS("KVN_XML_MUTEX"));
    ASSERT_TRUE(holder.Holding());
    // For a holder with process id 4242 the waiting text must contain "process 4242".
    const wxString holderNamed = wxString::Format("process %d", static_cast<int>(holder.Pid()));

    wxString waiting, cancelled;
    // Each value starts as the opposite of what is expected, so a handler that stops early cannot
    // pass the checks after the dialog.
    bool okWhileWaiting = true, shownAfterCancel = false, okAfterCancel = false;
    std::string fileAfterCancel;
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [&](wxDialog* dialog)
            {
                EXPECT_TRUE(kvntest::Click(EnableBox(dialog)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, 4002)));
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_OK)));
                // The loop runs meanwhile: the text comes through it.
                EXPECT_TRUE(kvntest::WaitFor(
                    [&] { return !(waiting = ShownTextStartingWith(dialog, "Waiting for")).empty(); }));
                // Read before Cancel, because the button is enabled again once the wait has ended.
                okWhileWaiting = Button(dialog, wxID_OK)->IsEnabled();

                // During a wait Cancel ends the wait and leaves the dialog open, so the user can
                // press OK again.
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_CANCEL)));
                EXPECT_TRUE(kvntest::WaitFor(
                    [&] {
                        return !(cancelled = ShownTextStartingWith(dialog, "The wait was cancelled")).empty();
                    }));
                shownAfterCancel = dialog->IsShown();
                okAfterCancel = Button(dialog, wxID_OK)->IsEnabled();
                // Taken while the lock is still held and before the second OK, whose save would
                // change the file.
                fileAfterCancel =
                    kvntest::FileExists(mappingFile) ? kvntest::ReadFile(mappingFile) : std::string();

                // Has to come before the next OK, which would otherwise start waiting again.
                EXPECT_EQ(holder.Release(), 0);
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_OK)));
            });
        modal.ExpectDirChooser(folder);
        // The result is 1 despite the cancelled wait, because the second OK saved the mapping.
        EXPECT_EQ(Lib().doDirlinkUI(waited, "", nullptr), 1);
    }
    EXPECT_TRUE(waiting.Contains(holderNamed)) << waiting;
    EXPECT_FALSE(okWhileWaiting);
    EXPECT_FALSE(cancelled.empty());
    EXPECT_TRUE(shownAfterCancel);
    EXPECT_TRUE(okAfterCancel);
    EXPECT_EQ(fileAfterCancel, before) << "a cancelled wait wrote the mapping";
    EXPECT_EQ(MappedFolder(waited), folder);
    EXPECT_TRUE(kvntest::FileExists(MarkerPath()));
    wxString reported;
    EXPECT_EQ(Lib().getDirlinkStatus(waited, reported), 1);
    EXPECT_EQ(reported, folder);
}

// While another process holds the mapping's lock, the mailbox panel's query
// and the map-folder click answer at once: the query from the file as its
// last writer left it, the dialog shows with its mapping, and the rewrite of
// a password found changed waits in the open dialog, saying for whom, until
// Cancel ends the wait with nothing written.
TEST_F(DirlinkDialogTest, QueryAndDialogAnswerWhileAnotherProcessHoldsTheMapping)
{
    const wxString folder = kvntest::MakeTempDir("Held");
    {
        // Stored by another program before this one first reads the mapping.
        ServerSettingsList servers(1);
        // The address and the map key "Held" have to match what Mailbox("Held") produces, or the
        // query below would find no mapping.
        servers[0].m_strNameIP = wxS("127.0.0.1");
        servers[0].m_nStatus = ServerStatusLoggedIn;
        MappedFolderSettings mapping;
        mapping.m_strMailboxName = wxS("Mailbox Held");
        mapping.SetPassword(wxS("old password"));
        mapping.m_strFolder = folder;
        mapping.m_nStatus = FolderStatusOk;
        servers[0].m_mapMappedFolders[wxS("Held")] = mapping;
        ASSERT_TRUE(XMLReadWrite::GetInstance().WriteServerSettingsToXML(servers));
    }
    // Started after the mapping is written, so that the test's own write does not meet the held
    // lock.
    kvntest::MutexHolderProcess holder(wxS("KVN_XML_MUTEX"));
    ASSERT_TRUE(holder.Holding());
    // Differs from the stored password, which is what makes the dialog attempt a rewrite on
    // opening.
    const MailboxIdentity held = Mailbox("Held", "new password");

    wxString reported;
    // Runs while the lock is held: a query that waited for it would hang here, as the holder is
    // released at the end of the test.
    EXPECT_EQ(Lib().getDirlinkStatus(held, reported), 1);
    EXPECT_EQ(reported, folder);

    wxString waiting, cancelled;
    bool mappedShown = false, shownAfterCancel = false;
    {
        kvntest::ModalExpectations modal;
        modal.ExpectShown(
            [&](wxDialog* dialog)
            {
                // Read before waiting for the text, to show that the mapping is visible while the
                // rewrite is still held up.
                mappedShown = EnableBox(dialog)->GetValue();
                EXPECT_TRUE(kvntest::WaitFor(
                    [&] { return !(waiting = ShownTextStartingWith(dialog, "Waiting for")).empty(); }));
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_CANCEL)));
                EXPECT_TRUE(kvntest::WaitFor(
                    [&] {
                        return !(cancelled = ShownTextStartingWith(dialog, "The wait was cancelled")).empty();
                    }));
                shownAfterCancel = dialog->IsShown();
                // The first Cancel ended the wait; this second one closes the dialog.
                EXPECT_TRUE(kvntest::Click(Button(dialog, wxID_CANCEL)));
            });
        // Giving up the rewrite leaves the stored mapping in place, so the mailbox still counts as
        // mapped.
        EXPECT_EQ(Lib().doDirlinkUI(held, "", nullptr), 1);
    }
    EXPECT_TRUE(mappedShown);
    EXPECT_TRUE(waiting.Contains(wxString::Format("process %d", static_cast<int>(holder.Pid())))) << waiting;
    EXPECT_TRUE(shownAfterCancel);
    EXPECT_EQ(holder.Release(), 0);
    EXPECT_EQ(StoredPassword("Held"), "old password") << "a cancelled wait wrote the mapping";
}

// Unlike the mapping dialog, the about screen does not block its caller, so the test waits for it
// to appear and later to go away.
TEST_F(DirlinkDialogTest, AboutScreenOpensFromTheExportAndClosesOnAClick)
{
    Lib().showAbout(nullptr);
    wxWindow* about = nullptr;
    ASSERT_TRUE(kvntest::WaitFor(
        [&]
        {
            // The export returns no window, so the screen is looked up by name among the top-level
            // windows.
            for (wxWindow* window : wxTopLevelWindows)
                if (window->GetName() == "KVNSplashScreen")
                    about = window;
            return about != nullptr;
        }));
    // The weak reference turns null when the window is destroyed, whereas the plain pointer would
    // be left dangling and could not be tested.
    wxWeakRef<wxWindow> ref(about);
    EXPECT_EQ(about->GetSize(), wxSize(500, 327));
    kvntest::SendMouse(about, wxEVT_LEFT_DOWN);
    // Waits for the window to be destroyed, not merely hidden.
    EXPECT_TRUE(kvntest::WaitFor([&] { return !ref; }));
}

} // namespace

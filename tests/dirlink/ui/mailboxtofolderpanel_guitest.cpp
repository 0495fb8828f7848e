/*
 * Drives the mailbox-to-folder panel through real clicks and checks what the user sees against
 * what the panel reports back. Each test shows the panel in a dialog, feeds it a mapping with
 * SetMappingData, operates the checkbox and the browse button, and then reads the controls, the
 * status image, the alert and the result of GetMappingData. The dialog's OK button is part of the
 * contract: the panel enables it only when there is a change worth storing. Folder choosers are
 * answered in advance, because a click on the browse button blocks until its chooser closes.
 */
#include "dirlink/ui/mailboxtofolderpanel.h"

#include "dirlink/ui/alertpanel.h"
#include "dirlink/ui/theme.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <gtk/gtk.h>
#include <sys/stat.h>

namespace
{

using Image = MailboxToFolderPanel::StatusImage;

const char* const kFolderError =
    "Can't access destination folder.\nCheck your network connection and try again.";
const char* const kServerError =
    "Can't connect to the mailbox.\nCheck your network connection and try again.";

// The panel in a dialog with an OK button, as the mapping dialog holds it.
class PanelTest : public testing::Test
{
protected:
    // The OK button is a sibling of the panel in the same dialog, which is where the panel
    // switches it on and off. The dialog is shown without being modal, so the test keeps control
    // and can click and pump events itself.
    void SetUp() override
    {
        m_dialog = new wxDialog(nullptr, wxID_ANY, "panel", wxDefaultPosition, wxSize(450, 390));
        m_panel = new MailboxToFolderPanel(m_dialog, 0);
        m_ok = new wxButton(m_dialog, wxID_OK, "OK");
        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(m_panel, wxSizerFlags(1).Expand());
        column->Add(m_ok);
        m_dialog->SetSizer(column);
        m_dialog->Show();
        m_writable = kvntest::MakeTempDir("Scans");
    }
    void TearDown() override { kvntest::DestroyAndWait(m_dialog); }

    wxCheckBox* Enable() const
    {
        return kvntest::FindChild<wxCheckBox>(m_panel, MailboxToFolderPanel::ID_ENABLE);
    }
    wxTextCtrl* Field() const
    {
        return kvntest::FindChild<wxTextCtrl>(m_panel, MailboxToFolderPanel::ID_FOLDER);
    }
    wxButton* Browse() const
    {
        return kvntest::FindChild<wxButton>(m_panel, MailboxToFolderPanel::ID_BROWSE);
    }

    // Feeds the panel as the mapping dialog does. The folder status is left at its default because
    // the panel works it out from the folder itself: a missing path comes back as 2 although no
    // caller passed that.
    void Set(int mapped, const wxString& folder, int serverStatus = 1)
    {
        MappingState state;
        state.mapped = mapped;
        state.serverStatus = serverStatus;
        m_panel->SetMappingData("Sales", folder, state);
    }

    wxDialog* m_dialog = nullptr;
    MailboxToFolderPanel* m_panel = nullptr;
    wxButton* m_ok = nullptr;
    // A new, writable directory for each test, the folder that raises no alert.
    std::string m_writable;
};

// Walks through the starting states. Only mapped == 1 counts as switched on, so 2 looks the same
// as 0. When server and folder both fail, the server's image and text win, while the folder status
// still reports 2.
TEST_F(PanelTest, StatesAfterSetMappingData)
{
    const wxString writable = m_writable;
    const wxString missing = writable + "/missing/deeper";
    const struct
    {
        const char* name;
        int mapped;
        wxString folder;
        int serverStatus;
        bool rowShown;
        Image image;
        const char* alert; // nullptr: no alert
        int folderStatus;
    } cases[] = {
        {"not mapped", 0, writable, 1, false, Image::Link, nullptr, 0},
        {"mapped elsewhere than 1", 2, writable, 1, false, Image::Link, nullptr, 0},
        {"mapped, no folder", 1, "", 1, true, Image::Link, nullptr, 0},
        {"mapped, writable", 1, writable, 1, true, Image::Linked, nullptr, 1},
        {"mapped, folder missing", 1, missing, 1, true, Image::FolderError, kFolderError, 2},
        {"server unreachable", 1, writable, 3, true, Image::ServerError, kServerError, 1},
        {"both failing", 1, missing, 3, true, Image::ServerError, kServerError, 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new dialog for each case, so an alert or a shown row cannot carry over from the case
        // before. The first round discards the one that the framework has just set up.
        TearDown();
        SetUp();
        // Switched on beforehand, so finding it off afterwards proves that SetMappingData itself
        // turned it off: a mapping just loaded has nothing to store yet.
        m_ok->Enable();
        Set(c.mapped, c.folder, c.serverStatus);
        kvntest::PumpEvents();
        EXPECT_EQ(Enable()->GetValue(), c.rowShown);
        EXPECT_EQ(Field()->IsShown(), c.rowShown);
        EXPECT_EQ(m_panel->GetStatusImage(), c.image);
        EXPECT_EQ(m_panel->IsAlertShown(), c.alert != nullptr);
        EXPECT_EQ(m_panel->GetAlertPanel()->IsShown(), c.alert != nullptr);
        if (c.alert)
        {
            EXPECT_EQ(m_panel->GetAlertPanel()->m_message->GetLabel(), c.alert);
        }
        EXPECT_FALSE(m_ok->IsEnabled());
        // A folder given for a mailbox that is not mapped stays out of the field and does not
        // count as the initial folder.
        const bool shown = c.mapped == 1 && !c.folder.empty();
        EXPECT_EQ(Field()->GetValue(), shown ? c.folder : wxString());
        EXPECT_EQ(m_panel->GetInitialFolder(), shown ? c.folder : wxString());

        // Marker values show whether GetMappingData writes at all. Without a folder it must leave
        // both alone, so "untouched" and 77 survive. With one it hands back the folder and the
        // mapped value it was given, even the 2 that is displayed as off.
        wxString folder = "untouched";
        MappingState state;
        state.folderStatus = 77;
        m_panel->GetMappingData(folder, state);
        if (c.folder.empty())
        {
            EXPECT_EQ(folder, "untouched");
            EXPECT_EQ(state.folderStatus, 77);
        }
        else
        {
            EXPECT_EQ(folder, c.folder);
            EXPECT_EQ(state.folderStatus, c.folderStatus);
            EXPECT_EQ(state.mapped, c.mapped);
        }
    }
}

// Follows one panel through a chain of changes. OK compares the present state with the one loaded,
// so going back to the start disables it again; the steps build on each other and cannot be
// reordered.
TEST_F(PanelTest, SwitchingAndBrowsingDriveTheOKButton)
{
    Set(1, m_writable);
    ASSERT_TRUE(kvntest::ShowAndWait(m_panel));
    EXPECT_FALSE(m_ok->IsEnabled());

    // Off with a folder shown: OK, and the result reports the folder unmapped.
    ASSERT_TRUE(kvntest::Click(Enable()));
    EXPECT_TRUE(m_ok->IsEnabled());
    EXPECT_FALSE(Field()->IsShown());
    wxString folder;
    MappingState state;
    m_panel->GetMappingData(folder, state);
    // The folder is still reported although its field is hidden, together with mapped 0, so the
    // caller knows which folder was given up.
    EXPECT_EQ(folder, wxString(m_writable));
    EXPECT_EQ(state.mapped, 0);

    // On again; the same folder chosen again leaves nothing to store.
    ASSERT_TRUE(kvntest::Click(Enable()));
    {
        kvntest::ModalExpectations modal;
        modal.ExpectDirChooser(m_writable);
        ASSERT_TRUE(kvntest::Click(Browse()));
    }
    EXPECT_FALSE(m_ok->IsEnabled());

    // A folder differing only in letter case is another folder here.
    const std::string other = kvntest::MakeTempDir("scans");
    {
        kvntest::ModalExpectations modal;
        modal.ExpectDirChooser(other);
        ASSERT_TRUE(kvntest::Click(Browse()));
    }
    EXPECT_TRUE(m_ok->IsEnabled());
    EXPECT_EQ(Field()->GetValue(), wxString(other));
    EXPECT_EQ(m_panel->GetStatusImage(), Image::Linked);

    // A cancelled chooser changes nothing.
    {
        kvntest::ModalExpectations modal;
        // An empty path stands for a chooser closed without a choice. The folder from the step
        // before has to stay.
        modal.ExpectDirChooser("");
        ASSERT_TRUE(kvntest::Click(Browse()));
    }
    EXPECT_EQ(Field()->GetValue(), wxString(other));

    // A folder that cannot be written disables OK again and raises the alert.
    const std::string locked = kvntest::MakeTempDir("locked");
    // Mode 0555 allows listing and entering but not writing. The access check is needed because
    // root may write regardless of the mode, and then no error would appear.
    chmod(locked.c_str(), 0555);
    if (access(locked.c_str(), W_OK) != 0) // not when the tests run as root
    {
        kvntest::ModalExpectations modal;
        modal.ExpectDirChooser(locked);
        ASSERT_TRUE(kvntest::Click(Browse()));
        EXPECT_FALSE(m_ok->IsEnabled());
        EXPECT_EQ(m_panel->GetStatusImage(), Image::FolderError);
        EXPECT_TRUE(m_panel->GetAlertPanel()->IsShown());
    }
    // Gives the write permission back so that the directory can be cleaned up like the others.
    chmod(locked.c_str(), 0755);
}

// Switching on alone is not enough, since a mapping without a folder cannot be stored. Once a
// writable one is chosen, the result carries mapped 1 and folder status 1, both worked out by the
// panel after it was loaded with 0 and no folder.
TEST_F(PanelTest, UnmappedPanelEnablesOKOnlyOnceAFolderIsChosen)
{
    Set(0, "");
    ASSERT_TRUE(kvntest::ShowAndWait(m_panel));
    ASSERT_TRUE(kvntest::Click(Enable()));
    EXPECT_FALSE(m_ok->IsEnabled()) << "switched on with an empty field";
    EXPECT_TRUE(Field()->IsShown());
    {
        kvntest::ModalExpectations modal;
        modal.ExpectDirChooser(m_writable);
        ASSERT_TRUE(kvntest::Click(Browse()));
    }
    EXPECT_TRUE(m_ok->IsEnabled());
    wxString folder;
    MappingState state;
    m_panel->GetMappingData(folder, state);
    EXPECT_EQ(state.mapped, 1);
    EXPECT_EQ(state.folderStatus, 1);
}

TEST_F(PanelTest, MailboxNameInTenPointBold)
{
    Set(1, m_writable);
    wxStaticText* name = nullptr;
    // The label has no id to search for, so it is found by its text among the panel's direct
    // children.
    for (wxWindow* child : m_panel->GetChildren())
        if (auto* text = dynamic_cast<wxStaticText*>(child); text && text->GetLabel() == "Sales")
            name = text;
    ASSERT_TRUE(name);
    EXPECT_EQ(name->GetFont().GetPointSize(), 10);
    EXPECT_EQ(name->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
}

TEST_F(PanelTest, RendersOnTheThemeBackgroundWithTheAlertStrip)
{
    // A subfolder that does not exist raises the alert without touching permissions, so this also
    // works when the tests run as root.
    Set(1, wxString(m_writable) + "/missing");
    ASSERT_TRUE(kvntest::ShowAndWait(m_panel));
    const wxImage shot = kvntest::CaptureWindow(m_panel);
    ASSERT_TRUE(shot.IsOk());
    EXPECT_EQ(kvntest::PixelAt(shot, 2, 2), GetTheme()->m_windowBackground);
    // The alert text is drawn in its own dark red somewhere in the strip.
    const wxRect strip = m_panel->GetAlertPanel()->GetRect();
    EXPECT_LT(kvntest::CountPixelsNot(shot, strip, GetTheme()->m_windowBackground),
              strip.width * strip.height);
}

} // namespace

TEST_F(PanelTest, ALongPathShowsItsFolderNameWithTheWholePathAsToolTip)
{
    // A writable folder and one that failed, each deep enough that the
    // field cannot show the whole path.
    wxString deep = m_writable;
    // Three levels with long names make the path wider than the field whatever the temporary
    // directory is called. They are created one by one, since mkdir makes only the last part of a
    // path.
    for (const char* part : {"Departments and teams", "Accounting department", "Incoming invoices 2026"})
    {
        deep += wxString("/") + part;
        ASSERT_EQ(0, mkdir(deep.utf8_str(), 0700));
    }
    // Never created, so this path takes the folder error route, where the field must show its end
    // just the same.
    const wxString failed = deep + "/Folder that went away";
    for (const wxString& folder : {deep, failed})
    {
        SCOPED_TRACE(folder.utf8_string());
        Set(1, folder);
        // Lays the dialog out again after the data is set, so the field has its final width before
        // the scroll position is measured.
        m_dialog->Layout();
        kvntest::PumpEvents();
        wxTextCtrl* field = Field();
        EXPECT_EQ(field->GetValue(), folder) << "the field holds the whole path";
        ASSERT_TRUE(field->GetToolTip());
        EXPECT_EQ(field->GetToolTipText(), folder);

        // The entry's text scrolled so that its end, the folder's own name,
        // lies inside the room the entry shows.
        GtkEntry* entry = GTK_ENTRY(field->GetHandle());
        // GTK reports a width of 1 until a widget has been given its real size, and measurements
        // taken before that would mean nothing.
        ASSERT_TRUE(kvntest::WaitFor([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(entry)) > 1; }));
        int textWidth = 0;
        pango_layout_get_pixel_size(gtk_entry_get_layout(entry), &textWidth, nullptr);
        GdkRectangle room{};
        gtk_entry_get_text_area(entry, &room);
        // If the text fitted, the scroll check below would pass or hang without proving anything.
        ASSERT_GT(textWidth, room.width) << "the path must be longer than the field";
        gint scrolled = 0;
        // The entry scrolls some time after its text is set, so the offset is polled until it
        // leaves 0.
        ASSERT_TRUE(kvntest::WaitFor(
            [&]
            {
                g_object_get(entry, "scroll-offset", &scrolled, nullptr);
                return scrolled > 0;
            }));
        // What remains to the right of the scroll position must fit the visible room. With a text
        // of 600 pixels and room for 200, an offset of 400 or more shows the end, while 300 would
        // leave 100 pixels of the folder's name cut off.
        EXPECT_LE(textWidth - scrolled, room.width);
    }
}

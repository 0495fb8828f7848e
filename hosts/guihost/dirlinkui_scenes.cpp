// Scenes of the folder mapping UI library: the mapping dialog in its states,
// the toolbar button, the About screen.

#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/ui/dirlinkuiexports.h"
#include "dirlink/ui/toolbarbutton.h"
#include "hosts/guihost/scenes.h"
#include "kvnservices/resourceservice.h"

#include <wx/filename.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/timer.h>

namespace
{

// One identity serves both sides of the dialog scenes: MapSales stores the mapping under its
// serverIP and mailbox, and the dialog is then opened for the same pair. A change here keeps the
// two in step.
MailboxIdentity SalesMailbox()
{
    MailboxIdentity identity;
    identity.serverIP = "127.0.0.1";
    identity.serverName = "Copier 3rd floor";
    identity.mailbox = "1002";
    identity.mailboxName = "Sales";
    identity.password = "secret";
    return identity;
}

// Writes a mapping file that maps the Sales mailbox to folder.
void MapSales(const SceneContext& context, const wxString& folder, int serverStatus)
{
    const MailboxIdentity identity = SalesMailbox();
    ServerSettings server;
    server.m_strNameIP = identity.serverIP;
    server.m_strDisplayName = identity.serverName;
    server.m_nStatus = serverStatus;
    // Indexing creates the entry and gives a reference into server, so its fields have to be
    // filled in before server is copied into the list below.
    MappedFolderSettings& mapping = server.m_mapMappedFolders[identity.mailbox];
    mapping.m_strMailboxName = identity.mailboxName;
    mapping.SetPassword(identity.password);
    mapping.m_strFolder = folder;
    mapping.m_nStatus = FolderStatusOk;
    XMLReadWrite::GetInstance().WriteServerSettingsToXML(ServerSettingsList{server});
}

// The name is appended without a separator, so configDirectory must end in one: "/x/" gives
// "/x/Scans". Missing parents are made too, and a folder that already exists is kept.
wxString ScanFolder(const SceneContext& context)
{
    const wxString folder = context.configDirectory + "Scans";
    wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    return folder;
}

} // namespace

KVN_GUIHOST_SCENE(dirlink_unmapped, "Mapping dialog for a mailbox that is not mapped")
{
    DoDirlinkUI(SalesMailbox(), wxEmptyString, context.host);
    // No mapping is written first, so the dialog meets whatever the configuration holds. The null
    // return leaves the host no window to capture: a screenshot comes from the modal dialog its
    // hook caught during the call.
    return nullptr;
}

KVN_GUIHOST_SCENE(dirlink_mapped, "Mapping dialog for a mailbox mapped to a writable folder")
{
    MapSales(context, ScanFolder(context), ServerStatusLoggedIn);
    DoDirlinkUI(SalesMailbox(), wxEmptyString, context.host);
    return nullptr;
}

KVN_GUIHOST_SCENE(dirlink_folder_error, "Mapping dialog whose folder cannot be reached")
{
    // Neither "Missing" nor "Scans" is created here. MapSales still stores FolderStatusOk, so the
    // absent folder is the only sign of the error.
    MapSales(context, context.configDirectory + "Missing" + wxFILE_SEP_PATH + "Scans", ServerStatusLoggedIn);
    DoDirlinkUI(SalesMailbox(), wxEmptyString, context.host);
    return nullptr;
}

KVN_GUIHOST_SCENE(dirlink_server_error, "Mapping dialog whose server could not be reached")
{
    // The folder exists as in dirlink_mapped; only the stored server status differs.
    MapSales(context, ScanFolder(context), ServerStatusUnreachable);
    DoDirlinkUI(SalesMailbox(), wxEmptyString, context.host);
    return nullptr;
}

KVN_GUIHOST_SCENE(toolbar_buttons, "Toolbar buttons: normal, under the pointer, disabled, text only")
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Toolbar buttons", wxPoint(60, 60));
    auto* panel = new wxPanel(frame);
    panel->SetBackgroundColour(*wxWHITE);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    ResourceService* images = ResourceService::Get();
    const struct
    {
        const char* base;
        const char* label;
    } buttons[] = {
        {"saveas", "Save As..."}, {"delete", "Delete"}, {"refresh", "Refresh"}, {nullptr, "Text only"}};
    // Keeps the order of the table, so that the indexes 1 and 2 below mean Delete and Refresh.
    std::vector<ToolbarButton*> made;
    for (const auto& each : buttons)
    {
        const wxBitmap image =
            each.base ? images->GetBitmapResource(wxString(each.base) + ".png") : wxBitmap();
        const int textWidth = panel->GetTextExtent(each.label).x;
        const int imageWidth = image.IsOk() ? image.GetWidth() : 0;
        // With a 16 pixel image and a 40 pixel label the button is 71 wide; the text-only one,
        // whose image width counts as 0, would be 55.
        auto* button =
            new ToolbarButton(panel, wxID_ANY, wxDefaultPosition, wxSize(imageWidth + textWidth + 15, 24),
                              wxTAB_TRAVERSAL, "ToolbarButton");
        button->SetText(each.label);
        if (each.base)
        {
            button->SetBitmap(image, ToolbarButton::ImageLeft);
            button->SetDisabledImageBitmap(images->GetBitmapResource(wxString(each.base) + "_disabled.png"));
            button->SetMouseOverImageBitmap(images->GetBitmapResource(wxString(each.base) + "_over.png"));
        }
        row->Add(button, wxSizerFlags().Border(wxALL, 6));
        made.push_back(button);
    }
    panel->SetSizer(row);
    row->SetSizeHints(frame);
    frame->Show();
    // The second under the pointer, the third disabled.
    wxMouseEvent enter(wxEVT_ENTER_WINDOW);
    // Handed straight to the button, so the look needs no real pointer, which the host moves off
    // the window before a capture.
    made[1]->GetEventHandler()->ProcessEvent(enter);
    made[2]->Disable();
    return frame;
}

KVN_GUIHOST_SCENE(about_still, "About screen as it opens")
{
    ShowKVNAboutScreen(context.host);
    // Looked up by window name among the shown top-level windows; null when there is none.
    return FindTopLevel("KVNSplashScreen");
}

KVN_GUIHOST_SCENE(about_scrolled, "About screen after 150 scroll steps")
{
    ShowKVNAboutScreen(context.host);
    wxWindow* about = FindTopLevel("KVNSplashScreen");
    if (about)
    {
        // Never started: it only serves as the source of the events. Each is handled before the
        // next is made, so the 150 steps need no waiting.
        wxTimer tick;
        for (int i = 0; i < 150; ++i)
        {
            wxTimerEvent event(tick);
            about->GetEventHandler()->ProcessEvent(event);
        }
    }
    return about;
}

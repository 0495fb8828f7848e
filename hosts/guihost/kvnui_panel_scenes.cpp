// Scenes of the scan panel and its login dialogs, against simulated servers
// started beside the host.

#include "hosts/guihost/guihostplugin.h"
#include "hosts/guihost/scenes.h"
#include "hosts/guihost/simulatedservers.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/server.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/kvnui.h"
#include "kvnui/mailboxlogindlg.h"
#include "kvnui/scanmailboxselectionpanel.h"
#include "kvnui/togglebutton.h"
#include "kvnui/userlogindlg.h"
#include "plugin/kvnuiplugindialog.h"
#include "plugin/torvokvnplugin.h"

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

namespace
{

// The raw string closes before KVN_SCENE_SERVER_TEXTS and opens again after it, because a macro is
// not expanded inside a literal; the compiler joins the neighbouring pieces into one JSON text.
// The macro ends without a comma, so the next piece starts with one. The scenes below depend on
// these values: mailbox "Sales" with password "1234" and the two addresses.
const char* const kScenario = R"({"servers": [
  {"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500", )" KVN_SCENE_SERVER_TEXTS R"(,
   "mailboxes": [{"id": "Sales", "password": "1234"}],
   "jobs": [{"id": 101, "mailbox": "Sales", "name": "Quarterly report", "pages": 3, "finishTime": 1765800000},
            {"id": 102, "mailbox": "Sales", "name": "Invoice 2231", "pages": 1, "finishTime": 1765890000}],
   "engineBox": [{"user": "bob", "password": "pw", "boxes": ["BobBox"]}]},
  {"address": "127.0.0.3", "name": "Old Copier", "model": "Torvo 900",
   "dictionaries": {"QM5_SYSTEM": {"ZLCSYSVERNUM": "9", "ZLCSYSVER": "9.0.1"}}}
]})";

void AddRecentServer(const char* ip, const char* name, const char* model)
{
    KVNConfig::KVNConfigServerEntry entry;
    entry.ip = ip;
    entry.name = name;
    entry.model = model;
    KVNDataSource::Get().GetConfig()->AddToRecentServer(entry);
}

// Selects by looking the address up in the recent list, so AddRecentServer must have run for it
// first; an address not in the list leaves the current server as it was, without a report.
void SetCurrentServer(const char* ip)
{
    for (const auto& entry : KVNDataSource::Get().GetConfig()->GetRecentServers())
        if (entry.ip == ip)
            KVNDataSource::Get().GetConfig()->SetCurrentServer(entry);
}

// The panel in a dialog of its own, as a host application shows it (here
// not modal, so that the scene can capture it).
KVNUI* OpenPanel(SceneContext& context, const wxString& name,
                 std::shared_ptr<GuiHostPlugin>* pluginOut = nullptr)
{
    // The plug-in is shared between the dialog and, through pluginOut, a scene that needs to watch
    // its calls with WaitForConnect.
    auto plugin = std::make_shared<GuiHostPlugin>(true, true);
    if (pluginOut)
        *pluginOut = plugin;
    // The plug-in's own dialog at its size, which keeps to the screen as the
    // host application's does.
    auto* dialog = new kvn::KVNUIPluginDialog(plugin, nullptr, wxS("Kavenna"), wxDefaultPosition,
                                              kvn::TorvoKVNPlugin::DialogSize, name);
    dialog->Show();
    // ChildOf searches direct children only, so the panel must sit directly in the dialog;
    // otherwise the result is nullptr.
    return ChildOf<KVNUI>(dialog);
}

// Until the panel's first connection attempt has ended.
void WaitForConnect(KVNUI* panel, const GuiHostPlugin& plugin)
{
    // Events run during the wait and may destroy the panel. The weak reference then turns null and
    // is tested first, so the condition ends the wait instead of asking a destroyed window for its
    // state.
    wxWeakRef<wxWindow> alive(panel);
    // Both halves are needed: a state other than Loading could also be seen before the attempt has
    // begun, so the plug-in must have been called as well. The result is dropped; after 20 seconds
    // the scene goes on with whatever the panel shows.
    WaitUntil([&] { return !alive || (!plugin.Calls().empty() && panel->GetUIState() != KVNUI::Loading); },
              20000);
}

wxWindow* PanelAfterConnect(SceneContext& context, const wxString& name)
{
    std::shared_ptr<GuiHostPlugin> plugin;
    KVNUI* panel = OpenPanel(context, name, &plugin);
    WaitForConnect(panel, *plugin);
    // The condition is never true, so this processes events for the full 300 ms, which gives the
    // panel time to lay out and paint its new state.
    WaitUntil([] { return false; }, 300);
    // Looked up again by name instead of through the panel pointer, which may no longer be valid
    // after the waits.
    return FindTopLevel(name);
}

// Searches depth first through all levels, where ChildOf sees only one; returns the first match,
// or nullptr when the tree has none.
ScanMailBoxSelectionPanel* FindSelector(wxWindow* parent)
{
    for (wxWindow* child : parent->GetChildren())
    {
        if (auto* selector = dynamic_cast<ScanMailBoxSelectionPanel*>(child))
            return selector;
        if (auto* deeper = FindSelector(child))
            return deeper;
    }
    return nullptr;
}

// The simulator must be running before this call. The result of Connect is not looked at, so the
// caller gets the server object even when the connection failed.
std::shared_ptr<Server> ConnectedServer(const char* ip)
{
    auto server = KVNDataSource::Get().CreateServer(ip);
    server->Connect("guest", wxString(), false);
    return server;
}

} // namespace

KVN_GUIHOST_SCENE(kvnui_panel_ready, "Scan panel connected to a simulated server")
{
    StartSimulatedServers(kScenario);
    AddRecentServer("127.0.0.2", "Front Office", "Torvo 4500");
    AddRecentServer("127.0.0.3", "Old Copier", "Torvo 900");
    // With two servers in the recent list, this fixes which one the panel connects to.
    SetCurrentServer("127.0.0.2");
    return PanelAfterConnect(context, "kvnui_panel_ready");
}

KVN_GUIHOST_SCENE(kvnui_panel_mailbox, "Scan panel with a mailbox logged in and its jobs listed")
{
    StartSimulatedServers(kScenario);
    AddRecentServer("127.0.0.2", "Front Office", "Torvo 4500");
    // Saved before the panel opens so that the login is there when it connects; name and password
    // match the mailbox in kScenario, whose two jobs then fill the list.
    KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin("127.0.0.2", "Sales", "1234");
    return PanelAfterConnect(context, "kvnui_panel_mailbox");
}

KVN_GUIHOST_SCENE(kvnui_panel_scan, "Scan panel showing the scan settings")
{
    StartSimulatedServers(kScenario);
    AddRecentServer("127.0.0.2", "Front Office", "Torvo 4500");
    std::shared_ptr<GuiHostPlugin> plugin;
    KVNUI* panel = OpenPanel(context, "kvnui_panel_scan", &plugin);
    WaitForConnect(panel, *plugin);
    // Pressed as the user presses it.
    auto* scan = FindSelector(panel)->GetScanButton();
    // ProcessWindowEvent runs the handlers before it returns, unlike a queued event. The button is
    // set as the event's object for handlers that ask where the click came from.
    wxCommandEvent click(wxEVT_BUTTON, scan->GetId());
    click.SetEventObject(scan);
    scan->ProcessWindowEvent(click);
    WaitUntil([] { return false; }, 300);
    return FindTopLevel("kvnui_panel_scan");
}

KVN_GUIHOST_SCENE(kvnui_panel_task, "Scan panel during a task, with a server alert")
{
    StartSimulatedServers(kScenario);
    AddRecentServer("127.0.0.2", "Front Office", "Torvo 4500");
    std::shared_ptr<GuiHostPlugin> plugin;
    KVNUI* panel = OpenPanel(context, "kvnui_panel_task", &plugin);
    WaitForConnect(panel, *plugin);
    // The events are delivered by direct calls, not by the simulator, and only after the
    // connection attempt has ended, so that its outcome does not replace the task state.
    IKVNUIEvents* events = panel;
    events->OnTaskEvent(TaskStarted, "Acquiring... 40%");
    AlertData alert;
    // The ampersand is part of the text: a wxWidgets label set without escaping would take it as a
    // mnemonic mark.
    alert.message = "Toner low & paper tray 2 empty";
    events->OnAlertEvent(alert);
    WaitUntil([] { return false; }, 300);
    return FindTopLevel("kvnui_panel_task");
}

KVN_GUIHOST_SCENE(kvnui_panel_unsupported, "Scan panel refusing a server of an old system version")
{
    StartSimulatedServers(kScenario);
    AddRecentServer("127.0.0.2", "Front Office", "Torvo 4500");
    AddRecentServer("127.0.0.3", "Old Copier", "Torvo 900");
    // Picks the second entry of kScenario, the one that reports system version 9.0.1.
    SetCurrentServer("127.0.0.3");
    return PanelAfterConnect(context, "kvnui_panel_unsupported");
}

KVN_GUIHOST_SCENE(kvnui_panel_failed, "Scan panel after a failed connection")
{
    StartSimulatedServers(kScenario);
    // Nothing answers at this loopback address.
    AddRecentServer("127.0.0.9", "Basement", "Torvo 4500");
    return PanelAfterConnect(context, "kvnui_panel_failed");
}

KVN_GUIHOST_SCENE(kvnui_panel_no_server,
                  "Scan panel without recent servers: the add-server dialog opens first")
{
    StartSimulatedServers(kScenario);
    // No recent server is added beforehand, which is what brings up the add-server dialog.
    OpenPanel(context, "kvnui_panel_no_server");
    // The add-server dialog opens modally from the panel and is captured.
    WaitUntil([] { return false; }, 2000);
    return nullptr;
}

KVN_GUIHOST_SCENE(kvnui_mailbox_login, "Mailbox login as it opens")
{
    StartSimulatedServers(kScenario);
    MailboxLoginDlg dialog(context.host, _("Login to Mailbox"));
    // The server is set before ShowModal, which returns only when the dialog has ended; the dialog
    // can therefore live on the stack.
    dialog.SetServer(ConnectedServer("127.0.0.2"));
    dialog.ShowModal();
    return nullptr;
}

KVN_GUIHOST_SCENE(kvnui_mailbox_login_refused, "Mailbox login after the server refused the password")
{
    StartSimulatedServers(kScenario);
    // Created on the heap because it must outlive this function: the returned window is captured
    // afterwards.
    auto* dialog = new MailboxLoginDlg(context.host, _("Login to Mailbox"));
    // FindTopLevel searches by window name, so this must equal the name used in the return
    // statement.
    dialog->SetName("kvnui_mailbox_login_refused");
    dialog->SetServer(ConnectedServer("127.0.0.2"));
    dialog->Show();
    // The entries are found by their order among the dialog's direct children: 0 takes the mailbox
    // name, 1 the password. Reordering them in the dialog would swap the two values here.
    ChildOf<wxTextCtrl>(dialog, 0)->SetValue("Sales");
    // Differs from the "1234" of kScenario, so the server refuses the login.
    ChildOf<wxTextCtrl>(dialog, 1)->SetValue("wrong");
    wxButton* login = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK));
    wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
    click.SetEventObject(login);
    login->ProcessWindowEvent(click);
    WaitUntil([] { return false; }, 300);
    return FindTopLevel("kvnui_mailbox_login_refused");
}

KVN_GUIHOST_SCENE(kvnui_user_login, "Engine-box user login as it opens")
{
    StartSimulatedServers(kScenario);
    // This dialog takes its server in the constructor, where MailboxLoginDlg has SetServer.
    UserLoginDlg dialog(ConnectedServer("127.0.0.2"), context.host, _("User Login"));
    dialog.ShowModal();
    return nullptr;
}

// Scenes of the scan panel's pages on their own and of the plug-in's
// dialog, against a simulated server started beside the host.

#include "dirlink/ui/theme.h"
#include "hosts/guihost/guihostplugin.h"
#include "hosts/guihost/scenes.h"
#include "hosts/guihost/simulatedservers.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/kvnuilaunchcontext.h"
#include "kvnui/mailboxpanel.h"
#include "kvnui/scanmailboxselectionpanel.h"
#include "kvnui/scanpanel.h"
#include "kvnui/togglebutton.h"
#include "plugin/kvnuiplugin.h"
#include "plugin/kvnuiplugindialog.h"

#include <wx/frame.h>
#include <wx/sizer.h>

#include <algorithm>

namespace
{

// The raw string is cut in two so that KVN_SCENE_SERVER_TEXTS, which has to be a string literal,
// joins it at compile time; the second half supplies the comma after it. The finish times are out
// of order on purpose for a newest-first list: 102 (1710000000), 101 (1700000000), 103
// (1690000000), then 104 (1600000000).
const char* const kScenario = R"({"servers": [
  {"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500", "sessionMailbox": "Sales", )" KVN_SCENE_SERVER_TEXTS
                              R"(,
   "mailboxes": [{"id": "Sales", "password": "1234"}],
   "jobs": [
     {"id": 101, "mailbox": "Sales", "name": "Quarterly report", "pages": 3, "finishTime": 1700000000},
     {"id": 102, "mailbox": "Sales", "name": "Receipts", "pages": 2, "finishTime": 1710000000},
     {"id": 103, "mailbox": "Sales", "name": "Contract", "pages": 1, "finishTime": 1690000000},
     {"id": 104, "mailbox": "Sales", "name": "Floor plan", "pages": 12, "finishTime": 1600000000}]}
]})";

// Swallows what a page reports: the pages on their own have no scan panel.
class SilentEvents : public IKVNUIEvents
{
public:
    void OnActionStateChanged(bool) override {}
    void OnTaskEvent(TaskEventType, const wxString&) override {}
    void OnAlertEvent(const AlertData&) override {}
    void OnNewServerAdded(const FavServerData&) override {}
    void OnServerRemoved(int) override {}
    void OnRefresh(const wxString&) override {}
    void OnCloseRequest() override {}
};

// Pages are given the bare address of this object, so it has static lifetime and outlives their
// frames. It keeps no state, which lets the scenes share it.
SilentEvents s_events;

// Keeps a page's host interface object (and its server) as long as the
// window that shows the page, not until the process ends.
template <class T>
class Holder : public wxClientData
{
public:
    explicit Holder(std::shared_ptr<T> held) : m_held(std::move(held)) {}

private:
    std::shared_ptr<T> m_held;
};

// The window owns the Holder and deletes it on its own destruction, which drops this reference. A
// window has one client object: a second call on the same window would delete the first Holder and
// release what it held.
template <class T>
void HoldWith(wxWindow* window, std::shared_ptr<T> held)
{
    window->SetClientObject(new Holder<T>(std::move(held)));
}

// Null means that the simulated servers did not start, and the scenes pass that on as their own
// null result. The answer of Connect is not checked here. The one flag sets both acquire mode and
// asynchronous acquire.
std::shared_ptr<GuiHostPlugin> ConnectedPlugin(bool acquireMode)
{
    if (!StartSimulatedServers(kScenario))
        return nullptr;
    // Address, mailbox and password have to match those in kScenario. The entry goes into the
    // shared configuration, not into the plug-in, so it is still there after this function
    // returns.
    KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin(wxS("127.0.0.2"), wxS("Sales"), wxS("1234"));
    auto plugin = std::make_shared<GuiHostPlugin>(acquireMode, acquireMode);
    plugin->Connect(wxS("127.0.0.2"));
    return plugin;
}

// The name serves as both the title and the window name. The frame comes back hidden with an empty
// vertical sizer, to which the caller adds its page before showing it.
wxFrame* PageFrame(const wxString& name, const wxSize& size)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, name, wxDefaultPosition, size, wxDEFAULT_FRAME_STYLE, name);
    UseThemeGround(frame);
    frame->SetSizer(new wxBoxSizer(wxVERTICAL));
    return frame;
}

// Shows the frame at least as large as its page asks.
void ShowFitted(wxFrame* frame)
{
    // Each axis is settled on its own: a client area of 410 by 390 with a least size of 460 by 380
    // becomes 460 by 390. The page must already be in the sizer, or its needs would not be
    // counted.
    const wxSize least = frame->GetSizer()->CalcMin();
    const wxSize now = frame->GetClientSize();
    frame->SetMinClientSize(least);
    frame->SetClientSize(wxSize(std::max(least.x, now.x), std::max(least.y, now.y)));
    frame->Show();
}

} // namespace

KVN_GUIHOST_SCENE(mailbox_page_jobs, "Mailbox page with a stored login: jobs newest first, mapping link")
{
    std::shared_ptr<GuiHostPlugin> plugin = ConnectedPlugin(false);
    if (!plugin)
        return nullptr;
    wxFrame* frame = PageFrame("MailBoxPage", wxSize(420, 420));
    auto* page = new MailBoxPanel(frame);
    page->SetEventSink(&s_events);
    page->SetPlugin(plugin);
    HoldWith(frame, plugin);
    frame->GetSizer()->Add(page, wxSizerFlags(1).Expand().Border(wxALL, 24));
    page->Update();
    ShowFitted(frame);
    // The condition never comes true, so the wait can end only at its limit, and the frame is
    // handed over after that.
    WaitUntil([] { return false; }, 300);
    return frame;
}

KVN_GUIHOST_SCENE(mailbox_page_no_login,
                  "Mailbox page without a stored login on a server that asks no mailbox password")
{
    std::shared_ptr<GuiHostPlugin> plugin = ConnectedPlugin(false);
    if (!plugin)
        return nullptr;
    // ConnectedPlugin has just stored a login for this address, so it has to be cleared again
    // before the page is created and updated.
    KVNDataSource::Get().GetConfig()->ClearAutoLogin(wxS("127.0.0.2"));
    wxFrame* frame = PageFrame("MailBoxPageEmpty", wxSize(420, 420));
    auto* page = new MailBoxPanel(frame);
    page->SetEventSink(&s_events);
    page->SetPlugin(plugin);
    HoldWith(frame, plugin);
    frame->GetSizer()->Add(page, wxSizerFlags(1).Expand().Border(wxALL, 24));
    page->Update();
    ShowFitted(frame);
    WaitUntil([] { return false; }, 300);
    return frame;
}

KVN_GUIHOST_SCENE(scan_page, "Scan settings page with the server's settings, JPEG host (no black and white)")
{
    std::shared_ptr<GuiHostPlugin> plugin = ConnectedPlugin(true);
    if (!plugin)
        return nullptr;
    wxFrame* frame = PageFrame("ScanPage", wxSize(420, 360));
    auto launchContext = std::make_shared<TorvoKVNUILaunchContext>();
    // The format is set before the panel receives the context, so that the panel's constructor
    // already finds JPEG there.
    launchContext->SetFormat({true, KVNTypes::JPEG});
    auto* page = new ScanPanel(frame, launchContext);
    page->SetEventSink(&s_events);
    page->SetPlugin(plugin);
    HoldWith(frame, plugin);
    frame->GetSizer()->Add(page, wxSizerFlags(1).Expand().Border(wxALL, 24));
    page->Update();
    ShowFitted(frame);
    WaitUntil([] { return false; }, 300);
    return frame;
}

KVN_GUIHOST_SCENE(selector_scan_pressed, "Mailbox/scan selector with SCAN pressed")
{
    wxFrame* frame = PageFrame("Selector", wxSize(420, 80));
    auto* selector = new ScanMailBoxSelectionPanel(frame);
    // A callback that does nothing is in place before the buttons change, so a selection reported
    // from here on has something to call. This scene needs no server or plug-in.
    selector->m_selectionCallback = [](bool) {};
    // Both buttons are set explicitly, so the picture does not depend on one releasing the other.
    selector->GetScanButton()->SetPressed(true);
    selector->GetMailBoxButton()->SetPressed(false);
    frame->GetSizer()->Add(selector, wxSizerFlags(0).Expand().Border(wxALL, 20));
    frame->Show();
    WaitUntil([] { return false; }, 200);
    return frame;
}

KVN_GUIHOST_SCENE(plugin_dialog_mailbox,
                  "The plug-in's dialog: scan panel with the mailbox page, Acquire offered")
{
    if (!StartSimulatedServers(kScenario))
        return nullptr;
    // The dialog is given no server directly: the login, the recent entry and the current server
    // go into the shared configuration, and must be there before the plug-in and the dialog are
    // created.
    std::shared_ptr<KVNConfig> config = KVNDataSource::Get().GetConfig();
    config->SaveMailBoxAutoLogin(wxS("127.0.0.2"), wxS("Sales"), wxS("1234"));
    // Address, name and model repeat the server in kScenario; the address is what ties this entry
    // to the simulated server and to the login saved above.
    KVNConfig::KVNConfigServerEntry entry{wxS("127.0.0.2"), wxS("Front Office"), wxS("Torvo 4500")};
    config->AddToRecentServer(entry);
    config->SetCurrentServer(entry);
    auto plugin = std::make_shared<kvn::KVNUIPlugin>(1);
    auto launchContext = std::make_shared<TorvoKVNUILaunchContext>();
    auto* dialog = new kvn::KVNUIPluginDialog(plugin, launchContext, wxS("Kavenna"), wxDefaultPosition,
                                              wxSize(450, 610), wxS("KVNUIPluginDialog"));
    HoldWith(dialog, plugin);
    dialog->CentreOnScreen();
    dialog->Show();
    // No Connect is called in this scene, unlike those built on ConnectedPlugin, and the limit is
    // 4000 here against 300 for the single pages.
    WaitUntil([] { return false; }, 4000);
    return dialog;
}

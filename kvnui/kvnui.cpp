/*
 * Runs the panel a host embeds for choosing a scan server and working with its mailbox or its
 * scanner. Choosing a server leads to Init, which shows the loading view and queues
 * ConnectSelectedServer; that connects through the plugin, subscribes to the server's status and
 * ends on the content or on a message. Task reports arrive in OnTaskEvent, and m_bControlsEnabled
 * doubles as the flag that no task is running. A yield or a message box can outlive the panel, so
 * code that uses members afterwards first checks a weak reference.
 */
#include "kvnui/kvnui.h"

#include <cstdlib>

#include <wx/accel.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include "dirlink/ui/theme.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvndatasource/serverdetails.h"
#include "kvnservices/devpreferences.h"
#include "kvnservices/displayname.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/resourceservice.h"
#include "kvnui/addserverdlg.h"
#include "kvnui/bottomalertpanel.h"
#include "kvnui/devpreferencelookup.h"
#include "kvnui/functionnotavailablepanel.h"
#include "kvnui/iplugin.h"
#include "kvnui/kvnuilaunchcontext.h"
#include "kvnui/kvnuiutil.h"
#include "kvnui/loadingpanel.h"
#include "kvnui/mailboxjobtexts.h"
#include "kvnui/mailboxpanel.h"
#include "kvnui/progresspanel.h"
#include "kvnui/scanmailboxselectionpanel.h"
#include "kvnui/scanpanel.h"
#include "kvnui/serversdatastore.h"
#include "kvnui/serversmanagementdlgcontroller.h"
#include "kvnui/settingssavepanel.h"
#include "kvnui/togglebutton.h"
#include "platform/systemlanguage.h"

#ifdef __WXGTK__
#include <gtk/gtk.h>
#endif

namespace
{

// In a dialog wxWidgets sends Escape to the button with wxID_CANCEL, so this id makes Escape reach
// OnCloseClick.
const int kCloseButtonId = wxID_CANCEL; // 5101
// What the server chooser shows of a name at most, in characters: the
// chooser is as wide as its longest line.
constexpr size_t kChooserNameLength = 64;

} // namespace

// The constructor's menu binding and the F1 entry in InstallAccelerators share this id; F1 reaches
// OnHelpShortcut only while both use it.
int KVNUI::GetHelpCommandId()
{
    return wxID_HELP;
}

// Builds the whole window tree, with the content, loading and message panels as neighbours in the
// main sizer for SetUIState to switch between. Connecting is put off with CallAfter, so no server
// is contacted before the constructor returns. Without a plugin no Init is queued.
KVNUI::KVNUI(wxWindow* parent, std::shared_ptr<IPlugin> plugin, std::shared_ptr<KVNUILaunchContext> context)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
              wxS("panel")),
      m_pIPlugin(std::move(plugin)), m_pLaunchContext(std::move(context)),
      m_pServersController(std::make_shared<ServersManagementDlgController>()), m_post(this)
{
    {
        // Handlers the host registered already are only reported as duplicates.
        wxLogNull quiet;
        wxInitAllImageHandlers();
    }
    // Has to run before the first translated label below, because a label is translated once, when
    // its control is created.
    SetupLocale();
    UseThemeGround(this);
    Bind(wxEVT_MENU, &KVNUI::OnHelpShortcut, this, GetHelpCommandId());
    if (!m_pIPlugin)
        KVN_LOG_ERROR << "The scan panel was given no host interface (m_pIPlugin); it stays on its message";

    // Needed by FillServerChooser further down, which reads the stored servers through it.
    m_pServersDataStore = std::make_unique<ServersDataStore>();

    m_pMainSizer = new wxBoxSizer(wxVERTICAL);
    m_pMainSizer->AddSpacer(30);
    m_pServerLabel = new wxStaticText(this, wxID_ANY, _("Torvo Server:"));
    m_pMainSizer->Add(m_pServerLabel, wxSizerFlags(0).Border(wxLEFT, 24));
    m_pMainSizer->AddSpacer(4);

    auto* serverRow = new wxBoxSizer(wxHORIZONTAL);
    m_pServerChoice = new wxChoice(this, wxID_ANY);
    // The row gives the chooser its width; its longest line does not.
    m_pServerChoice->SetMinSize(wxSize(FromDIP(120), -1));
    FillServerChooser();
    serverRow->Add(m_pServerChoice, wxSizerFlags(1).CenterVertical());
    serverRow->AddSpacer(5);
    m_pAddServerButton = CreateBitmapButton(this, wxS("kvn_add_torvo.png"), wxS("kvn_add_torvo_over.png"));
    m_pAddServerButton->SetToolTip(_("Choose a Torvo"));
    m_pAddServerButton->Bind(wxEVT_BUTTON, &KVNUI::OnAddServer, this);
    serverRow->Add(m_pAddServerButton, wxSizerFlags(0).CenterVertical());
    serverRow->AddSpacer(5);
    m_pRemoveServerButton =
        CreateBitmapButton(this, wxS("kvn_remove_torvo.png"), wxS("kvn_remove_torvo_over.png"));
    m_pRemoveServerButton->SetBitmapDisabled(
        ResourceService::Get()->GetBitmapResource(wxS("kvn_remove_torvo_disabled.png")));
    m_pRemoveServerButton->Bind(wxEVT_BUTTON, &KVNUI::OnRemoveServer, this);
    serverRow->Add(m_pRemoveServerButton, wxSizerFlags(0).CenterVertical());
    m_pMainSizer->Add(serverRow, wxSizerFlags(0).Expand().Border(wxLEFT | wxRIGHT, 24));
    // FillServerChooser has just loaded m_servers. With none stored, the add dialog is queued to
    // open once the event loop runs.
    if (m_servers.empty() && m_pIPlugin)
        QueueNoServerCall();

    m_pMainSizer->AddSpacer(24);
    CreateContentPanel();
    m_pMainSizer->Add(m_pContentPanel, wxSizerFlags(1).Expand());

    m_pLoadingPanel = new LoadingPanel;
    m_pLoadingPanel->Create(this, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, wxS("LoadingPanel"));
    m_pLoadingPanel->Hide();
    m_pMainSizer->Add(m_pLoadingPanel, wxSizerFlags(1).Expand());

    m_pMessagePanel = new FunctionNotAvailablePanel(this);
    m_pMessagePanel->Hide();
    m_pMainSizer->Add(m_pMessagePanel, wxSizerFlags(1).Expand());

    m_pProgressPanel = new ProgressPanel(this);
    // The space stays reserved while the panel is hidden, so the controls around it do not move
    // when it comes or goes.
    m_pMainSizer->Add(m_pProgressPanel,
                      wxSizerFlags(0).Expand().Border(wxLEFT | wxRIGHT, 24).ReserveSpaceEvenIfHidden());
    m_pMainSizer->AddSpacer(10);
    m_pAlertPanel = new BottomAlertPanel(this);
    m_pMainSizer->Add(m_pAlertPanel,
                      wxSizerFlags(0).Expand().Border(wxLEFT | wxRIGHT, 24).ReserveSpaceEvenIfHidden());
    m_pMainSizer->AddSpacer(10);
    // The settings are saved in the background while the panel lives: a
    // click never waits for another program that holds the file.
    m_pSettingsSavePanel = new SettingsSavePanel(this, KVNDataSource::Get().GetConfig());
    m_pMainSizer->Add(m_pSettingsSavePanel, wxSizerFlags(0).Expand().Border(wxLEFT | wxRIGHT, 24));
    m_pMainSizer->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 1), wxLI_HORIZONTAL),
                      wxSizerFlags(0).Expand().Border(wxLEFT | wxRIGHT, 0));
    m_pMainSizer->AddSpacer(10);

    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    m_pHelpButton = CreateBitmapButton(this, wxS("help.png"), wxS("help.png"));
    m_pHelpButton->Bind(wxEVT_BUTTON, &KVNUI::OnHelpAbout, this);
    buttonRow->Add(m_pHelpButton, wxSizerFlags(0).CenterVertical());
    buttonRow->AddStretchSpacer(1);
    // Created before Acquire and Scan so that it comes first in the tab order.
    m_pCloseButton = new wxButton(this, kCloseButtonId, _("Close"));
    m_pCloseButton->Bind(wxEVT_BUTTON, &KVNUI::OnCloseClick, this);
    m_pAcquireButton = new wxButton(this, wxID_ANY, _("Acquire"));
    // Both action buttons start hidden; TogglePanel later shows at most one of them, to suit the
    // visible page.
    m_pAcquireButton->Hide();
    m_pAcquireButton->Bind(wxEVT_BUTTON, &KVNUI::OnAcquireClick, this);
    buttonRow->Add(m_pAcquireButton, wxSizerFlags(0).CenterVertical());
    m_pScanButton = new wxButton(this, wxID_ANY, _("Scan"));
    m_pScanButton->Hide();
    m_pScanButton->Bind(wxEVT_BUTTON, &KVNUI::OnScanClick, this);
    buttonRow->Add(m_pScanButton, wxSizerFlags(0).CenterVertical());
    buttonRow->AddSpacer(5);
    // Added last although created first: the sizer order puts Close at the end of the row, while
    // the creation order keeps it first for the Tab key.
    buttonRow->Add(m_pCloseButton, wxSizerFlags(0).CenterVertical());
    m_pMainSizer->Add(buttonRow, wxSizerFlags(0).Expand().Border(wxLEFT | wxRIGHT, 24));
    m_pMainSizer->AddSpacer(15);

    SetSizerAndFit(m_pMainSizer);
    if (m_pIPlugin)
        CallAfter(&KVNUI::Init);
    // The view until the queued Init runs, and the lasting one without a plugin.
    SetUIState(Message);
    Layout();
    Refresh();
    Update();
    Layout();
}

// Cuts the ways back into this object before releasing what they would use. The child windows
// still exist here; the base class destroys them after this body and the members are done.
KVNUI::~KVNUI()
{
    // First: no work of a worker thread reaches this panel any more.
    m_post.Revoke();
    m_statusConnection.disconnect();
    // The destructor of wxLocale reinstates the locale that was current before it, so the panel's
    // own one does not outlast the panel.
    m_pOwnLocale.reset();
    m_pServersController.reset();
    m_pServersDataStore.reset();
    m_pIPlugin.reset();
    m_pLaunchContext.reset();
}

// Both pages share one sizer with equal proportion. TogglePanel shows one and hides the other, so
// the visible page gets the whole height. The separator and the selection panel take turns in the
// same way, depending on whether the server supports remote scanning.
void KVNUI::CreateContentPanel()
{
    m_pContentPanel =
        new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
    m_pContentSizer = new wxBoxSizer(wxVERTICAL);
    m_pContentSeparator =
        new wxStaticLine(m_pContentPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL);
    m_pContentSeparator->Hide();
    m_pContentSizer->Add(m_pContentSeparator, wxSizerFlags(0).Expand().Border(wxALL, 0));

    m_pSelectionPanel = new ScanMailBoxSelectionPanel(m_pContentPanel);
    // The callback may hold this because the selection panel is a descendant window and is
    // destroyed with it.
    m_pSelectionPanel->m_selectionCallback = [this](bool showScanPanel) { TogglePanel(showScanPanel); };
    m_pSelectionPanel->GetMailBoxButton()->SetPressed(true);
    m_pSelectionPanel->GetScanButton()->SetPressed(false);
    m_pContentSizer->Add(m_pSelectionPanel, wxSizerFlags(0).Expand().Border(wxALL, 0));

    m_pInnerPanel = new wxPanel(m_pContentPanel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                wxTAB_TRAVERSAL | wxNO_BORDER);
    auto* innerSizer = new wxBoxSizer(wxVERTICAL);
    innerSizer->AddSpacer(10);
    m_pMailBoxPanel = new MailBoxPanel(m_pInnerPanel);
    m_pMailBoxPanel->SetEventSink(this);
    m_pMailBoxPanel->SetPlugin(m_pIPlugin);
    if (IsAcquireMode())
        m_pMailBoxPanel->HideSaveDeleteAndLink();
    innerSizer->Add(m_pMailBoxPanel, wxSizerFlags(1).Expand().Border(wxLEFT | wxRIGHT, 24));
    innerSizer->AddSpacer(10);
    m_pScanPanel = new ScanPanel(m_pInnerPanel, m_pLaunchContext);
    m_pScanPanel->SetEventSink(this);
    m_pScanPanel->SetPlugin(m_pIPlugin);
    innerSizer->Add(m_pScanPanel, wxSizerFlags(1).Expand().Border(wxLEFT | wxRIGHT, 24));
    m_pInnerPanel->SetSizer(innerSizer);
    m_pContentSizer->Add(m_pInnerPanel, wxSizerFlags(1).Expand().Border(wxALL, 0));
    m_pContentPanel->SetSizer(m_pContentSizer);
    m_pContentPanel->Hide();
}

// A non-zero preference turns the addresses on. Missing preferences, or a value that throws while
// it is read, count as off, so a bad setting does not keep the chooser from being filled.
bool KVNUI::ShowAddressesInChooser() const
{
    try
    {
        auto preferences = KVNDataSource::Get().GetDevPreferences();
        if (!preferences)
            return false;
        return DevPreferenceLookup(*preferences, DevPrefKeys::g_DevPDissplayIPInServerSelection) != 0;
    }
    catch (const std::exception& error)
    {
        KVN_LOG_ERROR << "Developer preference " << DevPrefKeys::g_DevPDissplayIPInServerSelection
                      << " is not a number (" << error.what() << "); read as 0";
        return false;
    }
}

// The length limit applies to the name alone. An address follows uncut after a slash, so a line
// that shows one can be longer than the limit.
wxString KVNUI::ChooserLine(const KVNConfig::KVNConfigServerEntry& entry, bool showAddress) const
{
    const wxString name = DisplayName(entry.name, kChooserNameLength);
    return showAddress ? name + wxS("/") + entry.ip : name;
}

// Meant to run once, from the constructor: it appends without clearing and binds the change
// handler, so a second call would double the lines and the handler's calls. The lines follow the
// order of m_servers, and other methods rely on this when they use a line number as an index into
// the stored list.
void KVNUI::FillServerChooser()
{
    m_pServersDataStore->GetServers(m_servers);
    const bool showAddress = ShowAddressesInChooser();
    for (const auto& entry : m_servers)
        m_pServerChoice->Append(ChooserLine(entry, showAddress));
    if (!m_servers.empty())
    {
        int selection = 0;
        const KVNConfig::KVNConfigServerEntry current = KVNDataSource::Get().GetConfig()->GetCurrentServer();
        if (!current.ip.empty())
        {
            for (size_t i = 0; i < m_servers.size(); ++i)
            {
                if (m_servers[i].ip == current.ip)
                {
                    selection = static_cast<int>(i);
                    break;
                }
            }
        }
        m_pServerChoice->SetSelection(selection);
    }
    m_pServerChoice->Bind(wxEVT_CHOICE, &KVNUI::OnServerSelectionChanged, this);
    WatchChooserList();
}

// Choosing the line that is already chosen sends no wxEVT_CHOICE, so under GTK the popup's own
// list is watched for activated lines. It is found through the combo box's accessible object and
// may not be there yet. m_pWatchedList keeps the same list from being connected twice. On other
// platforms this does nothing.
void KVNUI::WatchChooserList()
{
#ifdef __WXGTK__
    auto* combo = GTK_COMBO_BOX(m_pServerChoice->GetHandle());
    if (!m_pWatchedList)
    {
        // Once: the list may be made anew, so it is looked up again whenever it opens.
        g_signal_connect(combo, "notify::popup-shown", G_CALLBACK(&KVNUI::OnChooserListShown), this);
    }
    AtkObject* accessible = gtk_combo_box_get_popup_accessible(combo);
    GtkWidget* list = accessible && GTK_IS_ACCESSIBLE(accessible)
                          ? gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible))
                          : nullptr;
    if (!list || list == m_pWatchedList)
        return;
    // Looked up first because connecting to a signal the widget's class does not have makes GLib
    // log a warning and connects nothing.
    if (!g_signal_lookup("menu-activate", G_OBJECT_TYPE(list)))
    {
        KVN_LOG_DEBUG << "The server chooser's list reports no chosen line; choosing the chosen line "
                         "again does nothing";
        return;
    }
    g_signal_connect(list, "menu-activate", G_CALLBACK(&KVNUI::OnChooserLineActivated), this);
    m_pWatchedList = list;
#endif
}

// GTK reports the opening and the closing of the popup alike; the closing is ignored. The active
// line is noted at the opening, before the user can pick another, so that OnChooserLineActivated
// can tell a repeated choice from a new one.
void KVNUI::OnChooserListShown(void* chooser, void* /*property*/, void* panel)
{
#ifdef __WXGTK__
    auto* self = static_cast<KVNUI*>(panel);
    gboolean shown = FALSE;
    g_object_get(G_OBJECT(chooser), "popup-shown", &shown, nullptr);
    if (!shown)
        return;
    self->m_lineAtListShown = gtk_combo_box_get_active(GTK_COMBO_BOX(chooser));
    self->WatchChooserList();
#else
    (void)chooser;
    (void)panel;
#endif
}

void KVNUI::OnChooserLineActivated(void* /*list*/, char* path, void* panel)
{
    auto* self = static_cast<KVNUI*>(panel);
    // The path of a line of a flat list is its number.
    const long line = path ? std::strtol(path, nullptr, 10) : -1;
    if (line < 0 || line != self->m_lineAtListShown)
        return; // another line: the control reports that change itself
    // Deferred so that Init, which yields, does not run inside GTK's signal handler. The chooser
    // is tested again when the call runs, since it may have been disabled or emptied by then.
    // wxWidgets drops calls still queued for a destroyed window, so self is valid inside.
    self->CallAfter(
        [self]()
        {
            if (!self->m_pServerChoice->IsEnabled() || self->m_pServerChoice->GetSelection() == wxNOT_FOUND)
                return;
            KVN_LOG_INFO << "The chosen server was chosen again";
            self->Init();
        });
}

// Leaves the modal dialog to the event loop, because the callers are still in the constructor or
// in the middle of a removal.
void KVNUI::QueueNoServerCall()
{
    CallAfter(
        [this]()
        {
            // With no server there is nothing to remove; OnNewServerAdded enables the button
            // again.
            m_pRemoveServerButton->Disable();
            LaunchServerManagement();
        });
}

// The button takes the size of its normal image and the background of its parent, so that the
// image alone stands out.
wxButton* KVNUI::CreateBitmapButton(wxWindow* parent, const wxString& image, const wxString& pressedImage)
{
    const wxBitmap& bitmap = ResourceService::Get()->GetBitmapResource(image);
    const wxBitmap& pressed = ResourceService::Get()->GetBitmapResource(pressedImage);
    auto* button = new wxButton(parent, wxID_ANY, wxString(), wxDefaultPosition, bitmap.GetSize(),
                                wxTRANSPARENT_WINDOW | wxBORDER_NONE, wxDefaultValidator, wxS("button"));
    // The image name stays out of the label: it would be drawn beside the image.
    button->SetBitmap(bitmap, wxLEFT);
    button->SetBitmapPressed(pressed);
    button->SetBackgroundColour(parent->GetBackgroundColour());
    return button;
}

// Adds the panel's texts to the locale already in force, or creates one when there is none or it
// is not valid. A locale made here belongs to the panel and lives as long as it does.
void KVNUI::SetupLocale()
{
    wxLocale* locale = wxGetLocale();
    if (!locale || !locale->IsOk())
    {
        int language = kvnplatform::GetSystemLanguageEx();
        // wxLANGUAGE_DEFAULT lets wxLocale take the user's default language, where an unknown one
        // would give it nothing to go by.
        if (language == wxLANGUAGE_UNKNOWN)
            language = wxLANGUAGE_DEFAULT;
        m_pOwnLocale = std::make_unique<wxLocale>();
        bool ok;
        {
            // A language the system has no locale for is no reason for a
            // warning box: the catalog is added all the same.
            wxLogNull quiet;
            ok = m_pOwnLocale->Init(language, wxLOCALE_LOAD_DEFAULT);
        }
        if (!ok)
            KVN_LOG_WARNING << "No system locale for language " << language
                            << "; texts stay untranslated where the catalog has none";
        locale = m_pOwnLocale.get();
    }
    // Has to be registered before AddCatalog, which searches the registered prefixes for the
    // catalog file.
    wxLocale::AddCatalogLookupPathPrefix(KVNUIUtil::GetLocaleResourcesPath());
    // A catalog that cannot be loaded is passed over without a log message; the texts then appear
    // as they are written in the source.
    wxLogNull quiet;
    locale->AddCatalog(wxS("kvn"));
}

// Shows the view for the state and hides the other two, but only on a change of state. The action
// buttons, the layout and the redraw are done for an unchanged state too, so a caller can rely on
// them after setting new texts.
void KVNUI::SetUIState(UIState state)
{
    if (state != m_eUIState)
    {
        m_eUIState = state;
        switch (state)
        {
        case Loading:
            m_pMainSizer->Show(m_pLoadingPanel, true, true);
            m_pMainSizer->Show(m_pContentPanel, false, true);
            m_pMainSizer->Show(m_pMessagePanel, false, true);
            break;
        case Ready:
            m_pMainSizer->Show(m_pContentPanel, true, true);
            m_pMainSizer->Show(m_pLoadingPanel, false, true);
            m_pMainSizer->Show(m_pMessagePanel, false, true);
            break;
        case Message:
            m_pMainSizer->Show(m_pMessagePanel, true, true);
            m_pMainSizer->Show(m_pLoadingPanel, false, true);
            m_pMainSizer->Show(m_pContentPanel, false, true);
            break;
        }
    }
    EnableServerActions();
    Layout();
    Refresh();
    Update();
}

// Returns true when at least one control really changed; OnTaskEvent uses this to spare a layout
// for repeated progress reports.
bool KVNUI::EnableUI(bool enable)
{
    // Each progress event disables the controls again: only a change is
    // redrawn.
    bool changed = false;
    // Enable stands to the left of the || so that it is called for each control. The other way
    // round, the first change would end the calls and leave the remaining controls as they were.
    for (wxWindow* control :
         {static_cast<wxWindow*>(m_pServerLabel), static_cast<wxWindow*>(m_pServerChoice),
          static_cast<wxWindow*>(m_pAddServerButton), static_cast<wxWindow*>(m_pRemoveServerButton),
          static_cast<wxWindow*>(m_pContentPanel)})
        changed = control->Enable(enable) || changed;
    // Close (and with it Escape) stays usable while a task runs: it offers
    // to cancel the task.
    m_bControlsEnabled = enable;
    // EnableServerActions reads m_bControlsEnabled, so the flag has to be set before this call.
    changed = EnableServerActions() || changed;
    if (changed)
        Refresh();
    return changed;
}

// Acquire needs one thing more than Scan: m_bActionPossible, the last value given to
// OnActionStateChanged. Both Enable calls run in any case, and the result tells whether either
// button changed.
bool KVNUI::EnableServerActions()
{
    // Acquire and Scan need a connected server: while none is (loading, a
    // message such as a lost connection) they stay disabled.
    const bool ready = m_eUIState == Ready && m_bControlsEnabled;
    const bool scanChanged = m_pScanButton->Enable(ready);
    return m_pAcquireButton->Enable(ready && m_bActionPossible) || scanChanged;
}

// Without a plugin the answer is false, so this can be asked before a host is known.
bool KVNUI::IsAcquireMode() const
{
    return m_pIPlugin && m_pIPlugin->IsAcquireMode();
}

// Scan goes with the scan page. Acquire goes with the mailbox page, and only in acquire mode;
// outside it the mailbox page shows neither button.
void KVNUI::TogglePanel(bool showScanPanel)
{
    m_pMailBoxPanel->Show(!showScanPanel);
    m_pScanPanel->Show(showScanPanel);
    m_pScanButton->Show(showScanPanel);
    m_pAcquireButton->Show(!showScanPanel && IsAcquireMode());
    // The inner panel keeps its size, so it gets no size event to lay out by.
    m_pInnerPanel->Layout();
    Layout();
    Refresh();
}

// Sets the text only. It becomes visible once SetUIState switches to Message, which callers may do
// before or after this.
void KVNUI::ShowMessage(const wxString& message)
{
    m_pMessagePanel->GetMessageText()->SetLabel(message);
    m_pMessagePanel->Layout();
}

// Resets the progress area: unlike ProgressSetText it hides the bar and lays the panel out even if
// the text is the same.
void KVNUI::ProgressShowTextOnly(const wxString& text)
{
    m_pProgressPanel->GetStatusText()->SetLabel(text);
    m_pProgressPanel->GetStatusText()->Show();
    m_pProgressPanel->GetProgressBar()->Hide();
    m_pProgressPanel->Layout();
}

// Returns true when the text or the bar had been hidden and so needs a layout. For example, 40
// after 40 leaves the bar alone, -1 makes it pulse, and 40 after that sets the value again because
// m_progressShare then holds -1.
bool KVNUI::ProgressPulse(int percent)
{
    // Laid out only when something appeared: the bar draws its own changes.
    bool shown = m_pProgressPanel->GetStatusText()->Show();
    // Show comes before the || because the bar has to appear even when the text has just appeared
    // too.
    shown = m_pProgressPanel->GetProgressBar()->Show() || shown;
    // A known share of the work is shown as such; only an unknown one pulses.
    // The same share again is left alone: the native bar lays itself out and
    // redraws for every value it is given.
    if (percent < 0)
        m_pProgressPanel->GetProgressBar()->Pulse();
    else if (percent != m_progressShare)
        m_pProgressPanel->GetProgressBar()->SetValue(percent);
    m_progressShare = percent;
    if (shown)
        m_pProgressPanel->Layout();
    return shown;
}

// Returns true only if the panel was laid out again. Going from "12 %" to "13 %" at the same width
// sets the label and returns false, so the caller can skip its own layout.
bool KVNUI::ProgressSetText(const wxString& text)
{
    // The same text again changes nothing; another text is laid out only
    // when it needs another size.
    wxStaticText* status = m_pProgressPanel->GetStatusText();
    if (status->GetLabel() == text)
        return false;
    // Measured before the label is replaced, as the best size follows the label.
    const wxSize before = status->GetBestSize();
    status->SetLabel(text);
    if (status->GetBestSize() == before)
        return false;
    m_pProgressPanel->Layout();
    return true;
}

void KVNUI::ProgressHideBar()
{
    m_pProgressPanel->GetProgressBar()->Hide();
    m_pProgressPanel->Layout();
}

// Delete becomes a wxID_DELETE command and F1 the help command. A new table replaces the one
// before it, so the repeated calls from RunInit do not pile up entries.
void KVNUI::InstallAccelerators()
{
    wxAcceleratorEntry entries[2];
    entries[0].Set(wxACCEL_NORMAL, WXK_DELETE, wxID_DELETE);
    entries[1].Set(wxACCEL_NORMAL, WXK_F1, GetHelpCommandId());
    SetAcceleratorTable(wxAcceleratorTable(2, entries));
}

// The entry point for connecting to the chosen server, used at start and after a change of
// selection. It wraps RunInit so that rounds follow one another instead of nesting.
void KVNUI::Init()
{
    // The yield below processes pending events, which may ask for another
    // Init (a new selection, a refresh): that request is taken up once the
    // running one has yielded, never inside it.
    if (m_bInInit)
    {
        m_bInitPending = true;
        return;
    }
    // Held on the stack because the panel may be destroyed during RunInit; after that
    // m_bInitPending and m_bInInit must not be touched.
    wxWeakRef<wxWindow> self(this);
    m_bInInit = true;
    // Several requests made during one round fold into a single further round, which reads the
    // selection as it is by then.
    do
    {
        m_bInitPending = false;
        RunInit();
        if (!self)
            return;
    } while (m_bInitPending);
    m_bInInit = false;
}

// Prepares the connection and queues it. With no plugin, no stored server or no usable selection
// it ends on an empty message instead.
void KVNUI::RunInit()
{
    m_pAlertPanel->GetAlertText()->SetLabelText(wxString());
    ShowMessage(wxString());
    ProgressShowTextOnly(wxString());

    // Read again because the store may have changed since, and the chooser's line number is used
    // as an index into it just below.
    m_pServersDataStore->GetServers(m_servers);
    const int selection = m_pServerChoice->GetSelection();
    if (m_pIPlugin && !m_servers.empty() && selection != wxNOT_FOUND && selection < int(m_servers.size()))
    {
        // A copy, because the yield below can run a handler that reloads m_servers.
        const KVNConfig::KVNConfigServerEntry entry = m_servers[selection];
        wxWeakRef<wxWindow> self(this);
        {
            wxBusyCursor busy;
            // Recorded before the connection is tried, so whatever its outcome. FillServerChooser
            // looks for this server when it picks the line to select.
            KVNDataSource::Get().GetConfig()->SetCurrentServer(entry);
            ProgressShowTextOnly(wxString());
            m_pProgressPanel->Refresh();
            // From here on the previous server's status must not replace the loading view. A
            // status already posted is dropped as well, since HandleServerStatus finds the
            // connection closed.
            m_statusConnection.disconnect();
            m_pLoadingPanel->GetDetailText()->SetLabel(DisplayName(entry.name));
            m_pLoadingPanel->Layout();
            SetUIState(Loading);
            // Paint the loading panel before the connect blocks this thread.
            // A yield already running (a nested loop) has done or will do it.
            wxEventLoopBase* loop = wxEventLoopBase::GetActive();
            if (wxTheApp && !(loop && loop->IsYielding()))
                wxTheApp->Yield(false);
        }
        if (!self)
            return;
        // If another Init was asked for during the yield, this server is no longer the one wanted:
        // its connection is skipped and the loop in Init starts a new round.
        if (!m_bInitPending)
            CallAfter(&KVNUI::ConnectSelectedServer, entry.ip, entry.name);
    }
    else
    {
        ShowMessage(wxString());
        SetUIState(Message);
    }
    InstallAccelerators();
}

// Runs from the event queue after RunInit has shown the loading view, and holds up this thread
// during Connect. Each failure ends in the Message state with its own text; on success the status
// is subscribed to before the pages are filled, so a loss of the server in between is not missed.
void KVNUI::ConnectSelectedServer(wxString ip, wxString name)
{
    if (!m_pIPlugin)
        return;
    KVN_LOG_INFO << "Connecting to " << ip;
    if (!m_pIPlugin->Connect(ip))
    {
        SetUIState(Message);
        ProgressShowTextOnly(wxString());
        ShowMessage(wxString::Format(_("Connection to %s failed."), DisplayName(name)));
        Layout();
        Refresh();
        return;
    }
    // A successful Connect may still leave no server to work with; that is reported like a failed
    // connection.
    std::shared_ptr<Server> server = m_pIPlugin->GetServer();
    if (!server)
    {
        SetUIState(Message);
        ProgressShowTextOnly(wxString());
        ShowMessage(wxString::Format(_("Connection to %s failed."), DisplayName(name)));
        Layout();
        Refresh();
        return;
    }
    const ServerDetails details = server->GetServerDetails();
    // Such a server answers but cannot be used, so it is let go. No status is subscribed to yet,
    // so its disconnection does not replace the message shown here.
    if (details.platformClass == ServerPlatformClass::OldSystemVersion ||
        details.platformClass == ServerPlatformClass::OtherPlatform)
    {
        server->Disconnect(false);
        SetUIState(Message);
        ProgressShowTextOnly(wxString());
        ShowMessage(wxString::Format(_("%s is not supported."), DisplayName(details.name)));
        Layout();
        Refresh();
        return;
    }

    // Numbers the subscription. A status posted under number 3 that runs when 4 is current is
    // dropped by HandleServerStatus, so an old server cannot end a newer connection.
    const unsigned generation = ++m_statusGeneration;
    UiPoster poster = m_post.GetPoster();
    m_statusConnection.disconnect();
    KVNUI* panel = this;
    m_statusConnection =
        server->ServerStatusSignal.connect([poster, panel, generation](KVNTypes::ServerStatus status)
                                           { OnServerStatusChange(poster, panel, status, generation); });

    std::shared_ptr<ScanAPIComponent> component = server->GetScanAPIComponent();
    if (component)
    {
        // A new connection starts on the mailbox page; the pressed states set here have to match
        // TogglePanel(false) below.
        m_pSelectionPanel->GetMailBoxButton()->SetPressed(true);
        m_pSelectionPanel->GetScanButton()->SetPressed(false);
        const bool remoteScan = m_pIPlugin->GetServer()->IsRemoteScanSupported();
        // Without remote scanning there are no two pages to choose between, so a plain line takes
        // the place of the selection buttons.
        m_pSelectionPanel->Show(remoteScan);
        m_pContentSeparator->Show(!remoteScan);
        TogglePanel(false);
        // The panel may be gone after either page's update, so the reference is checked after both
        // before another member is used.
        wxWeakRef<wxWindow> self(this);
        m_pScanPanel->Update();
        if (!self)
            return;
        m_pMailBoxPanel->Update();
        if (!self)
            return;
        m_pContentPanel->Show();
        m_pContentPanel->Layout();
        ProgressSetText(wxString());
        ProgressHideBar();
        // Comes after the pages are filled, because this state is what lets Acquire and Scan be
        // enabled.
        SetUIState(Ready);
    }
    else
    {
        SetUIState(Message);
        ProgressShowTextOnly(wxString());
        ShowMessage(_("Error... Server function is not available."));
    }
    Layout();
    Refresh();
}

void KVNUI::OnServerStatusChange(const UiPoster& poster, KVNUI* panel, KVNTypes::ServerStatus status,
                                 unsigned generation)
{
    // Only the copied status travels; the panel is touched on its own thread.
    poster.Post([panel, status, generation]() { panel->HandleServerStatus(status, generation); });
}

// Runs on the panel's own thread. It ignores a status from an earlier subscription, one that comes
// after RunInit closed the connection, and any status other than a disconnection.
void KVNUI::HandleServerStatus(KVNTypes::ServerStatus status, unsigned generation)
{
    if (generation != m_statusGeneration || !m_statusConnection.connected())
        return;
    if (status != KVNTypes::Disconnected)
        return;
    // A task of this server cannot go on: its controls come back, except
    // those that need the server.
    m_pScanPanel->AbandonTasks();
    // Marks the task as ended, so Close no longer asks about cancelling. Acquire and Scan may come
    // on while the state is still Ready; SetUIState(Message) below turns them off again.
    EnableUI(true);
    ProgressShowTextOnly(wxString());
    ShowMessage(_("The server has been disconnected."));
    SetUIState(Message);
}

void KVNUI::OnServerSelectionChanged(wxCommandEvent& event)
{
    if (event.GetSelection() != wxNOT_FOUND)
        Init();
    event.Skip();
}

void KVNUI::OnAddServer(wxCommandEvent& event)
{
    LaunchServerManagement();
    event.Skip();
}

// Blocks in the dialog's own event loop until it is closed, so the chooser may have changed by the
// time this returns.
void KVNUI::LaunchServerManagement()
{
    AddServerDlg dialog(this, _("Add Torvo Server"), this, m_pServersController);
    dialog.ShowModal();
}

void KVNUI::OnRemoveServer(wxCommandEvent& event)
{
    if (!m_pIPlugin || !m_pIPlugin->GetServer())
        return;
    // Loaded anew so that the selected line number is applied to the list as it is stored now.
    m_pServersDataStore->GetServers(m_servers);
    const int selection = m_pServerChoice->GetSelection();
    if (selection == wxNOT_FOUND || selection >= int(m_servers.size()))
        return;
    // The selected line names the entry removed, so that the chooser and the
    // stored list stay line for line the same.
    const KVNConfig::KVNConfigServerEntry entry = m_servers[selection];
    // An entry with an empty name appears in the question as its chooser line.
    const wxString label =
        entry.name.empty() ? m_pServerChoice->GetString(selection) : DisplayName(entry.name);
    wxWeakRef<wxWindow> self(this);
    const int answer = wxMessageBox(
        wxString::Format(_("Are you sure you want to remove %s from the list?"), label),
        wxTheApp ? wxTheApp->GetAppName() : KVNUIUtil::GetAppName(), wxYES_NO | wxICON_QUESTION, nullptr);
    if (!self || answer != wxYES)
        return;
    // The chooser line goes only after the store has removed the entry; if the store refuses, both
    // keep it and stay in step.
    if (m_pServersDataStore->RemoveServer(entry.ip))
        OnServerRemoved(selection);
    (void)event;
}

void KVNUI::OnNewServerAdded(const FavServerData& server)
{
    KVNConfig::KVNConfigServerEntry entry;
    entry.ip = server.ip;
    entry.name = server.name;
    entry.model = server.model;
    m_pServerChoice->Append(ChooserLine(entry, ShowAddressesInChooser()));
    m_pRemoveServerButton->Enable();
    // The first server is selected on its own. SetSelection sends no wxEVT_CHOICE, so this alone
    // starts no connection.
    if (m_pServerChoice->GetCount() == 1)
        m_pServerChoice->SetSelection(0);
}

void KVNUI::OnServerRemoved(int line)
{
    // Read before Delete, which changes the chooser's selection when the selected line goes.
    const int selection = m_pServerChoice->GetSelection();
    if (line < 0 || line >= int(m_pServerChoice->GetCount()))
        return;
    m_pServerChoice->Delete(line);
    if (line == selection)
    {
        if (m_pServerChoice->GetCount() > 0)
            m_pServerChoice->SetSelection(0);
        Init();
    }
    if (m_pServerChoice->IsEmpty())
        QueueNoServerCall();
}

// Selects the server with this address and connects anew. An address that is not stored leaves the
// selection as it is, and the connection is still made again.
void KVNUI::OnRefresh(const wxString& ip)
{
    m_pServersDataStore->GetServers(m_servers);
    for (size_t i = 0; i < m_servers.size(); ++i)
    {
        if (m_servers[i].ip == ip)
        {
            if (i < m_pServerChoice->GetCount())
                m_pServerChoice->SetSelection(int(i));
            break;
        }
    }
    Init();
}

void KVNUI::OnActionStateChanged(bool enabled)
{
    // Kept for EnableServerActions, which needs it when the state or a task changes later.
    m_bActionPossible = enabled;
    m_pAcquireButton->Enable(enabled && m_eUIState == Ready);
    m_pAcquireButton->Refresh();
}

// Start and progress reports lock the controls, and the three endings unlock them; in between
// Close asks about cancelling. A status report moves the bar and the text without touching the
// lock.
void KVNUI::OnTaskEvent(TaskEventType type, const wxString& text)
{
    // A running task reports every block it moves. Such a report that only
    // moves the bar and changes the text within its size leaves the panel's
    // layout as it is, and the bar and the text redraw themselves: the panel
    // is laid out and redrawn only when something appeared, was enabled or
    // disabled, or changed its size.
    bool changed = true;
    switch (type)
    {
    case TaskStarted:
    case TaskProgress:
    {
        const bool enabled = EnableUI(false);
        const bool appeared = ProgressPulse(MailBoxJobTexts::PercentIn(text));
        // ProgressSetText comes first in the expression so that it runs whatever the other two
        // results are. A report with the controls already locked, the bar visible and a text of
        // equal size gives false and skips the layout below.
        changed = ProgressSetText(text) || appeared || enabled;
        break;
    }
    case TaskStatus:
    {
        const bool appeared = ProgressPulse(MailBoxJobTexts::PercentIn(text));
        changed = ProgressSetText(text) || appeared;
        break;
    }
    case TaskCompleted:
        EnableUI(true);
        // The old text and the bar are cleared before the closing text is set, so that it stands
        // alone.
        ProgressSetText(wxString());
        ProgressHideBar();
        ProgressSetText(text);
        break;
    case TaskFailed:
    {
        // Unlocked before the message box, which waits here for the user; Close would otherwise
        // still treat the task as running.
        EnableUI(true);
        ProgressSetText(wxString());
        ProgressHideBar();
        wxWeakRef<wxWindow> self(this);
        wxMessageBox(text, wxS("Kavenna"), wxOK | wxCENTRE, nullptr);
        if (!self)
            return;
        break;
    }
    case TaskCancelled:
        ProgressSetText(wxString());
        ProgressHideBar();
        EnableUI(true);
        ProgressSetText(text);
        break;
    default:
        // Other reports only set the text; changed is still true, so the panel is laid out and
        // redrawn.
        ProgressSetText(text);
        break;
    }
    if (!changed)
        return;
    Layout();
    Refresh();
}

// The alert stays until the next Init or the next click on Acquire or Scan clears it.
void KVNUI::OnAlertEvent(const AlertData& alert)
{
    m_pAlertPanel->GetAlertText()->SetLabelText(alert.message);
    m_pAlertPanel->Layout();
}

void KVNUI::OnAcquireClick(wxCommandEvent& event)
{
    m_pAlertPanel->GetAlertText()->SetLabelText(wxString());
    if (m_eUIState != Ready)
    {
        // No server to acquire from (the button is disabled then).
        event.Skip();
        return;
    }
    {
        wxBusyCursor busy;
        // Acquiring works on the selected job of the mailbox page, so nothing happens while that
        // page is hidden.
        if (m_pMailBoxPanel->IsShown())
            m_pMailBoxPanel->AcquireSelectedJob();
    }
    event.Skip();
}

// Turns the result of StartRemoteScan into what the user sees: 0 locks the controls as a started
// task, 1 and 2 each open a message box, and other values pass without a word.
void KVNUI::OnScanClick(wxCommandEvent& event)
{
    m_pAlertPanel->GetAlertText()->SetLabelText(wxString());
    wxWeakRef<wxWindow> self(this);
    {
        wxBusyCursor busy;
        if (m_pScanPanel->IsShown() && m_eUIState == Ready)
        {
            const int result = m_pScanPanel->StartRemoteScan();
            if (!self)
                return;
            const wxString caption = wxTheApp ? wxTheApp->GetAppName() : KVNUIUtil::GetAppName();
            switch (result)
            {
            case 0:
                OnTaskEvent(TaskStarted, _("Initiating scan..."));
                break;
            case 1:
                wxMessageBox(_("Scan failed."), caption, wxOK | wxCENTRE, nullptr);
                break;
            case 2:
                wxMessageBox(_("Scanner is busy."), caption, wxOK | wxCENTRE, nullptr);
                break;
            default:
                break;
            }
            // The message boxes above run their own event loop, in which the panel may have been
            // destroyed.
            if (!self)
                return;
        }
    }
    event.Skip();
}

void KVNUI::OnHelpAbout(wxCommandEvent& event)
{
    event.Skip();
    auto* button = dynamic_cast<wxWindow*>(event.GetEventObject());
    if (!button)
        return;
    const int height = button->GetSize().GetHeight();
    // PopupMenu returns only when the menu has closed, so the menu can live on the stack. It opens
    // 3 pixels below the button: at y 27 for a height of 24.
    HelpMenu menu(this);
    button->PopupMenu(menu.GetMenu(), 0, height + 3);
}

void KVNUI::OnHelpShortcut(wxCommandEvent&)
{
    KVNUIUtil::LaunchHelp();
}

void KVNUI::OnCloseClick(wxCommandEvent&)
{
    // While a task runs, Close and Escape (and the dialog's close box) offer
    // to cancel it instead of leaving it behind.
    if (!m_bControlsEnabled)
    {
        AskToCancelTask();
        return;
    }
    // The user closed the panel: the host reads "cancelled", not "images
    // ready". The click is not passed on to the dialog's own cancel handling.
    CloseHost(wxID_CANCEL);
}

// The scan panel is asked first, and CancelSave is called only if it had nothing to cancel. If the
// task ended while the question was open, m_bControlsEnabled is true again and a Yes has no
// effect.
void KVNUI::AskToCancelTask()
{
    const wxString question = m_pScanPanel->IsScanRunning()
                                  ? _("A scan is in progress. Do you want to cancel it?")
                                  : _("An acquisition is in progress. Do you want to cancel it?");
    wxWeakRef<wxWindow> self(this);
    const int answer = wxMessageBox(question, wxTheApp ? wxTheApp->GetAppName() : KVNUIUtil::GetAppName(),
                                    wxYES_NO | wxICON_QUESTION, nullptr);
    // The task may have ended, or the panel gone, while the question was open.
    if (!self || answer != wxYES || m_bControlsEnabled)
        return;
    // Neither cancel waits on the server: the panel is free at once.
    if (m_pScanPanel->CancelTask() || m_pMailBoxPanel->CancelSave())
        return;
    // Nothing of the panel's own runs (the host's work reported the task):
    // the controls come back.
    OnTaskEvent(TaskCancelled, wxString());
}

// Ends with wxID_OK where the Close button gives wxID_CANCEL, so a host that shows a modal dialog
// can tell the two apart.
void KVNUI::OnCloseRequest()
{
    CloseHost(wxID_OK);
}

// The code reaches the host only through a modal dialog. Another top-level window is asked to
// close without it, and its close handler may refuse, because Close is called without force.
void KVNUI::CloseHost(int code)
{
    wxWindow* top = wxGetTopLevelParent(this);
    if (!top)
        return;
    auto* dialog = dynamic_cast<wxDialog*>(top);
    // EndModal is valid only while the dialog runs under ShowModal, hence the test.
    if (dialog && dialog->IsModal())
    {
        dialog->EndModal(code);
        return;
    }
    top->Close(false);
}

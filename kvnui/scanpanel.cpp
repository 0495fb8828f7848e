/*
 * Offers the scan settings of the current server, starts a remote scan through the plugin and
 * follows it until the scanned job is fetched. Update fills the controls from the server's scan
 * component and connects its signals, whose events are posted to the handlers here.
 * StartRemoteScan stores the choices and starts the scan; a JobCreated event ends the scan and
 * begins the fetch, which the mailbox's save events then end. The running and abandoned flags,
 * with the scan ids, decide which events still count, and progress goes out through m_pEvents.
 */
#include "kvnui/scanpanel.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/scanattributekeys.h"
#include "kvndatasource/scannercapability.h"
#include "kvndatasource/server.h"
#include "kvnservices/kvnlogger.h"
#include "kvnui/colormoderadiobutton.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/iplugin.h"
#include "kvnui/kvnuilaunchcontext.h"
#include "kvnui/mailboxjobtexts.h"

#include <algorithm>

#include <wx/combobox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace
{

std::shared_ptr<KVNConfig> Config()
{
    return KVNDataSource::Get().GetConfig();
}

// Reads the key from the first entry only, so the entries of one list have to share a key. An
// empty list or a missing configuration gives an empty string.
wxString StoredValue(const std::vector<ScannerAttribute>& entries)
{
    std::shared_ptr<KVNConfig> config = Config();
    if (entries.empty() || !config)
        return wxString();
    return config->GetValue(entries.front().key);
}

// A combo without a selection reports -1, which becomes a default-constructed attribute here. The
// index fits the vector because FillSettingCombo appends the entries in vector order.
ScannerAttribute EntryAt(const std::vector<ScannerAttribute>& entries, int selection)
{
    if (selection < 0 || static_cast<size_t>(selection) >= entries.size())
        return ScannerAttribute();
    return entries[static_cast<size_t>(selection)];
}

} // namespace

ScanPanel::ScanPanel(wxWindow* parent, std::shared_ptr<KVNUILaunchContext> launchContext, const wxPoint& pos,
                     const wxSize& size)
    : wxPanel(parent, wxID_ANY, pos, size, wxTAB_TRAVERSAL | wxNO_BORDER),
      m_launchContext(std::move(launchContext)), m_post(this)
{
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_pSourceLabel = new wxStaticText(this, wxID_ANY, _("Source:"));
    sizer->Add(m_pSourceLabel, wxSizerFlags(0).Border(wxBOTTOM, 4));
    m_pSourceCombo = CreateCombo();
    sizer->Add(m_pSourceCombo, wxSizerFlags(0));
    sizer->AddSpacer(15);

    // The cells fill row by row in the order of the Add calls: two labels, their two combos, two
    // spacers, two labels, two combos, which makes 5 rows of 2. An added or removed item shifts
    // every cell after it.
    auto* grid = new wxFlexGridSizer(5, 2, 0, 10);
    m_pSizeLabel = new wxStaticText(this, wxID_ANY, _("Size:"));
    m_pResolutionLabel = new wxStaticText(this, wxID_ANY, _("Resolution:"));
    grid->Add(m_pSizeLabel, wxSizerFlags().Border(wxBOTTOM, 4));
    grid->Add(m_pResolutionLabel, wxSizerFlags().Border(wxBOTTOM, 4));
    m_pSizeCombo = CreateCombo();
    m_pResolutionCombo = CreateCombo();
    grid->Add(m_pSizeCombo, wxSizerFlags().CenterVertical().Border(wxALL, 0));
    grid->Add(m_pResolutionCombo, wxSizerFlags().CenterVertical().Border(wxALL, 0));
    grid->AddSpacer(12);
    grid->AddSpacer(12);
    m_pSidesLabel = new wxStaticText(this, wxID_ANY, _("Sides to scan:"));
    m_pOrientationLabel = new wxStaticText(this, wxID_ANY, _("Orientation:"));
    grid->Add(m_pSidesLabel, wxSizerFlags().Border(wxBOTTOM, 4));
    grid->Add(m_pOrientationLabel, wxSizerFlags().Border(wxBOTTOM, 4));
    m_pSidesCombo = CreateCombo();
    m_pOrientationCombo = CreateCombo();
    grid->Add(m_pSidesCombo, wxSizerFlags().CenterVertical().Border(wxALL, 0));
    grid->Add(m_pOrientationCombo, wxSizerFlags().CenterVertical().Border(wxALL, 0));
    sizer->Add(grid, wxSizerFlags(0).Border(wxALL, 0));
    sizer->AddSpacer(15);

    sizer->Add(new wxStaticText(this, wxID_ANY, _("Color Mode:")), wxSizerFlags().Border(wxBOTTOM, 4));
    // Stays empty until InitColorModeControl puts in one radio button for each mode.
    m_pColorModesSizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(m_pColorModesSizer, wxSizerFlags(0).Border(wxALL, 0));
    SetSizer(sizer);

    m_pSourceCombo->Bind(wxEVT_COMBOBOX, &ScanPanel::OnSourceChanged, this);
}

ScanPanel::~ScanPanel()
{
    // Handlers and posted calls hold a bare pointer to this panel, so both the poster and the
    // connections are shut off before the members go.
    m_post.Revoke();
    DisconnectServerSignals();
}

namespace
{
constexpr int ComboWidth = 170;
}

wxComboBox* ScanPanel::CreateCombo()
{
    // Read-only, so the user can pick an entry but not type a value that has no attribute behind
    // it.
    return new wxComboBox(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(ComboWidth, -1), 0,
                          nullptr, wxCB_READONLY);
}

// Disconnecting a connection that was never made does nothing, so Update and the destructor can
// call this in any state.
void ScanPanel::DisconnectServerSignals()
{
    m_scanEventConnection.disconnect();
    m_alertConnection.disconnect();
    m_jobSaveConnection.disconnect();
}

// The alert connection is left out on purpose of the count: Update makes it for a component even
// when the server does not support remote scanning.
bool ScanPanel::HasScanConnections() const
{
    return m_scanEventConnection.connected() || m_jobSaveConnection.connected();
}

void ScanPanel::Update()
{
    m_pServer = m_pPlugin ? m_pPlugin->GetServer() : nullptr;
    // Nothing of the previous server's component or mailbox stays
    // connected, whatever the new server offers.
    DisconnectServerSignals();
    // The save events that would end a fetch came over the connection just dropped. Left set, the
    // flag would make CancelTask report a fetch that this page no longer follows.
    m_bFetchRunning = false;
    UiPoster post = m_post.GetPoster();
    std::shared_ptr<ScanAPIComponent> component = m_pServer ? m_pServer->GetScanAPIComponent() : nullptr;

    if (m_pServer && m_pServer->IsRemoteScanSupported() && component)
    {
        // A signal runs its slots on the thread that raises it, which need not be the window's.
        // The slot therefore only copies the event into a posted call and touches no control
        // itself.
        m_scanEventConnection =
            component->ScanEventSignal.connect([post, this](ScanAPIComponent::KVNScanEvent event)
                                               { post.Post([this, event]() { OnScanEvent(event); }); });
        if (std::shared_ptr<MailBox> mailbox = component->GetDefaultMailBox())
        {
            m_jobSaveConnection =
                mailbox->JobSaveSignal.connect([post, this](MailBox::JobSaveEvent event)
                                               { post.Post([this, event]() { OnJobSaveEvent(event); }); });
        }
        std::shared_ptr<ScannerCapability> capability = component->GetScannerCapability();
        // Stays default-constructed without a capability; the resolution list is then empty and
        // FillSettingCombo returns before it looks at the default.
        ScannerAttribute defaultResolution;
        if (capability)
        {
            m_scanSources = capability->GetScanSources();
            m_pageSizes = capability->GetPageSizes();
            m_resolutions = capability->GetResolutions();
            m_sidesToScan = capability->GetSidesToScan();
            m_colorModes = capability->GetColorModes();
            m_orientations = capability->GetOrientations();
            defaultResolution = capability->GetDefaultResolution();
        }
        else
        {
            // Emptying the lists removes the previous server's entries: the calls below then hide
            // the combos with their labels, and EntryAt finds nothing to return.
            m_scanSources.clear();
            m_pageSizes.clear();
            m_resolutions.clear();
            m_sidesToScan.clear();
            m_colorModes.clear();
            m_orientations.clear();
        }
        FillSettingCombo(m_pSourceCombo, m_pSourceLabel, m_scanSources, nullptr);
        FillSettingCombo(m_pSizeCombo, m_pSizeLabel, m_pageSizes, nullptr);
        FillSettingCombo(m_pResolutionCombo, m_pResolutionLabel, m_resolutions, &defaultResolution);
        FillSettingCombo(m_pSidesCombo, m_pSidesLabel, m_sidesToScan, nullptr);
        FillSettingCombo(m_pOrientationCombo, m_pOrientationLabel, m_orientations, nullptr);
        InitColorModeControl(m_colorModes);
        // SetSelection sends no combo event, so the rule that ties the sides to the source is
        // applied by hand. It has to follow the filling of both combos, whose entries it reads.
        wxCommandEvent sourceEvent(wxEVT_COMBOBOX, 0);
        OnSourceChanged(sourceEvent);
    }
    // Outside the remote scan branch, so alerts arrive from any component, even where the server
    // cannot scan remotely.
    if (component)
    {
        m_alertConnection = component->ScanAlertSignal.connect(
            [post, this](wxString alert) { post.Post([this, alert]() { OnScanAlert(alert); }); });
    }
    // The calls above show, hide and widen controls, which takes effect in the sizers only with a
    // new layout.
    Layout();
}

// Compares values exactly, case included, and returns the first match, or -1 when there is none.
int ScanPanel::FindStoredEntry(const std::vector<ScannerAttribute>& entries, const wxString& stored)
{
    for (size_t i = 0; i < entries.size(); ++i)
    {
        if (entries[i].value == stored)
            return static_cast<int>(i);
    }
    return -1;
}

// Picks the selection in three steps: the stored value, then the default entry if one is given,
// then the first entry. With "200", "300" and "600" in the list, nothing stored and "300" as
// default, index 1 is selected; without a default it is index 0.
void ScanPanel::FillSettingCombo(wxComboBox* combo, wxStaticText* label,
                                 const std::vector<ScannerAttribute>& entries,
                                 const ScannerAttribute* defaultEntry)
{
    combo->Clear();
    const bool any = !entries.empty();
    combo->Show(any);
    label->Show(any);
    for (const ScannerAttribute& entry : entries)
        combo->Append(entry.displayText);
    // The width it was made with is the least: the widest setting shows whole.
    combo->InvalidateBestSize();
    // A best width of 210 is kept as it is, while 120 is raised to ComboWidth, 170.
    combo->SetMinSize(wxSize(std::max(ComboWidth, combo->GetBestSize().x), -1));
    if (!any)
        return;
    int selection = FindStoredEntry(entries, StoredValue(entries));
    if (selection < 0 && defaultEntry)
    {
        // The default is matched by its display text and without regard to case, unlike the stored
        // setting, which is matched by value.
        const int byText = combo->FindString(defaultEntry->displayText, false);
        if (byText != wxNOT_FOUND)
            selection = byText;
    }
    combo->SetSelection(selection < 0 ? 0 : selection);
}

// Works on a copy, so the caller's list keeps every mode. A null context, or one of another type,
// makes the cast yield null and the modes come back unfiltered.
std::vector<ScannerAttribute> ScanPanel::ColorModesFor(const std::vector<ScannerAttribute>& modes,
                                                       const KVNUILaunchContext* context)
{
    std::vector<ScannerAttribute> result = modes;
    auto* torvo = dynamic_cast<const TorvoKVNUILaunchContext*>(context);
    if (torvo && torvo->GetFormat() == TorvoKVNUILaunchContext::Format(true, KVNTypes::JPEG))
    {
        for (auto it = result.begin(); it != result.end(); ++it)
        {
            if (it->value == g_keyBlack_White)
            {
                // The erase invalidates the iterator, so the loop has to stop here; one entry at
                // most is removed.
                result.erase(it);
                break;
            }
        }
    }
    return result;
}

void ScanPanel::InitColorModeControl(const std::vector<ScannerAttribute>& colorModes)
{
    const std::vector<ScannerAttribute> modes = ColorModesFor(colorModes, m_launchContext.get());
    // Clear(true) also destroys the button windows, which leaves the pointers in
    // m_colorModeButtons dangling until the next line drops them.
    m_pColorModesSizer->Clear(true);
    m_colorModeButtons.clear();
    wxASSERT_MSG(m_pColorModesSizer->GetItemCount() == 0, "m_pColorModesSizer->GetItemCount() == 0");
    for (size_t i = 0; i < modes.size(); ++i)
    {
        // wxRB_GROUP on the first button opens a new group that the following ones join, so
        // choosing one releases the others.
        auto* button = new ColorModeRadioButton(this, wxID_ANY, modes[i].displayText, wxDefaultPosition,
                                                wxDefaultSize, i == 0 ? wxRB_GROUP : 0);
        button->SetColorMode(modes[i].value);
        m_pColorModesSizer->Add(button, wxSizerFlags(0).Border(wxALL, 5));
        m_colorModeButtons.push_back(button);
    }
    if (modes.empty())
        return;
    // Searches the filtered modes, whose indexes match the buttons. If the stored mode was
    // filtered out, the result is -1 and the first button is set.
    const int stored = FindStoredEntry(modes, StoredValue(modes));
    m_colorModeButtons[stored < 0 ? 0 : static_cast<size_t>(stored)]->SetValue(true);
}

// Ignores its event, which lets Update call it with a made-up one. Leaving the platen enables the
// sides combo again but does not bring back the earlier selection.
void ScanPanel::OnSourceChanged(wxCommandEvent&)
{
    const ScannerAttribute source = EntryAt(m_scanSources, m_pSourceCombo->GetSelection());
    if (source.value == g_keyPlaten)
    {
        if (m_pSidesCombo->GetCount() > 0)
        {
            // Looks for the translated text, so the rule takes hold only where the capability's
            // display text reads the same, apart from case.
            const int single = m_pSidesCombo->FindString(_("Single-Sided"), false);
            if (single != wxNOT_FOUND)
            {
                m_pSidesCombo->SetSelection(single);
                m_pSidesCombo->Disable();
            }
        }
    }
    else
    {
        m_pSidesCombo->Enable();
    }
}

// Returns the plugin's result, where 0 means the scan has started; without a plugin it returns 1.
int ScanPanel::StartRemoteScan()
{
    ScannerAttribute settings[ScannerAttribute::SettingCount];
    settings[ScannerAttribute::ScanSource] = EntryAt(m_scanSources, m_pSourceCombo->GetSelection());
    settings[ScannerAttribute::PageSize] = EntryAt(m_pageSizes, m_pSizeCombo->GetSelection());
    settings[ScannerAttribute::Resolution] = EntryAt(m_resolutions, m_pResolutionCombo->GetSelection());
    settings[ScannerAttribute::SidesToScan] = EntryAt(m_sidesToScan, m_pSidesCombo->GetSelection());
    settings[ScannerAttribute::Orientation] = EntryAt(m_orientations, m_pOrientationCombo->GetSelection());
    // A button knows only its mode's value, so the full attribute is looked up in m_colorModes.
    // Its index would not do: with the first of three modes filtered out, button 0 stands for
    // m_colorModes[1].
    for (ColorModeRadioButton* button : m_colorModeButtons)
    {
        if (!button->GetValue())
            continue;
        for (const ScannerAttribute& mode : m_colorModes)
        {
            if (mode.value == button->GetColorMode())
            {
                settings[ScannerAttribute::ColorMode] = mode;
                break;
            }
        }
        break;
    }
    if (std::shared_ptr<KVNConfig> config = Config())
    {
        // Stored before the start, so the next Update selects these settings again even if the
        // scan does not start.
        for (int type :
             {ScannerAttribute::ScanSource, ScannerAttribute::PageSize, ScannerAttribute::Resolution,
              ScannerAttribute::SidesToScan, ScannerAttribute::Orientation, ScannerAttribute::ColorMode})
            config->SetValue(settings[type].key, settings[type].value, false);
        config->Flush();
    }
    // Reset before StartScan so that events of the new scan are not dropped. m_abandonedScanId
    // keeps its value, since late events of the earlier scan are still recognised by it.
    m_bScanAbandoned = false;
    m_scanId = 0;
    const int result = m_pPlugin ? m_pPlugin->StartScan(settings) : 1;
    m_bScanRunning = result == 0;
    return result;
}

// Ends the scan if one runs, otherwise the fetch, and returns false when neither does. In both
// cases the flag is cleared before the host is told, so the host finds the page idle if it asks
// during the event.
bool ScanPanel::CancelTask()
{
    std::shared_ptr<ScanAPIComponent> component = m_pServer ? m_pServer->GetScanAPIComponent() : nullptr;
    if (m_bScanRunning)
    {
        m_bScanRunning = false;
        m_bScanAbandoned = true;
        // Still 0 if no event has carried an id yet; OnScanEvent then goes by m_bScanAbandoned
        // alone.
        m_abandonedScanId = m_scanId;
        // Sent from a worker of the component, which logs the answer: the window
        // never waits on a server that takes its time. The scan ends here.
        if (component)
            component->CancelScanInBackground();
        else
            KVN_LOG_WARNING << "No scan component to cancel the scan with; it ends here all the same";
        if (m_pEvents)
            m_pEvents->OnTaskEvent(TaskCancelled, _("Scan cancelled."));
        return true;
    }
    if (m_bFetchRunning)
    {
        // OnJobSaveEvent drops everything once this is false, so whatever the mailbox reports
        // about the cancelled save does not reach the host as a second ending.
        m_bFetchRunning = false;
        if (std::shared_ptr<MailBox> mailbox = component ? component->GetDefaultMailBox() : nullptr)
            mailbox->CancelJobSave();
        if (m_pEvents)
            m_pEvents->OnTaskEvent(TaskCancelled, _("Acquisition cancelled."));
        return true;
    }
    return false;
}

// Forgets the running work without telling the host and without sending a cancel to the server,
// unlike CancelTask.
void ScanPanel::AbandonTasks()
{
    // Only a running scan replaces the id, so that of a scan cancelled earlier is not overwritten.
    if (m_bScanRunning)
        m_abandonedScanId = m_scanId;
    m_bScanAbandoned = m_bScanAbandoned || m_bScanRunning;
    m_bScanRunning = false;
    m_bFetchRunning = false;
}

void ScanPanel::OnScanEvent(const ScanAPIComponent::KVNScanEvent& event)
{
    if (!m_pEvents || !m_pPlugin || m_bScanAbandoned)
        return;
    // The data source tells an abandoned scan's events from the next scan's
    // only once the next start reached it; one it passed on before may reach
    // the page after the user started the next scan.
    if (event.scanId != 0 && event.scanId == m_abandonedScanId)
        return;
    // The id becomes known with the first event that carries one; CancelTask and AbandonTasks need
    // it to mark the scan as abandoned.
    if (m_bScanRunning && event.scanId != 0)
        m_scanId = event.scanId;
    if (event.type == JobCreated || event.type == ScanCancelled || event.type == ScanFailed ||
        event.type == ScanTimeout)
        m_bScanRunning = false;
    switch (event.type)
    {
    case JobCreated:
    {
        // The scan and the fetch are two tasks to the host: this ends the first, and the save
        // events report the second.
        m_pEvents->OnTaskEvent(TaskCompleted, wxEmptyString);
        // Set before the call because OnJobSaveEvent ignores save events while it is false.
        m_bFetchRunning = true;
        if (!m_pPlugin->FetchScannedJob())
        {
            // The job exists at the server but never reaches the host: say
            // so rather than leave the user waiting for it.
            m_bFetchRunning = false;
            KVN_LOG_ERROR << "The scanned job " << event.scanId << " could not be fetched";
            m_pEvents->OnTaskEvent(TaskFailed, _("The scanned job could not be fetched."));
            return;
        }
        // A synchronous acquire closes the page as soon as the fetch call succeeds; an
        // asynchronous one waits for SaveCompleted in OnJobSaveEvent.
        if (m_pPlugin->IsAcquireMode() && !m_pPlugin->IsAsyncAcquire())
            m_pEvents->OnCloseRequest();
        break;
    }
    case PageScanned:
        m_pEvents->OnTaskEvent(TaskProgress, wxString::Format(_("Scanning Page %d..."), event.pageNumber));
        break;
    case ScanCancelled:
        m_pEvents->OnTaskEvent(TaskCancelled, wxEmptyString);
        break;
    case ScanFailed:
        m_pEvents->OnTaskEvent(TaskFailed, _("Scan failed."));
        break;
    case Scanning:
        m_pEvents->OnTaskEvent(TaskProgress, _("Scanning..."));
        break;
    case ScanTimeout:
        m_pEvents->OnTaskEvent(TaskFailed, _("The scan timed out."));
        break;
    default:
        break;
    }
}

// Without a fetch of this page's own, the event is dropped, which covers saves it did not start
// and those it cancelled.
void ScanPanel::OnJobSaveEvent(const MailBox::JobSaveEvent& event)
{
    if (!m_pEvents || !m_pPlugin || !m_bFetchRunning)
        return;
    switch (event.type)
    {
    case MailBox::SaveStarted:
        m_pEvents->OnTaskEvent(TaskProgress, _("Please wait..."));
        break;
    case MailBox::SaveProgress:
        m_pEvents->OnTaskEvent(TaskProgress, MailBoxJobTexts::WithPercent(m_pPlugin->IsAsyncAcquire()
                                                                              ? _("Acquiring...")
                                                                              : _("Saving To Disk..."),
                                                                          event.percent));
        break;
    case MailBox::SaveCompleted:
        m_bFetchRunning = false;
        // The images are collected before the host hears of the completion and before the close
        // request, which may end the page.
        m_pPlugin->CollectImages();
        m_pEvents->OnTaskEvent(TaskCompleted, wxEmptyString);
        if (m_pPlugin->IsAsyncAcquire())
            m_pEvents->OnCloseRequest();
        break;
    case MailBox::SaveFailed:
        m_bFetchRunning = false;
        m_pEvents->OnTaskEvent(TaskFailed, event.message);
        break;
    default:
        break;
    }
}

// Needs only the event sink: alerts pass whether or not a scan runs, and an abandoned scan does
// not hold them back.
void ScanPanel::OnScanAlert(const wxString& alert)
{
    if (!m_pEvents)
        return;
    AlertData data;
    data.message = alert;
    data.type = 0;
    m_pEvents->OnAlertEvent(data);
}

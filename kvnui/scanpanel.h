#pragma once

// The scan page of the scan panel: the settings the connected server offers
// for a scan started from here at the copier, preselected from the user's
// last choice; it starts the scan through the host and turns the server's
// scan events and the download of the finished job into task events.

#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/scannerattribute.h"
#include "kvnservices/uithreadpost.h"
#include "kvnui/kvnuiapi.h"

#include <boost/signals2/connection.hpp>

#include <memory>
#include <vector>

#include <wx/panel.h>

class ColorModeRadioButton;
class IKVNUIEvents;
class IPlugin;
class KVNUILaunchContext;
class Server;
class wxBoxSizer;
class wxComboBox;
class wxStaticText;

class KVNUI_API ScanPanel : public wxPanel
{
public:
    ScanPanel(wxWindow* parent, std::shared_ptr<KVNUILaunchContext> launchContext,
              const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);
    ~ScanPanel() override;

    // Set by the scan panel right after construction.
    void SetEventSink(IKVNUIEvents* events) { m_pEvents = events; }
    void SetPlugin(std::shared_ptr<IPlugin> plugin) { m_pPlugin = std::move(plugin); }

    // Reloads everything from the host's current server.
    void Update() override;
    // Stores the six chosen settings and starts the scan: 0 started, 1
    // failed, 2 scanner busy.
    int StartRemoteScan();
    // Whether a scan started here, or the download of its job, still runs.
    bool IsTaskRunning() const { return m_bScanRunning || m_bFetchRunning; }
    bool IsScanRunning() const { return m_bScanRunning; }
    // Stops what runs, without waiting on the server: the scan's cancel is
    // sent in the background, the download of its job stopped; the host is
    // told the task was cancelled. False when nothing of this page ran.
    bool CancelTask();
    // The server went away: what ran can no longer end; what it still sends
    // is not this page's any more.
    void AbandonTasks();
    void InitColorModeControl(const std::vector<ScannerAttribute>& colorModes);

    // The position of the first entry whose value is exactly stored, -1 for none.
    static int FindStoredEntry(const std::vector<ScannerAttribute>& entries, const wxString& stored);
    // The colour modes offered under a launch context: without black and
    // white when the host asked for JPEG images.
    static std::vector<ScannerAttribute> ColorModesFor(const std::vector<ScannerAttribute>& modes,
                                                       const KVNUILaunchContext* context);

    wxComboBox* GetSourceCombo() const { return m_pSourceCombo; }
    wxComboBox* GetSizeCombo() const { return m_pSizeCombo; }
    wxComboBox* GetResolutionCombo() const { return m_pResolutionCombo; }
    wxComboBox* GetSidesCombo() const { return m_pSidesCombo; }
    wxComboBox* GetOrientationCombo() const { return m_pOrientationCombo; }
    const std::vector<ColorModeRadioButton*>& GetColorModeButtons() const { return m_colorModeButtons; }
    bool HasScanConnections() const;

private:
    wxComboBox* CreateCombo();
    void FillSettingCombo(wxComboBox* combo, wxStaticText* label,
                          const std::vector<ScannerAttribute>& entries, const ScannerAttribute* defaultEntry);
    void OnSourceChanged(wxCommandEvent& event);
    void OnScanEvent(const ScanAPIComponent::KVNScanEvent& event);
    void OnJobSaveEvent(const MailBox::JobSaveEvent& event);
    void OnScanAlert(const wxString& alert);
    void DisconnectServerSignals();

    std::shared_ptr<KVNUILaunchContext> m_launchContext;
    IKVNUIEvents* m_pEvents = nullptr;
    std::shared_ptr<IPlugin> m_pPlugin;
    std::shared_ptr<Server> m_pServer;
    std::vector<ScannerAttribute> m_colorModes;
    std::vector<ScannerAttribute> m_scanSources;
    std::vector<ScannerAttribute> m_sidesToScan;
    std::vector<ScannerAttribute> m_orientations;
    std::vector<ScannerAttribute> m_pageSizes;
    std::vector<ScannerAttribute> m_resolutions;
    wxComboBox* m_pSourceCombo = nullptr;
    wxComboBox* m_pSizeCombo = nullptr;
    wxComboBox* m_pResolutionCombo = nullptr;
    wxComboBox* m_pSidesCombo = nullptr;
    wxComboBox* m_pOrientationCombo = nullptr;
    wxStaticText* m_pSourceLabel = nullptr;
    wxStaticText* m_pSizeLabel = nullptr;
    wxStaticText* m_pResolutionLabel = nullptr;
    wxStaticText* m_pSidesLabel = nullptr;
    wxStaticText* m_pOrientationLabel = nullptr;
    wxBoxSizer* m_pColorModesSizer = nullptr;
    std::vector<ColorModeRadioButton*> m_colorModeButtons;
    boost::signals2::scoped_connection m_scanEventConnection;
    boost::signals2::scoped_connection m_alertConnection;
    boost::signals2::scoped_connection m_jobSaveConnection;
    // Set while the download of a scanned job that this page asked for runs;
    // saves of the same mailbox started elsewhere are not this page's.
    bool m_bFetchRunning = false;
    // From a successful start until the scan's ending event.
    bool m_bScanRunning = false;
    // Set when the user cancelled the scan or its server went: its late
    // events are dropped until the next start.
    bool m_bScanAbandoned = false;
    // The server's id of the running scan, once one of its events came (0:
    // none yet), and of the last scan abandoned: the abandoned scan's own end
    // may come after the next start, and must not end that one.
    std::int32_t m_scanId = 0;
    std::int32_t m_abandonedScanId = 0;
    UiThreadPost m_post;
};

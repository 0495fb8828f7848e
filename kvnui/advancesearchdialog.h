#pragma once

// Searches an address range or a subnet for servers through the shared
// discovery controller, lists what is found (filtered by a keyword) and
// returns the server the user picks. Remembers the last range and subnet.

#include "kvnui/discoverydata.h"
#include "kvnui/kvnuiapi.h"

#include <boost/signals2/connection.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/timer.h>

class DVWDataViewListCtrl;
class DiscoveryController;
class IPTextCtrl;
class wxAnimationCtrl;
class wxButton;
class wxChoice;
class wxStaticText;
class wxTextCtrl;

class KVNUI_API AdvanceSearchDialog : public wxDialog
{
public:
    AdvanceSearchDialog(wxWindow* parent, const wxString& title,
                        std::shared_ptr<DiscoveryController> controller);
    ~AdvanceSearchDialog() override;

    // Meaningful after the dialog ended with wxID_OK.
    const DiscoveryData& GetSelectedServer() const { return m_selectedServer; }

    // Searches above this many addresses ask before they start.
    static constexpr std::uint64_t kQuietSearchSize = 512;
    // The number of addresses from first to last, both included (up to 2^32).
    static std::uint64_t SearchSize(const wxString& first, const wxString& last);
    // The heavy-traffic question for a search of this size.
    static wxString HeavyTrafficMessage(std::uint64_t size);
    // Whether a mask is contiguous ones followed by zeros.
    static bool IsValidSubnetMask(const wxString& mask);
    // The model column's width: what the list leaves beside the other two
    // columns and the scroll bar, never below the list's minimum.
    static int ModelColumnWidth(int listWidth, int serverWidth, int addressWidth, int arrowMetric);
    // Whether a record passes the keyword (already lower case and trimmed).
    static bool PassesFilter(const DiscoveryData& data, const wxString& keyword);

private:
    void CreateLayout();
    void LoadPreferences();
    void SavePreferences();

    void OnModeChanged(wxCommandEvent& event);
    void OnGo(wxCommandEvent& event);
    void OnTimer(wxTimerEvent& event);
    void OnKeyword(wxCommandEvent& event);
    void OnListSelection(wxDataViewEvent& event);
    void OnListActivated(wxDataViewEvent& event);
    void OnOK(wxCommandEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnServerFound(const DiscoveryData& data);

    bool CheckRange(const wxString& from, const wxString& to);
    bool CheckSubnet(const wxString& address, const wxString& mask);
    bool CheckSearchSize(const wxString& first, const wxString& last);
    wxString Keyword() const;
    void AppendRow(const DiscoveryData& data);
    void ClearList();
    void RebuildList();
    void Choose();

    std::map<wxString, DiscoveryData> m_results;
    wxString m_selectedKey;
    std::shared_ptr<DiscoveryController> m_pController;
    boost::signals2::connection m_connection;

    wxChoice* m_pModeChoice = nullptr;
    wxStaticText* m_pFirstLabel = nullptr;
    wxStaticText* m_pSecondLabel = nullptr;
    IPTextCtrl* m_pFirstField = nullptr;
    IPTextCtrl* m_pSecondField = nullptr;
    wxButton* m_pGoButton = nullptr;
    wxAnimationCtrl* m_pAnimation = nullptr;
    wxTextCtrl* m_pKeywordField = nullptr;
    DVWDataViewListCtrl* m_pResultList = nullptr;
    wxButton* m_pOKButton = nullptr;
    std::unique_ptr<wxTimer> m_pTimer;

    wxString m_rangeFrom;
    wxString m_rangeTo;
    wxString m_subnetAddress;
    wxString m_subnetMask;
    // The four texts as the dialog loaded them: what differs is the user's change.
    std::array<wxString, 4> m_loaded;
    DiscoveryData m_selectedServer;
};

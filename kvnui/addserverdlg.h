#pragma once

// The dialog through which the user adds a server to the recent servers: by
// typed name or address, from the list that broadcast discovery fills while
// the dialog is open, or through the advanced search.

#include "kvnui/discoverydata.h"
#include "kvnui/kvnuiapi.h"

#include <boost/signals2/connection.hpp>

#include <memory>

#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/utils.h>

class AddServerDlgController;
class BannerWindow;
class DVWDataViewListCtrl;
class DiscoveryController;
class DiscoveryListModel;
class IKVNUIEvents;
class ServersManagementDlgController;
class wxBitmapToggleButton;
class wxButton;
class wxTextCtrl;

class KVNUI_API AddServerDlg : public wxDialog
{
public:
    AddServerDlg(wxWindow* parent, const wxString& title, IKVNUIEvents* events,
                 std::shared_ptr<ServersManagementDlgController> controller);
    ~AddServerDlg() override;

    // The trimmed text that "Add" checks.
    const wxString& GetAddressToAdd() const { return m_addressToAdd; }
    // The error the banner shows; empty while it is blank.
    const wxString& GetBannerMessage() const { return m_bannerMessage; }

private:
    void CreateLayout();
    // After a refusal: the keyboard back to the address entry.
    void ReturnKeyboardToAddress();
    void ConnectDiscovery();

    void OnServerFound(const DiscoveryData& data);
    void OnAddressText(wxCommandEvent& event);
    void OnAddressFocus(wxFocusEvent& event);
    void OnAddressEnter(wxCommandEvent& event);
    void OnListSelection(wxDataViewEvent& event);
    void OnListActivated(wxDataViewEvent& event);
    void OnToggleList(wxCommandEvent& event);
    void OnAdvancedSearch(wxCommandEvent& event);
    void OnAdd(wxCommandEvent& event);

    void UpdateAddButton(const wxString& text);
    void PressAdd();
    void ClearBanner();
    void ShowError(const wxString& message);

    wxObjectDataPtr<DiscoveryListModel> m_pListModel;
    wxTextCtrl* m_pAddressEntry = nullptr;
    wxBitmapToggleButton* m_pListToggle = nullptr;
    DVWDataViewListCtrl* m_pServerList = nullptr;
    wxButton* m_pAddButton = nullptr;
    wxButton* m_pCancelButton = nullptr;
    wxButton* m_pAdvancedButton = nullptr;
    BannerWindow* m_pBanner = nullptr;
    std::unique_ptr<wxBusyCursor> m_pBusyCursor;
    std::unique_ptr<wxWindowDisabler> m_pWindowDisabler;
    wxString m_addressToAdd;
    wxString m_bannerMessage;
    std::shared_ptr<DiscoveryController> m_pDiscovery;
    boost::signals2::connection m_discoveryConnection;
    std::shared_ptr<AddServerDlgController> m_pValidation;
    IKVNUIEvents* m_pEvents;
    std::shared_ptr<ServersManagementDlgController> m_pPanelController;
};

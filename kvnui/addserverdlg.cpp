/*
 * Runs a dialog that picks one server address, from a list filled by network discovery, from a
 * text entry or from a nested search dialog, and validates it before it is stored. The three
 * sources all write m_addressToAdd, and the last one used wins. Every way of confirming ends in
 * OnAdd, which probes the address and then either stores the server and closes, or shows an error
 * in the banner and stays open. Discovery reports arrive through one signal connection, which is
 * cut while the nested search borrows the discovery controller and made again afterwards.
 */
#include "kvnui/addserverdlg.h"

#include "kvnui/addserverdlgcontroller.h"
#include "kvnui/advancesearchdialog.h"
#include "kvnui/bannerwindow.h"
#include "kvnui/discoverycontroller.h"
#include "kvnui/discoverylistmodel.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/ikvnuievents.h"
#include "kvnui/serversdatastore.h"

#include "dirlink/ui/entryfit.h"
#include "dirlink/ui/theme.h"
#include "kvnservices/displayname.h"
#include "kvnservices/resourceservice.h"

#include <wx/busyinfo.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include <gtk/gtk.h>

namespace
{

// Down stands for a visible list, right for a hidden one.
const char* const kChevronDown = "i_chevron_down_16_over.png";
const char* const kChevronRight = "i_chevron_right_16_over.png";

// The catalog text with the address in place of its %s; the address is
// never read as a format.
wxString WithAddress(const wxString& text, const wxString& address)
{
    wxString message = text;
    message.Replace(wxS("%s"), address, false);
    return message;
}

} // namespace

AddServerDlg::AddServerDlg(wxWindow* parent, const wxString& title, IKVNUIEvents* events,
                           std::shared_ptr<ServersManagementDlgController> controller)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_pEvents(events), m_pPanelController(std::move(controller))
{
    wxBusyCursor busy;
    UseThemeGround(this);

    CreateLayout();
    // Fitted before centring, so that the position is worked out from the final size.
    GetSizer()->SetSizeHints(this);
    CentreOnParent(wxBOTH);
    m_pAddressEntry->SetFocus();

    m_pDiscovery = std::make_shared<DiscoveryController>(GetEventHandler());
    // Connected before the broadcast starts, so that no early report is missed.
    ConnectDiscovery();
    m_pDiscovery->StartBroadcast();

    m_pValidation = std::make_shared<AddServerDlgController>();
    Layout();
    Refresh();
}

AddServerDlg::~AddServerDlg()
{
    // The slot captures this, so it is cut before anything it uses is torn down.
    m_discoveryConnection.disconnect();
    m_pValidation.reset();
    // Stops the discoverer while this window can still take queued records.
    m_pDiscovery.reset();
    m_pPanelController.reset();
}

void AddServerDlg::CreateLayout()
{
    auto* outer = new wxBoxSizer(wxVERTICAL);
    auto* inner = new wxBoxSizer(wxVERTICAL);

    inner->AddSpacer(20);
    inner->Add(new wxStaticText(this, wxID_ANY, _("Add Torvo Server")), wxSizerFlags().Expand());
    inner->AddSpacer(10);

    auto* header = new wxBoxSizer(wxHORIZONTAL);
    const wxBitmap& down = ResourceService::Get()->GetBitmapResource(kChevronDown);
    m_pListToggle = new wxBitmapToggleButton(this, wxID_ANY, down, wxDefaultPosition, wxDefaultSize,
                                             wxBORDER_NONE | wxTRANSPARENT_WINDOW);
    m_pListToggle->SetBitmapPressed(down);
    m_pListToggle->SetBackgroundColour(GetBackgroundColour());
    m_pListToggle->SetLabel(wxS("Search toggle"));
    header->Add(m_pListToggle);
    header->AddSpacer(2);
    header->Add(new wxStaticText(this, wxID_ANY, _("Select Server")), wxSizerFlags().CentreVertical());
    header->AddSpacer(2);
    header->Add(new wxStaticLine(this, wxID_ANY), wxSizerFlags(1).CentreVertical());
    inner->Add(header, wxSizerFlags().Expand());
    inner->AddSpacer(10);

    m_pServerList = new DVWDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(410, 160));
    m_pListModel = new DiscoveryListModel;
    m_pServerList->AssociateModel(m_pListModel.get());
    // The column order is a contract with two other methods: OnServerFound fills each row as name,
    // address, model, type, and OnListSelection reads the address from column 1. Moving a column
    // means changing both.
    m_pServerList->AppendTextColumn(_("Server"), wxDATAVIEW_CELL_INERT, 150, wxALIGN_LEFT,
                                    wxDATAVIEW_COL_SORTABLE);
    m_pServerList->AppendTextColumn(_("IP Address"), wxDATAVIEW_CELL_INERT, 100, wxALIGN_LEFT,
                                    wxDATAVIEW_COL_SORTABLE);
    m_pServerList->AppendTextColumn(_("Model"), wxDATAVIEW_CELL_INERT, 159, wxALIGN_LEFT,
                                    wxDATAVIEW_COL_SORTABLE);
    // A hidden fourth column that carries the server type with its row. It is declared as "long"
    // to match the variant OnServerFound appends, and each row needs a value for it although
    // nothing is displayed.
    auto* typeColumn = new wxDataViewColumn(wxS("ServerType"),
                                            new wxDataViewTextRenderer(wxS("long"), wxDATAVIEW_CELL_INERT), 3,
                                            130, wxALIGN_LEFT, wxDATAVIEW_COL_HIDDEN);
    m_pServerList->AppendColumn(typeColumn, wxS("long"));
    const wxString widestAddress = WidestAddressText();
    m_pServerList->FitColumn(0);
    m_pServerList->FitColumn(1, wxArrayString(1, &widestAddress));
    m_pServerList->FitColumn(2);
    m_pServerList->SetFillColumn(0);
    inner->Add(m_pServerList, wxSizerFlags().Expand());
    inner->AddSpacer(20);
    inner->AddSpacer(7);
    inner->Add(new wxStaticText(this, wxID_ANY, _("OR")), wxSizerFlags().Expand());
    inner->Add(new wxStaticText(this, wxID_ANY, _("Enter a server name or IP address:")),
               wxSizerFlags().Expand());
    inner->AddSpacer(2);
    // Without wxTE_PROCESS_ENTER the control sends no wxEVT_TEXT_ENTER, and OnAddressEnter would
    // never run.
    m_pAddressEntry =
        new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(400, -1), wxTE_PROCESS_ENTER);
    inner->Add(m_pAddressEntry, wxSizerFlags().Expand());
    inner->AddSpacer(10);
    m_pBanner = new BannerWindow(this, wxTOP);
    inner->Add(m_pBanner, wxSizerFlags().Expand());
    ClearBanner();

    auto* buttonRow = new wxBoxSizer(wxHORIZONTAL);
    m_pAdvancedButton = new wxButton(this, wxID_ANY, _("Advanced Search"));
    buttonRow->Add(m_pAdvancedButton, wxSizerFlags().CentreVertical());
    // The sizer tells the buttons apart by their standard ids and Realize places them in the
    // platform's order, so the order of the AddButton calls has no effect.
    auto* buttons = new wxStdDialogButtonSizer;
    m_pCancelButton = new wxButton(this, wxID_CANCEL, _("Cancel"));
    m_pAddButton = new wxButton(this, wxID_OK, _("Add"));
    // Disabled while there is no address; typed text, a selected row or a search result enables
    // it.
    m_pAddButton->Disable();
    buttons->AddButton(m_pCancelButton);
    buttons->AddButton(m_pAddButton);
    buttons->Realize();
    buttonRow->Add(buttons, wxSizerFlags(1).Expand());

    outer->Add(inner, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 20));
    outer->AddSpacer(10);
    outer->Add(buttonRow, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 20));
    outer->AddSpacer(15);
    FitEntriesToFont(this);
    SetSizer(outer);

    // Bound last, because the handlers reach across to the list, the entry, the Add button and the
    // banner, and all of them exist by now.
    m_pAddressEntry->Bind(wxEVT_TEXT, &AddServerDlg::OnAddressText, this);
    m_pAddressEntry->Bind(wxEVT_SET_FOCUS, &AddServerDlg::OnAddressFocus, this);
    m_pAddressEntry->Bind(wxEVT_TEXT_ENTER, &AddServerDlg::OnAddressEnter, this);
    m_pServerList->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &AddServerDlg::OnListSelection, this);
    m_pServerList->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &AddServerDlg::OnListActivated, this);
    m_pListToggle->Bind(wxEVT_TOGGLEBUTTON, &AddServerDlg::OnToggleList, this);
    m_pAdvancedButton->Bind(wxEVT_BUTTON, &AddServerDlg::OnAdvancedSearch, this);
    // Bound on the dialog by id, so it receives both a real click and the click PressAdd queues.
    // OnAdd does not skip the event, which keeps the default OK handling of wxDialog from closing
    // the window when a server is refused.
    Bind(wxEVT_BUTTON, &AddServerDlg::OnAdd, this, wxID_OK);
}

void AddServerDlg::ConnectDiscovery()
{
    // Used by the constructor and again after the nested search. The connection is kept so that it
    // can be cut before the captured this becomes invalid.
    m_discoveryConnection =
        m_pDiscovery->ServerFoundSignal.connect([this](const DiscoveryData& data) { OnServerFound(data); });
}

void AddServerDlg::OnServerFound(const DiscoveryData& data)
{
    // Every report is a row of its own, repeats included.
    wxVector<wxVariant> row;
    // The values follow the order of the columns made in CreateLayout. The name is put through
    // DisplayName for showing, while the address stays as reported because it is what gets
    // validated later.
    row.push_back(wxVariant(DisplayName(data.name)));
    row.push_back(wxVariant(data.ip));
    row.push_back(wxVariant(data.model));
    row.push_back(wxVariant(static_cast<long>(data.serverType)));
    m_pServerList->AppendItem(row);
}

void AddServerDlg::OnAddressText(wxCommandEvent& event)
{
    m_addressToAdd = m_pAddressEntry->GetValue();
    m_addressToAdd.Trim(true).Trim(false);
    UpdateAddButton(m_addressToAdd);
    event.Skip();
}

void AddServerDlg::OnAddressFocus(wxFocusEvent& event)
{
    // Going back to the entry makes its text the address again, so the list must not keep a row
    // that looks chosen. If the entry is empty, Add is disabled even though a row had enabled it.
    m_pServerList->UnselectAll();
    m_addressToAdd = m_pAddressEntry->GetValue();
    m_addressToAdd.Trim(true).Trim(false);
    UpdateAddButton(m_addressToAdd);
    // Focus events have to be skipped, or the native control may not do its own focus handling.
    event.Skip();
}

void AddServerDlg::OnAddressEnter(wxCommandEvent& /*event*/)
{
    PressAdd();
}

void AddServerDlg::OnListSelection(wxDataViewEvent& event)
{
    const int row = m_pServerList->GetSelectedRow();
    // With no row selected, as after UnselectAll, the address and the button are left alone, so
    // clearing the list does not wipe what the entry supplied. A selected row replaces the address
    // but leaves the entry's text as it is; focusing the entry brings that text back into use.
    if (row != wxNOT_FOUND)
    {
        m_addressToAdd = m_pServerList->GetTextValue(row, 1);
        m_pAddButton->Enable();
    }
    event.Skip();
}

void AddServerDlg::OnListActivated(wxDataViewEvent& /*event*/)
{
    PressAdd();
}

void AddServerDlg::OnToggleList(wxCommandEvent& event)
{
    // Pressed means collapsed.
    if (m_pListToggle->GetValue())
    {
        m_pListToggle->SetBitmapPressed(ResourceService::Get()->GetBitmapResource(kChevronRight));
        m_pServerList->Hide();
    }
    else
    {
        m_pListToggle->SetBitmapPressed(ResourceService::Get()->GetBitmapResource(kChevronDown));
        m_pServerList->Show();
    }
    // A hidden window takes no room in a sizer, so working out the minimum size again makes the
    // dialog shrink or grow with the list.
    GetSizer()->SetSizeHints(this);
    event.Skip();
}

void AddServerDlg::OnAdvancedSearch(wxCommandEvent& /*event*/)
{
    ClearBanner();
    // The nested dialog uses the same controller. The running broadcast is stopped and this
    // dialog's slot cut first, so that servers found by the search do not turn up as rows here as
    // well.
    m_pDiscovery->StopDiscovery();
    m_discoveryConnection.disconnect();
    {
        AdvanceSearchDialog search(this, _("Advanced Search"), m_pDiscovery);
        if (search.ShowModal() == wxID_OK)
        {
            m_addressToAdd = search.GetSelectedServer().ip;
            // The result also goes into the entry, because OnAddressFocus rereads the address from
            // there when the entry gains the focus below.
            m_pAddressEntry->SetValue(m_addressToAdd);
            // SetValue sends a text event, so OnAddressText has just overwritten the address with
            // the trimmed entry text; this puts back the search result exactly.
            m_addressToAdd = search.GetSelectedServer().ip;
            m_pAddButton->Enable();
            ClearBanner();
        }
    }
    // Ends whatever the search left running, whether it was confirmed or cancelled. The old rows
    // are removed before the new broadcast because repeated reports are not merged, and servers
    // that answer again would be listed twice.
    m_pDiscovery->StopDiscovery();
    ConnectDiscovery();
    m_pServerList->UnselectAll();
    m_pServerList->DeleteAllItems();
    m_pAddressEntry->SetFocus();
    m_pDiscovery->StartBroadcast();
}

void AddServerDlg::OnAdd(wxCommandEvent& /*event*/)
{
    FavServerData server;
    int result;
    {
        m_pBusyCursor = std::make_unique<wxBusyCursor>();
        // Disables the program's other top-level windows during the probe, so the user cannot
        // start a second one.
        m_pWindowDisabler = std::make_unique<wxWindowDisabler>(true);
        wxBusyCursor flowCursor;
        wxBusyInfo wait(_("Please wait..."), this);
        // A copy: the handlers above may change the address while the probe runs.
        const wxString address = m_addressToAdd;
        result = m_pValidation->ValidateServer(address, server);
        // Released by hand so that the windows are enabled again before the busy note closes at
        // the end of the block, and before the banner or the keyboard focus is touched.
        m_pWindowDisabler.reset();
        m_pBusyCursor.reset();
    }

    switch (result)
    {
    case AddServerDlgController::CanAdd:
    {
        ClearBanner();
        ServersDataStore store;
        // A new server is announced only when the store accepted it, but the refresh goes out
        // either way. The events pointer may be null, in which case the server is still stored.
        if (store.AddServer(server) && m_pEvents)
            m_pEvents->OnNewServerAdded(server);
        if (m_pEvents)
            m_pEvents->OnRefresh(server.ip);
        SetReturnCode(wxID_OK);
        EndDialog(wxID_OK);
        break;
    }
    case AddServerDlgController::AlreadyAdded:
        ShowError(WithAddress(_("%s is already added."), m_addressToAdd));
        break;
    case AddServerDlgController::NotSupported:
        ShowError(WithAddress(_("%s is not supported."), m_addressToAdd));
        break;
    // Any result other than the three above counts as an invalid address.
    default:
        ShowError(_("Invalid server name or IP address."));
        break;
    }
    if (result != AddServerDlgController::CanAdd)
        ReturnKeyboardToAddress();
}

void AddServerDlg::ReturnKeyboardToAddress()
{
    // The busy note took the keyboard while the dialog was disabled; wx
    // still counts the address as focused, so only the toolkit is told to
    // give it back, where the user corrects what was refused.
    gtk_widget_grab_focus(GTK_WIDGET(m_pAddressEntry->GetHandle()));
}

void AddServerDlg::UpdateAddButton(const wxString& text)
{
    // Only emptiness is tested here; whether the text names a usable server is decided in OnAdd.
    // The banner is cleared too, so an earlier refusal disappears once the address is edited.
    m_pAddButton->Enable(!text.empty());
    ClearBanner();
}

void AddServerDlg::PressAdd()
{
    // Enter or a double click must do no more than the button itself could.
    if (!m_pAddButton->IsEnabled())
        return;
    // The click is queued, not handled on the spot, so the key or list event finishes before OnAdd
    // starts its wait and possibly closes the dialog. As a command event it travels up from the
    // button to the dialog's handler for wxID_OK.
    wxCommandEvent click(wxEVT_BUTTON, m_pAddButton->GetId());
    click.SetEventObject(m_pAddButton);
    m_pAddButton->GetEventHandler()->AddPendingEvent(click);
}

void AddServerDlg::ClearBanner()
{
    // The stored message and the banner change together, here and in ShowError, so that the two
    // stay in step.
    m_bannerMessage.clear();
    m_pBanner->SetType(BannerWindow::Blank);
}

void AddServerDlg::ShowError(const wxString& message)
{
    m_bannerMessage = message;
    m_pBanner->SetType(BannerWindow::Error);
    m_pBanner->SetText(wxEmptyString, message);
}

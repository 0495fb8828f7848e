/*
 * Runs one timed search at a time and keeps what it finds in a map keyed by IP address, from which
 * the visible list is only a filtered view. Go validates the two fields, clears the old results
 * and starts the controller; each server then arrives through a signal, enters the map and, if the
 * keyword allows, the list. Picking a row stores its address as the key, and Choose uses that key
 * to fetch the full record and end the dialog. The two address fields serve both modes, so the
 * members hold the range and the subnet texts while the fields show one pair. The destructor saves
 * the addresses, so they persist however the dialog was closed.
 */
#include "kvnui/advancesearchdialog.h"

#include "kvnui/discoverycontroller.h"
#include "kvnui/discoverylistmodel.h"
#include "kvnui/discoverypreferences.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/iptextctrl.h"

#include "dirlink/ui/entryfit.h"
#include "dirlink/ui/theme.h"
#include "kvnservices/displayname.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/resourceservice.h"

#include <wx/animate.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gbsizer.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <utility>
#include <string>

namespace
{

// Initial text of both fields and of all four stored addresses, until LoadPreferences replaces it.
const wxString kEmptyAddress = wxS(" . . . ");
// Ten seconds, the time Go and the mode choice stay disabled after a search starts.
constexpr int kSearchMilliseconds = 10000;

// The values are positions in the mode choice, so they must follow the order in which CreateLayout
// adds its entries.
enum Mode
{
    RangeMode = 0,
    SubnetMode = 1,
};

// Positions of the list's columns. CreateLayout appends the columns and ResultRow fills the cells
// in this same order; a change to one needs the other two.
enum ResultColumn
{
    NameColumn = 0,
    AddressColumn = 1,
    ModelColumn = 2,
};

std::uint32_t AddressValue(const wxString& text)
{
    unsigned char bytes[4];
    DiscoveryController::ParseIPv4Bytes(text, bytes);
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) |
           (std::uint32_t(bytes[2]) << 8) | std::uint32_t(bytes[3]);
}

// Builds the same kind of number from split parts, shifting the earlier ones up by eight bits each
// time: 192, 168, 1, 10 gives 0xC0A8010A. An empty list gives 0.
std::uint32_t PartsValue(const std::vector<int>& parts)
{
    std::uint32_t value = 0;
    for (int part : parts)
        value = (value << 8) | (std::uint32_t(part) & 0xFF);
    return value;
}

void ShowError(wxWindow* parent, const wxString& text, const wxString& caption)
{
    wxMessageBox(text, caption, wxOK | wxICON_ERROR, parent);
}

// Copies the UTF-8 bytes into a string of its own, because the converted buffer may last only as
// long as the expression.
std::string Narrow(const wxString& text)
{
    return std::string(text.utf8_str());
}

} // namespace

// The order matters: the size handler is bound before the controls exist, which is why OnSize
// tests its pointers, and the preferences are loaded only once there are fields to show them.
AdvanceSearchDialog::AdvanceSearchDialog(wxWindow* parent, const wxString& title,
                                         std::shared_ptr<DiscoveryController> controller)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      m_pController(std::move(controller)), m_rangeFrom(kEmptyAddress), m_rangeTo(kEmptyAddress),
      m_subnetAddress(kEmptyAddress), m_subnetMask(kEmptyAddress)
{
    UseThemeGround(this);
    Bind(wxEVT_SIZE, &AdvanceSearchDialog::OnSize, this);
    m_pTimer = std::make_unique<wxTimer>(this);
    Bind(wxEVT_TIMER, &AdvanceSearchDialog::OnTimer, this, m_pTimer->GetId());

    CreateLayout();
    m_connection =
        m_pController->ServerFoundSignal.connect([this](const DiscoveryData& data) { OnServerFound(data); });

    // The dialog is fitted while the labels still hold the subnet texts, so its size has room for
    // them when the user changes mode. The range labels, which match the initial mode, are set
    // afterwards.
    GetSizer()->Fit(this);
    Layout();
    CentreOnParent(wxBOTH);

    LoadPreferences();
    m_pFirstLabel->SetLabel(_("From_IP:"));
    m_pSecondLabel->SetLabel(_("To_IP:"));
}

// Tears down in dependency order. The timer's id is needed to unbind it, and saving needs both the
// child controls and the controller's address check, so these steps come before the controller is
// released.
AdvanceSearchDialog::~AdvanceSearchDialog()
{
    Unbind(wxEVT_TIMER, &AdvanceSearchDialog::OnTimer, this, m_pTimer->GetId());
    m_pTimer.reset();
    SavePreferences();
    // The handler captures this dialog and the controller is shared, so it may live on.
    // Disconnecting before the stop means that no late server reaches a dialog being destroyed.
    m_connection.disconnect();
    if (m_pController->IsRunning())
        m_pController->StopDiscovery();
    m_pController.reset();
    m_results.clear();
}

void AdvanceSearchDialog::CreateLayout()
{
    auto* grid = new wxGridBagSizer(5, 10);
    grid->Add(new wxStaticText(this, wxID_ANY, _("Search:")), wxGBPosition(0, 0));
    wxArrayString modes;
    modes.Add(_("IP Range"));
    modes.Add(_("Subnet"));
    m_pModeChoice = new wxChoice(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, modes);
    m_pModeChoice->SetSelection(RangeMode);
    grid->Add(m_pModeChoice, wxGBPosition(1, 0), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);

    // The fields are as wide as the widest address text plus 40 pixels; -1 leaves the height to
    // the control.
    const wxSize fieldSize(GetTextExtent(WidestAddressText()).x + 40, -1);
    m_pFirstLabel = new wxStaticText(this, wxID_ANY, _("Subnet Address:"));
    grid->Add(m_pFirstLabel, wxGBPosition(0, 1));
    m_pFirstField = new IPTextCtrl(this, m_rangeFrom, wxDefaultPosition, fieldSize);
    grid->Add(m_pFirstField, wxGBPosition(1, 1), wxDefaultSpan, wxALIGN_CENTER_VERTICAL);
    m_pSecondLabel = new wxStaticText(this, wxID_ANY, _("Subnet Mask:"));
    grid->Add(m_pSecondLabel, wxGBPosition(0, 2), wxDefaultSpan, wxLEFT, 3);
    m_pSecondField = new IPTextCtrl(this, m_rangeTo, wxDefaultPosition, fieldSize);
    grid->Add(m_pSecondField, wxGBPosition(1, 2), wxDefaultSpan, wxALIGN_CENTER_VERTICAL | wxLEFT, 3);
    m_pGoButton = new wxButton(this, wxID_ANY, _("Go"));
    grid->Add(m_pGoButton, wxGBPosition(1, 3), wxDefaultSpan, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
    // The two fields and the Go button's column share extra width, while the mode column keeps its
    // own.
    for (int column = 1; column <= 3; ++column)
        grid->AddGrowableCol(column);

    auto* resultsRow = new wxBoxSizer(wxHORIZONTAL);
    resultsRow->Add(new wxStaticText(this, wxID_ANY, _("Search Results:")), wxSizerFlags().CentreVertical());
    resultsRow->AddSpacer(15);
    m_pAnimation =
        new wxAnimationCtrl(this, wxID_ANY, wxNullAnimation, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    // An animation of the control's own kind (GTK plays only its native one),
    // and the control sized to it.
    wxAnimation animation = m_pAnimation->CreateAnimation();
    wxMemoryInputStream* stream = ResourceService::Get()->GetResourceAsStream(wxS("loader_16x16.gif"));
    // If the resource is absent or does not load, the control simply stays without an animation.
    if (stream && animation.Load(*stream, wxANIMATION_TYPE_ANY))
    {
        m_pAnimation->SetAnimation(animation);
        m_pAnimation->SetInitialSize(wxDefaultSize);
    }
    m_pAnimation->Hide();
    // Its space stays reserved while hidden, so the row does not shift when a search starts or
    // ends.
    resultsRow->Add(m_pAnimation, wxSizerFlags().CentreVertical().ReserveSpaceEvenIfHidden());

    auto* keywordRow = new wxBoxSizer(wxHORIZONTAL);
    keywordRow->Add(new wxStaticText(this, wxID_ANY, _("Filter by keyword:")),
                    wxSizerFlags().CentreVertical());
    keywordRow->AddSpacer(5);
    // Without wxTE_PROCESS_ENTER the field would send no Enter event, and the key could go to the
    // dialog's default button instead.
    m_pKeywordField =
        new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
    keywordRow->Add(m_pKeywordField, wxSizerFlags(1));

    m_pResultList = new DVWDataViewListCtrl(this, wxID_ANY, wxDefaultPosition, wxSize(-1, 160));
    // This pointer gives up its reference when the method returns; the list's own reference keeps
    // the model alive. RebuildList later casts the list's model back to this type.
    wxObjectDataPtr<DiscoveryListModel> model(new DiscoveryListModel);
    m_pResultList->AssociateModel(model.get());
    m_pResultList->AppendTextColumn(_("Server"), wxDATAVIEW_CELL_INERT, 180, wxALIGN_LEFT,
                                    wxDATAVIEW_COL_SORTABLE);
    m_pResultList->AppendTextColumn(_("IP Address"), wxDATAVIEW_CELL_INERT, 120, wxALIGN_LEFT,
                                    wxDATAVIEW_COL_SORTABLE);
    m_pResultList->AppendTextColumn(_("Model"), wxDATAVIEW_CELL_INERT, 150, wxALIGN_LEFT,
                                    wxDATAVIEW_COL_SORTABLE);
    // The address column is fitted to the widest address as a sample, since there are no rows to
    // measure yet.
    const wxString widestAddress = WidestAddressText();
    m_pResultList->FitColumn(NameColumn);
    m_pResultList->FitColumn(AddressColumn, wxArrayString(1, &widestAddress));
    m_pResultList->FitColumn(ModelColumn);

    auto* buttons = new wxStdDialogButtonSizer;
    buttons->AddButton(new wxButton(this, wxID_CANCEL, _("Cancel")));
    m_pOKButton = new wxButton(this, wxID_OK, _("OK"));
    // Stays disabled until a row is selected; ClearList disables it again.
    m_pOKButton->Disable();
    buttons->AddButton(m_pOKButton);
    buttons->Realize();

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(grid, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxTOP, 20));
    main->AddSpacer(15);
    main->Add(resultsRow, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 20));
    main->AddSpacer(15);
    main->Add(keywordRow, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 20));
    main->AddSpacer(5);
    main->Add(m_pResultList, wxSizerFlags().Expand().Border(wxALL, 20));
    main->AddSpacer(15);
    main->Add(buttons, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 20));
    main->AddSpacer(15);
    FitEntriesToFont(this);
    SetSizer(main);

    m_pModeChoice->Bind(wxEVT_CHOICE, &AdvanceSearchDialog::OnModeChanged, this);
    m_pGoButton->Bind(wxEVT_BUTTON, &AdvanceSearchDialog::OnGo, this);
    m_pKeywordField->Bind(wxEVT_TEXT, &AdvanceSearchDialog::OnKeyword, this);
    m_pKeywordField->Bind(wxEVT_TEXT_ENTER, &AdvanceSearchDialog::OnKeyword, this);
    m_pResultList->Bind(wxEVT_DATAVIEW_SELECTION_CHANGED, &AdvanceSearchDialog::OnListSelection, this);
    m_pResultList->Bind(wxEVT_DATAVIEW_ITEM_ACTIVATED, &AdvanceSearchDialog::OnListActivated, this);
    m_pOKButton->Bind(wxEVT_BUTTON, &AdvanceSearchDialog::OnOK, this);
}

// Also records the texts as loaded, the baseline against which SavePreferences detects a change.
// Only the range goes into the fields, because the dialog opens in range mode.
void AdvanceSearchDialog::LoadPreferences()
{
    DiscoveryPreferences preferences;
    m_rangeFrom = wxString::FromUTF8(preferences.rangeFrom.c_str());
    m_rangeTo = wxString::FromUTF8(preferences.rangeTo.c_str());
    m_subnetAddress = wxString::FromUTF8(preferences.subnetAddress.c_str());
    m_subnetMask = wxString::FromUTF8(preferences.subnetMask.c_str());
    m_loaded = {m_rangeFrom, m_rangeTo, m_subnetAddress, m_subnetMask};
    m_pFirstField->SetValue(m_rangeFrom);
    m_pSecondField->SetValue(m_rangeTo);
}

// First takes the visible pair from the fields into the members of the current mode; the other
// pair keeps its last stored values. The preferences are then read afresh and only the changed
// texts are laid over them.
void AdvanceSearchDialog::SavePreferences()
{
    if (m_pModeChoice->GetSelection() == SubnetMode)
    {
        m_subnetAddress = m_pFirstField->GetAddress();
        m_subnetMask = m_pSecondField->GetAddress();
    }
    else
    {
        m_rangeFrom = m_pFirstField->GetAddress();
        m_rangeTo = m_pSecondField->GetAddress();
    }
    // Only what the user changed is written: a text left as it was loaded
    // never replaces what another program saved meanwhile, and a text that is
    // not an address never replaces what the file holds.
    DiscoveryPreferences preferences;
    // The order must match that of m_loaded, because the loop compares the two by index.
    const std::array<std::pair<const wxString*, std::string*>, 4> texts{{
        {&m_rangeFrom, &preferences.rangeFrom},
        {&m_rangeTo, &preferences.rangeTo},
        {&m_subnetAddress, &preferences.subnetAddress},
        {&m_subnetMask, &preferences.subnetMask},
    }};
    for (size_t k = 0; k < texts.size(); ++k)
        if (*texts[k].first != m_loaded[k] && m_pController->IsValidIPv4(*texts[k].first))
            *texts[k].second = Narrow(*texts[k].first);
    std::string error;
    if (!preferences.Save(error))
        KVN_LOG_ERROR << "The advanced search's addresses were not saved: " << wxString::FromUTF8(error);
}

// Relabels the shared fields and fills them with the stored pair of the new mode.
void AdvanceSearchDialog::OnModeChanged(wxCommandEvent& /*event*/)
{
    if (m_pModeChoice->GetSelection() == SubnetMode)
    {
        m_pFirstLabel->SetLabel(_("Subnet Address:"));
        m_pSecondLabel->SetLabel(_("Subnet Mask:"));
        m_pFirstField->SetValue(m_subnetAddress);
        m_pSecondField->SetValue(m_subnetMask);
    }
    else
    {
        m_pFirstLabel->SetLabel(_("From_IP:"));
        m_pSecondLabel->SetLabel(_("To_IP:"));
        m_pFirstField->SetValue(m_rangeFrom);
        m_pSecondField->SetValue(m_rangeTo);
    }
}

// Everything that can refuse the search comes first, so an invalid address or a declined warning
// leaves the current results, the stored addresses and any running search as they were.
void AdvanceSearchDialog::OnGo(wxCommandEvent& /*event*/)
{
    const wxString first = m_pFirstField->GetAddress();
    const wxString second = m_pSecondField->GetAddress();
    if (!m_pController->IsValidIPv4(first) || !m_pController->IsValidIPv4(second))
    {
        ShowError(this, _("The IP Address(es) are invalid."), _("Invalid IP Address(es)"));
        return;
    }

    wxString searchFrom, searchTo;
    switch (m_pModeChoice->GetSelection())
    {
    case RangeMode:
        if (!CheckRange(first, second))
            return;
        m_rangeFrom = first;
        m_rangeTo = second;
        searchFrom = first;
        searchTo = second;
        break;
    case SubnetMode:
        if (!CheckSubnet(first, second))
            return;
        m_subnetAddress = first;
        m_subnetMask = second;
        searchFrom = DiscoveryController::NetworkAddress(first, second);
        searchTo = DiscoveryController::BroadcastAddress(first, second);
        break;
    default:
        return;
    }

    // Both stay disabled until OnTimer, so neither a second search nor a mode change can come in
    // between.
    m_pGoButton->Disable();
    m_pModeChoice->Disable();
    m_pTimer->StartOnce(kSearchMilliseconds);
    ClearList();
    // The map is emptied along with the list; otherwise the next keyword change would bring the
    // previous search's servers back.
    m_results.clear();
    if (m_pController->IsRunning())
        m_pController->StopDiscovery();
    m_pController->StartRange(Narrow(searchFrom), Narrow(searchTo));
    m_pAnimation->Play();
    m_pAnimation->Show();
    Refresh();
}

// Ends the busy display that OnGo began. The signal stays connected until the destructor, so a
// server reported after this is still listed.
void AdvanceSearchDialog::OnTimer(wxTimerEvent& /*event*/)
{
    m_pGoButton->Enable();
    m_pModeChoice->Enable();
    m_pAnimation->Stop();
    m_pAnimation->Hide();
    Refresh();
}

// Runs for each edit and for Enter. It filters the results already collected and starts no new
// search.
void AdvanceSearchDialog::OnKeyword(wxCommandEvent& event)
{
    RebuildList();
    event.Skip();
}

void AdvanceSearchDialog::OnListSelection(wxDataViewEvent& event)
{
    const int row = m_pResultList->GetSelectedRow();
    if (row != wxNOT_FOUND)
    {
        // The address is remembered rather than the row number, since sorting and filtering move
        // rows while the address remains the key into m_results.
        m_selectedKey = m_pResultList->GetTextValue(row, AddressColumn);
        m_pOKButton->Enable();
    }
    else
        m_pOKButton->Disable();
    event.Skip();
}

// Reads the selected row again, so that activation does not depend on a selection event having
// come first.
void AdvanceSearchDialog::OnListActivated(wxDataViewEvent& /*event*/)
{
    const int row = m_pResultList->GetSelectedRow();
    if (row != wxNOT_FOUND)
        m_selectedKey = m_pResultList->GetTextValue(row, AddressColumn);
    Choose();
}

// The event is not skipped, which keeps wxDialog's own OK handling from closing the dialog
// regardless.
void AdvanceSearchDialog::OnOK(wxCommandEvent& /*event*/)
{
    // Ends the dialog only with a server to hand back.
    Choose();
}

// Shared end of the OK button and of row activation. If the key is not among the results, the
// dialog stays open. The record is copied because the caller reads it after the dialog has ended.
void AdvanceSearchDialog::Choose()
{
    const auto found = m_results.find(m_selectedKey);
    if (found == m_results.end())
        return;
    m_selectedServer = found->second;
    SetReturnCode(wxID_OK);
    EndDialog(wxID_OK);
}

// Gives the model column the width the other two leave, but never less than its fitted width. The
// guards cover size events that come before the list, its three columns or the buttons exist.
void AdvanceSearchDialog::OnSize(wxSizeEvent& event)
{
    if (m_pResultList && m_pResultList->GetColumnCount() > ModelColumn)
    {
        const int width =
            ModelColumnWidth(m_pResultList->GetSize().x, m_pResultList->GetColumn(NameColumn)->GetWidth(),
                             m_pResultList->GetColumn(AddressColumn)->GetWidth(),
                             wxSystemSettings::GetMetric(wxSYS_VSCROLL_ARROW_X, this));
        m_pResultList->GetColumn(ModelColumn)
            ->SetWidth(std::max(width, m_pResultList->FittedColumnWidth(ModelColumn)));
    }
    if (m_pGoButton && m_pModeChoice)
        m_pGoButton->SetMaxSize(wxSize(-1, m_pModeChoice->GetSize().y + 2));
    // Skipping lets the default handling lay out the sizer; without it the controls would not
    // follow the new size.
    event.Skip();
}

// A record is stored even when the keyword hides it, so that RebuildList can show it once the
// keyword changes.
void AdvanceSearchDialog::OnServerFound(const DiscoveryData& data)
{
    m_results[data.ip] = data;
    if (PassesFilter(data, Keyword()))
        AppendRow(data);
}

bool AdvanceSearchDialog::CheckRange(const wxString& from, const wxString& to)
{
    const std::uint32_t first = PartsValue(DiscoveryController::SplitIPv4(from));
    const std::uint32_t last = PartsValue(DiscoveryController::SplitIPv4(to));
    if (first == 0 && last == 0xFFFFFFFFu)
    {
        ShowError(this, _("Searching the full range of IP address is not advisable."), _("Invalid Range"));
        return false;
    }
    if (!(first < last))
    {
        ShowError(this, _("The \"From\" address must precede the \"To\" address."), _("Invalid Range"));
        return false;
    }
    return CheckSearchSize(from, to);
}

// The mask is checked first because the network and broadcast addresses that give the size are
// derived from it.
bool AdvanceSearchDialog::CheckSubnet(const wxString& address, const wxString& mask)
{
    if (!IsValidSubnetMask(mask))
    {
        ShowError(this, _("The Subnet Mask is invalid."), _("Invalid Subnet Mask"));
        return false;
    }
    return CheckSearchSize(DiscoveryController::NetworkAddress(address, mask),
                           DiscoveryController::BroadcastAddress(address, mask));
}

bool AdvanceSearchDialog::CheckSearchSize(const wxString& first, const wxString& last)
{
    const std::uint64_t size = SearchSize(first, last);
    if (size <= kQuietSearchSize)
        return true;
    return wxMessageBox(HeavyTrafficMessage(size), _("IP Range Warning"), wxYES_NO | wxICON_WARNING, this) ==
           wxYES;
}

std::uint64_t AdvanceSearchDialog::SearchSize(const wxString& first, const wxString& last)
{
    const std::uint64_t from = AddressValue(first);
    const std::uint64_t to = AddressValue(last);
    return to - from + 1;
}

wxString AdvanceSearchDialog::HeavyTrafficMessage(std::uint64_t size)
{
    wxString message = _("This search may result in heavy network traffic (%d addresses).\nThis may impact "
                         "the performance of your network.\n\nDo you wish to continue?");
    // The count in full, never through a 32-bit conversion.
    message.Replace(wxS("%d"), wxString::FromAscii(std::to_string(size).c_str()), false);
    return message;
}

// A list of 500 with columns of 180 and 120 and a metric of 17 leaves 500 - 180 - 120 - 17 - 10 =
// 173. With a metric of -1 the result is 190, as the metric then counts as 0.
int AdvanceSearchDialog::ModelColumnWidth(int listWidth, int serverWidth, int addressWidth, int arrowMetric)
{
    // The metric is -1 where the platform has none (GTK).
    const int width = listWidth - serverWidth - addressWidth - std::max(0, arrowMetric) - 10;
    // Negative widths mean "default" and "automatic" to the list.
    return std::max(width, wxDVC_DEFAULT_MINWIDTH);
}

bool AdvanceSearchDialog::IsValidSubnetMask(const wxString& mask)
{
    static const int kFirstPartValues[] = {0, 128, 192, 224, 240, 248, 252, 254};
    bool seenOther = false;
    for (int part : DiscoveryController::SplitIPv4(mask))
    {
        if (!seenOther)
        {
            if (part == 255)
                continue;
            if (std::find(std::begin(kFirstPartValues), std::end(kFirstPartValues), part) ==
                std::end(kFirstPartValues))
                return false;
            seenOther = true;
        }
        else if (part != 0)
            return false;
    }
    return true;
}

// A match anywhere in the name, model or address is enough, so "lab" finds "LAB-07". Only the
// record is lowered here, so a keyword with capitals would miss; Keyword supplies it in the right
// form.
bool AdvanceSearchDialog::PassesFilter(const DiscoveryData& data, const wxString& keyword)
{
    if (keyword.empty())
        return true;
    return data.name.Lower().Contains(keyword) || data.model.Lower().Contains(keyword) ||
           data.ip.Lower().Contains(keyword);
}

// Trims both ends, so a field with nothing but spaces counts as no filter.
wxString AdvanceSearchDialog::Keyword() const
{
    wxString keyword = m_pKeywordField->GetValue().Lower();
    keyword.Trim(true).Trim(false);
    return keyword;
}

namespace
{

// Only the name is reworked for display. The address cell must stay exactly data.ip, because its
// text is later used as the key into m_results.
wxVector<wxVariant> ResultRow(const DiscoveryData& data)
{
    wxVector<wxVariant> row;
    row.push_back(wxVariant(DisplayName(data.name)));
    row.push_back(wxVariant(data.ip));
    row.push_back(wxVariant(data.model));
    return row;
}

} // namespace

void AdvanceSearchDialog::AppendRow(const DiscoveryData& data)
{
    m_pResultList->AppendItem(ResultRow(data));
}

// Empties only the view and leaves m_results alone, which RebuildList relies on. OK is disabled
// because no row is left to choose.
void AdvanceSearchDialog::ClearList()
{
    // The list keeps a record of its selection; it must not outlive the rows.
    m_pResultList->UnselectAll();
    m_pResultList->DeleteAllItems();
    m_pOKButton->Disable();
}

void AdvanceSearchDialog::RebuildList()
{
    ClearList();
    const wxString keyword = Keyword();
    std::vector<wxVector<wxVariant>> rows;
    for (const auto& entry : m_results)
        if (PassesFilter(entry.second, keyword))
            rows.push_back(ResultRow(entry.second));
    // All at once: the list hears of the rows once rather than once per row.
    static_cast<DiscoveryListModel*>(m_pResultList->GetModel())->AppendItems(rows);
}

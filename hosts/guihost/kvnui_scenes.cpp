// Scenes of the scan user interface library: the state panels, the list
// control and the address entry.

#include "hosts/guihost/scenes.h"
#include "kvnui/bannerwindow.h"
#include "kvnui/bottomalertpanel.h"
#include "kvnui/discoverylistmodel.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/functionnotavailablepanel.h"
#include "kvnui/iptextctrl.h"
#include "kvnui/loadingpanel.h"

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace
{

// The title doubles as the window name, by which ShowScene finds the frame again; a scene must
// pass the same text to both.
wxFrame* SceneFrame(const wxString& title, const wxSize& size)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, size);
    frame->SetName(title);
    return frame;
}

wxWindow* ShowScene(wxFrame* frame, const wxString& name)
{
    // The size given is the least: the frame grows to what its content
    // needs at the desktop's font.
    wxSize least = frame->GetSizer() ? frame->GetSizer()->GetMinSize() : wxSize();
    // The scenes here put their sizer on a panel or add a bare control, so the frame itself may
    // have no sizer and the children are asked as well. Top-level children are windows of their
    // own and take no room in the frame.
    for (wxWindow* child : frame->GetChildren())
        if (!child->IsTopLevel())
            least.IncTo(child->GetEffectiveMinSize());
    // IncTo raises width and height separately: a client area of 460 by 170 with content needing
    // 400 by 210 becomes 460 by 210. It never shrinks the frame.
    wxSize client = frame->GetClientSize();
    client.IncTo(least);
    frame->SetClientSize(client);
    frame->Show();
    // Waits the full 300 ms, as the condition is never true, so that the frame is laid out and
    // painted before it is captured.
    WaitUntil([] { return false; }, 300);
    return FindTopLevel(name);
}

} // namespace

KVN_GUIHOST_SCENE(kvnui_banners, "Banner strip blank, with success and with an error")
{
    wxFrame* frame = SceneFrame("kvnui_banners", wxSize(460, 200));
    auto* panel = new wxPanel(frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    const struct
    {
        int type;
        const char* message;
    } banners[] = {
        {BannerWindow::Blank, ""},
        {BannerWindow::Success, "Server added."},
        {BannerWindow::Error, "The server could not be reached."},
    };
    for (const auto& b : banners)
    {
        auto* banner = new BannerWindow(panel, wxTOP);
        banner->SetType(b.type);
        // The blank banner keeps its text untouched, so it shows the state before any message was
        // set.
        if (b.type != BannerWindow::Blank)
            banner->SetText(wxString(), b.message);
        sizer->Add(banner, wxSizerFlags().Expand().Border(wxBOTTOM, 6));
    }
    panel->SetSizer(sizer);
    return ShowScene(frame, "kvnui_banners");
}

KVN_GUIHOST_SCENE(kvnui_state_panels, "Loading panel, notice panel and alert strip")
{
    wxFrame* frame = SceneFrame("kvnui_state_panels", wxSize(460, 320));
    auto* panel = new wxPanel(frame);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // Created in two steps: the default constructor makes no window, so Create must come before
    // the detail text is used or the panel goes into the sizer.
    auto* loading = new LoadingPanel;
    loading->Create(panel);
    loading->GetDetailText()->SetLabel("Copier 3rd floor");
    // Loading panel and notice both have proportion 1 and share the spare height; the alert strip
    // has 0 and keeps its own height.
    sizer->Add(loading, wxSizerFlags(1).Expand());
    auto* notice = new FunctionNotAvailablePanel(panel);
    notice->GetMessageText()->SetLabel("Scanning is not available on this server.");
    sizer->Add(notice, wxSizerFlags(1).Expand());
    auto* alert = new BottomAlertPanel(panel);
    // SetLabelText escapes the ampersand so that it is shown; SetLabel would read it as a mnemonic
    // mark.
    alert->GetAlertText()->SetLabelText("Toner low & paper tray 2 empty");
    sizer->Add(alert, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 24));
    panel->SetSizer(sizer);
    return ShowScene(frame, "kvnui_state_panels");
}

KVN_GUIHOST_SCENE(kvnui_server_list, "List control with found servers, sorted by address, one selected")
{
    wxFrame* frame = SceneFrame("kvnui_server_list", wxSize(520, 300));
    auto* list = new DVWDataViewListCtrl(frame);
    auto* model = new DiscoveryListModel;
    list->AssociateModel(model);
    // The list holds its own reference after AssociateModel, so this gives up the one from new.
    // Done earlier it would delete the model; the pointer stays valid for Resort below as long as
    // the list keeps the model.
    model->DecRef();
    list->AppendTextColumn("Name", wxDATAVIEW_CELL_INERT, 180, wxALIGN_LEFT, wxDATAVIEW_COL_SORTABLE);
    list->AppendTextColumn("IP Address", wxDATAVIEW_CELL_INERT, 140, wxALIGN_LEFT, wxDATAVIEW_COL_SORTABLE);
    list->AppendTextColumn("Model", wxDATAVIEW_CELL_INERT, 160, wxALIGN_LEFT, wxDATAVIEW_COL_SORTABLE);
    const wxString widestAddress = WidestAddressText();
    list->FitColumn(0);
    // No rows exist yet, so the address column is fitted to a sample text, passed as an array of
    // one string.
    list->FitColumn(1, wxArrayString(1, &widestAddress));
    list->FitColumn(2);
    list->SetFillColumn(0);
    const char* rows[][3] = {
        {"Copier 3rd floor", "127.0.0.10", "TX-4500"}, {"Reception", "127.0.0.9", "TX-2200"},
        {"accounting", "127.0.1.2", "TX-4500"},        {"Archive", "127.0.0.100", "TX-6000"},
        {"Print room", "127.0.0.2", "TX-2200"},
    };
    for (const auto& r : rows)
    {
        // One value for each column, in the order the columns were appended.
        wxVector<wxVariant> row;
        for (const char* cell : r)
            row.push_back(wxVariant(wxString(cell)));
        list->AppendItem(row);
    }
    // Makes the address column the ascending sort key; Resort then applies it to the rows already
    // added, and the selection follows once they are in place.
    list->GetColumn(1)->SetSortOrder(true);
    model->Resort();
    list->SelectRowAndNotify(2);
    return ShowScene(frame, "kvnui_server_list");
}

KVN_GUIHOST_SCENE(kvnui_address_entry, "Address entries: a range, one of them empty")
{
    wxFrame* frame = SceneFrame("kvnui_address_entry", wxSize(460, 120));
    auto* panel = new wxPanel(frame);
    // Two columns with gaps of 8 pixels; items fill the grid row by row, so each label must be
    // added just before its entry.
    auto* grid = new wxFlexGridSizer(2, 8, 8);
    grid->Add(new wxStaticText(panel, wxID_ANY, "From:"), wxSizerFlags().CenterVertical());
    grid->Add(new IPTextCtrl(panel, "127.0.0.20", wxDefaultPosition, wxSize(220, -1)));
    grid->Add(new wxStaticText(panel, wxID_ANY, "To:"), wxSizerFlags().CenterVertical());
    // The empty string gives the unfilled entry of the scene; -1 leaves the height to the control.
    grid->Add(new IPTextCtrl(panel, wxString(), wxDefaultPosition, wxSize(220, -1)));
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(grid, wxSizerFlags().Border(wxALL, 16));
    panel->SetSizer(outer);
    return ShowScene(frame, "kvnui_address_entry");
}

#include "wiauiextension/kvnuidialog.h"

#include "kvnservices/resourceservice.h"
#include "kvnui/kvnui.h"
#include "kvnui/kvnuilaunchcontext.h"

#include <wx/icon.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/sizer.h>

#include <algorithm>

KVNUIDialog::KVNUIDialog(const wxString& title, std::shared_ptr<IPlugin> plugin)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE),
      m_pIPlugin(std::move(plugin))
{
    // Once per process is enough; wx notes every duplicate otherwise.
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG) || !wxImage::FindHandler(wxBITMAP_TYPE_TIFF))
        wxInitAllImageHandlers();
    wxIcon icon;
    icon.CopyFromBitmap(ResourceService::Get()->GetBitmapResource("torvo_scan_app.png"));
    SetIcons(wxIconBundle(icon));

    auto* panel = new KVNUI(this, m_pIPlugin, std::shared_ptr<KVNUILaunchContext>());
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(panel, wxSizerFlags(1).Expand());
    SetSizerAndFit(sizer);
    // The panel is built showing only its message; its pages appear after
    // it connects. The dialog keeps taking the panel's size as it grows, so
    // that the pages are never cut off.
    Bind(wxEVT_IDLE,
         [this, panel](wxIdleEvent& event)
         {
             event.Skip();
             if (!panel->GetSizer())
                 return;
             const wxSize wanted = panel->GetSizer()->CalcMin();
             const wxSize now = GetClientSize();
             if (wanted.x > now.x || wanted.y > now.y)
             {
                 SetClientSize(wxSize(std::max(wanted.x, now.x), std::max(wanted.y, now.y)));
                 Layout();
             }
         });
}

KVNUIDialog::~KVNUIDialog() = default;

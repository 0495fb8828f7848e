#include "wiauiextension/kvnuidialog.h"

#include "kvnservices/resourceservice.h"
#include "kvnui/kvnui.h"
#include "kvnui/kvnuilaunchcontext.h"
#include "kvnui/kvnuiutil.h"

#include <wx/icon.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/sizer.h>

KVNUIDialog::KVNUIDialog(const wxString& title, std::shared_ptr<IPlugin> plugin)
    : wxDialog(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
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
    // that the pages are never cut off; the user may make it larger.
    KVNUIUtil::KeepLargeEnough(this, panel);
}

KVNUIDialog::~KVNUIDialog() = default;

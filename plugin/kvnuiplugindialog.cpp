/*
 * Builds the dialog around the scan panel: the window first, then its icon, then the panel in a
 * sizer that stretches it over the whole client area.
 */
#include "plugin/kvnuiplugindialog.h"

#include "kvnservices/resourceservice.h"
#include "kvnui/kvnui.h"
#include "kvnui/kvnuilaunchcontext.h"
#include "kvnui/kvnuiutil.h"

#include <wx/icon.h>
#include <wx/iconbndl.h>
#include <wx/sizer.h>

namespace kvn
{

KVNUIPluginDialog::KVNUIPluginDialog(std::shared_ptr<IPlugin> plugin,
                                     std::shared_ptr<KVNUILaunchContext> context, const wxString& title,
                                     const wxPoint& pos, const wxSize& size, const wxString& name)
{
    // The base was default-constructed, so no window exists until this succeeds; on failure the
    // object stays without a panel.
    if (!Create(nullptr, wxID_ANY, title, pos, size, wxDEFAULT_DIALOG_STYLE, name))
        return;
    wxIcon icon;
    icon.CopyFromBitmap(ResourceService::Get()->GetBitmapResource(wxS("torvo_scan_app.png")));
    SetIcons(wxIconBundle(icon));
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    // The dialog is the panel's parent and deletes it, so no pointer is kept.
    auto* panel = new KVNUI(this, std::move(plugin), std::move(context));
    sizer->Add(panel, wxSizerFlags(1).Expand());
    SetSizer(sizer);
    // The size given is the least: the panel's pages are never cut off.
    KVNUIUtil::KeepLargeEnough(this, panel);
}

} // namespace kvn

#pragma once

// The modal dialog in which the plug-in shows the scan panel.

#include "plugin/kvnplugin.h"

#include <memory>

#include <wx/dialog.h>

class IPlugin;
class KVNUILaunchContext;

namespace kvn
{

class KVNPLUGIN_API KVNUIPluginDialog : public wxDialog
{
public:
    KVNUIPluginDialog(std::shared_ptr<IPlugin> plugin, std::shared_ptr<KVNUILaunchContext> context,
                      const wxString& title, const wxPoint& pos, const wxSize& size, const wxString& name);
};

} // namespace kvn

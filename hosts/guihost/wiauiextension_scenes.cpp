// Scenes of the scanner's user-interface extension: its dialog with the scan
// panel, as an imaging application shows it, against a simulated server.

#include "hosts/guihost/scenes.h"
#include "hosts/guihost/simulatedservers.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvnui/kvnui.h"
#include "wiauiextension/kvnplugin.h"
#include "wiauiextension/kvnwia2plugin.h"

#include <wx/dialog.h>

namespace
{

const char* const kScenario = R"({"servers": [
  {"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500",
   "mailboxes": [{"id": "Sales", "password": "1234"}],
   "jobs": [{"id": 101, "mailbox": "Sales", "name": "Quarterly report", "pages": 3, "finishTime": 1765800000},
            {"id": 102, "mailbox": "Sales", "name": "Invoice 2231", "pages": 1, "finishTime": 1765890000}]}
]})";

KVNUI* PanelOf(wxWindow* dialog)
{
    for (wxWindow* child : dialog->GetChildren())
    {
        if (auto* panel = dynamic_cast<KVNUI*>(child))
            return panel;
    }
    return nullptr;
}

// The extension's dialog, shown without a modal loop so that the scene can
// capture it; the host interface object has no extension behind it.
wxWindow* OpenDialog(bool scanPage)
{
    StartSimulatedServers(kScenario);
    KVNConfig::KVNConfigServerEntry entry;
    entry.ip = "127.0.0.2";
    entry.name = "Front Office";
    entry.model = "Torvo 4500";
    KVNDataSource::Get().GetConfig()->AddToRecentServer(entry);
    KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin("127.0.0.2", "Sales", "1234");
    auto host = std::make_shared<KVNPlugin>(nullptr);
    wxDialog* dialog = KVNWIA2Plugin().GetUI(host);
    // The host object and its server live as long as the dialog, and go
    // with it before the toolkit and the libraries' statics.
    dialog->Bind(wxEVT_DESTROY, [host](wxWindowDestroyEvent& event) { event.Skip(); });
    dialog->Show();
    KVNUI* panel = PanelOf(dialog);
    WaitUntil([&] { return panel && panel->GetUIState() == KVNUI::Ready; }, 20000);
    if (panel && scanPage)
        panel->TogglePanel(true);
    WaitUntil([] { return false; }, 500);
    return dialog;
}

} // namespace

KVN_GUIHOST_SCENE(wiaui_dialog_mailbox, "Imaging application's device dialog with a mailbox's jobs")
{
    return OpenDialog(false);
}

KVN_GUIHOST_SCENE(wiaui_dialog_scan, "Imaging application's device dialog on its scan page")
{
    return OpenDialog(true);
}

// Scenes of the scanner's user-interface extension: its dialog with the scan
// panel, as an imaging application shows it, against a simulated server.

#include "hosts/guihost/scenes.h"
#include "hosts/guihost/simulatedservers.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvnui/kvnui.h"
#include "kvnui/scanmailboxselectionpanel.h"
#include "kvnui/togglebutton.h"
#include "wiauiextension/kvnplugin.h"
#include "wiauiextension/kvnwia2plugin.h"
#include "wiauiextension/overridenrenderer.h"

#include <wx/dialog.h>

#include <string>

namespace
{

// A mailbox of 40 jobs, with names longer than the name column's least width and sizes of kilobytes and hundreds
// of megabytes, on a server that sends display texts for its settings.
std::string Scenario()
{
    std::string jobs;
    const char* names[] = {"Quarterly report", "Invoice 2231", "Floor plan", "Receipts", "Signed contract"};
    const long sizes[] = {108442, 400000000, 2400000, 52000, 1048000};
    for (int i = 0; i < 40; ++i)
    {
        if (!jobs.empty())
            jobs += ",";
        jobs += "{\"id\": " + std::to_string(101 + i) + R"(, "mailbox": "Sales", "name": ")" +
                std::string(names[i % 5]) + (i >= 5 ? " " + std::to_string(i) : std::string()) +
                R"(", "pages": )" + std::to_string(1 + (i * 7) % 120) + R"(, "finishTime": )" +
                std::to_string(1765800000 - i * 86400) + R"(, "syntheticSize": )" +
                std::to_string(sizes[i % 5]) + "}";
    }
    return R"({"servers": [{"address": "127.0.0.2", "name": "Front Office", "model": "Torvo 4500", )" KVN_SCENE_SERVER_TEXTS
           R"(, "mailboxes": [{"id": "Sales", "password": "1234"}], "jobs": [)" +
           jobs + "]}]}";
}

KVNUI* PanelOf(wxWindow* dialog)
{
    for (wxWindow* child : dialog->GetChildren())
    {
        if (auto* panel = dynamic_cast<KVNUI*>(child))
            return panel;
    }
    return nullptr;
}

ToggleButton* ScanButtonOf(wxWindow* window)
{
    if (auto* selector = dynamic_cast<ScanMailBoxSelectionPanel*>(window))
        return selector->GetScanButton();
    for (wxWindow* child : window->GetChildren())
    {
        if (ToggleButton* found = ScanButtonOf(child))
            return found;
    }
    return nullptr;
}

// The extension's dialog, shown without a modal loop so that the scene can
// capture it; the host interface object has no extension behind it.
wxWindow* OpenDialog(bool scanPage)
{
    StartSimulatedServers(Scenario());
    KVNConfig::KVNConfigServerEntry entry;
    entry.ip = "127.0.0.2";
    entry.name = "Front Office";
    entry.model = "Torvo 4500";
    KVNDataSource::Get().GetConfig()->AddToRecentServer(entry);
    KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin("127.0.0.2", "Sales", "1234");
    // As the extension's own application object does.
    OverridenRenderer::UseThemeInNativeLists();
    auto host = std::make_shared<KVNPlugin>(nullptr);
    wxDialog* dialog = KVNWIA2Plugin().GetUI(host);
    // The host object and its server live as long as the dialog, and go
    // with it before the toolkit and the libraries' statics.
    dialog->Bind(wxEVT_DESTROY, [host](wxWindowDestroyEvent& event) { event.Skip(); });
    dialog->Show();
    KVNUI* panel = PanelOf(dialog);
    WaitUntil([&] { return panel && panel->GetUIState() == KVNUI::Ready; }, 20000);
    if (panel && scanPage)
    {
        // Pressed as the user presses it.
        if (ToggleButton* scan = ScanButtonOf(panel))
        {
            wxCommandEvent click(wxEVT_BUTTON, scan->GetId());
            click.SetEventObject(scan);
            scan->ProcessWindowEvent(click);
        }
    }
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

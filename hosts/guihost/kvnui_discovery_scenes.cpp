// Scenes of the server discovery dialogs: the add-server dialog and the
// advanced search in their main states.

#include "hosts/guihost/scenes.h"
#include "kvnui/addserverdlg.h"
#include "kvnui/advancesearchdialog.h"
#include "kvnui/discoverycontroller.h"
#include "kvnui/iptextctrl.h"
#include "kvnui/serversmanagementdlgcontroller.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

namespace
{

// Sends the event a real press would, with the button's id and the button as its source, so that
// handlers bound by id or asking for the sender work. The handlers have run by the time this
// returns.
void Click(wxWindow* button)
{
    wxCommandEvent click(wxEVT_BUTTON, button->GetId());
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
}

AddServerDlg* OpenAddServer(SceneContext& context)
{
    // Shown without a modal loop, so the call returns at once and a scene can go on to fill in and
    // press controls.
    auto* dialog = new AddServerDlg(context.host, _("Add Torvo Server"), nullptr,
                                    std::make_shared<ServersManagementDlgController>());
    dialog->Show();
    return dialog;
}

DiscoveryData Found(const char* ip, const char* name, const char* model)
{
    DiscoveryData data;
    data.ip = ip;
    data.name = name;
    data.model = model;
    return data;
}

// The advanced search keeps the controller alive as long as it is open.
AdvanceSearchDialog* OpenAdvancedSearch(SceneContext& context, bool withResults)
{
    auto controller = std::make_shared<DiscoveryController>(context.host->GetEventHandler());
    auto* dialog = new AdvanceSearchDialog(context.host, _("Advanced Search"), controller);
    dialog->Show();
    if (withResults)
    {
        // The index picks among the dialog's address fields: 0 is the start of the range and 1 its
        // end, so these lines depend on the order of the fields in the dialog.
        ChildOf<IPTextCtrl>(dialog, 0)->SetValue("127.0.0.1");
        ChildOf<IPTextCtrl>(dialog, 1)->SetValue("127.0.0.254");
        // The results are fed in through the controller without a search. They arrive out of
        // address order (2, 14, 9, 30), and the third has no model, which shows how the list
        // treats both cases.
        controller->EmitServerFound(Found("127.0.0.2", "Front Office", "Torvo 4500"));
        controller->EmitServerFound(Found("127.0.0.14", "Copier 3rd floor", "Torvo 6000"));
        controller->EmitServerFound(Found("127.0.0.9", "Back Office", ""));
        controller->EmitServerFound(Found("127.0.0.30", "Reception", "Torvo 4500"));
    }
    return dialog;
}

} // namespace

KVN_GUIHOST_SCENE(add_server, "Add-server dialog as it opens")
{
    return OpenAddServer(context);
}

KVN_GUIHOST_SCENE(add_server_error, "Add-server dialog refusing an address that does not answer")
{
    AddServerDlg* dialog = OpenAddServer(context);
    // The address has to be in the field before the click, because the OK handler runs inside
    // Click.
    ChildOf<wxTextCtrl>(dialog)->SetValue("127.0.0.199");
    Click(dialog->FindWindow(wxID_OK));
    return dialog;
}

KVN_GUIHOST_SCENE(add_server_collapsed, "Add-server dialog with the server list folded away")
{
    AddServerDlg* dialog = OpenAddServer(context);
    auto* toggle = ChildOf<wxBitmapToggleButton>(dialog);
    // SetValue changes the button without sending an event, so the toggle event is built by hand;
    // without it the dialog would not hear of the change.
    toggle->SetValue(true);
    wxCommandEvent toggled(wxEVT_TOGGLEBUTTON, toggle->GetId());
    toggled.SetEventObject(toggle);
    toggle->ProcessWindowEvent(toggled);
    return dialog;
}

KVN_GUIHOST_SCENE(advanced_search, "Advanced search as it opens")
{
    return OpenAdvancedSearch(context, false);
}

KVN_GUIHOST_SCENE(advanced_search_results, "Advanced search with servers found in a range")
{
    return OpenAdvancedSearch(context, true);
}

KVN_GUIHOST_SCENE(advanced_search_filtered, "Advanced search results filtered by a keyword")
{
    AdvanceSearchDialog* dialog = OpenAdvancedSearch(context, true);
    // Front Office and Back Office hold the word, but with a capital and without a space after it,
    // so both match only if the filter trims the keyword and ignores case. Setting the text sends
    // its own change event.
    ChildOf<wxTextCtrl>(dialog, 2)->SetValue(" office ");
    return dialog;
}

KVN_GUIHOST_SCENE(advanced_search_subnet, "Advanced search in subnet mode")
{
    AdvanceSearchDialog* dialog = OpenAdvancedSearch(context, false);
    auto* mode = ChildOf<wxChoice>(dialog);
    mode->SetSelection(1);
    wxCommandEvent changed(wxEVT_CHOICE, mode->GetId());
    // SetSelection sends no event either, and a handler may read the choice from the event instead
    // of the control, so the event carries the same index, 1.
    changed.SetInt(1);
    changed.SetEventObject(mode);
    mode->ProcessWindowEvent(changed);
    // Filled in after the mode change has been handled, so nothing that handler does to the fields
    // can undo these values. The second field now takes a mask instead of the end of a range.
    ChildOf<IPTextCtrl>(dialog, 0)->SetValue("127.0.1.0");
    ChildOf<IPTextCtrl>(dialog, 1)->SetValue("255.255.255.0");
    return dialog;
}

// The dialog's Go button, pressed.
void PressGo(wxDialog* dialog)
{
    // Looks at direct children only and compares the translated label exactly, so a mnemonic in
    // the label or a button inside a nested panel would not be found, and nothing would be
    // pressed.
    for (wxWindow* child : dialog->GetChildren())
        if (auto* button = dynamic_cast<wxButton*>(child))
            if (button->GetLabel() == _("Go"))
            {
                Click(button);
                return;
            }
}

KVN_GUIHOST_SCENE(advanced_search_invalid,
                  "Advanced search with no range; opened by hand, Go pressed and its message box over it")
{
    AdvanceSearchDialog* dialog = OpenAdvancedSearch(context, false);
    // By hand, the message box opens once the dialog runs, so that nothing
    // has to reach it through the keyboard first. A picture shows the dialog
    // alone.
    if (!context.screenshot)
        dialog->CallAfter([dialog] { PressGo(dialog); });
    return dialog;
}

KVN_GUIHOST_SCENE(advanced_search_searching, "Advanced search while a range search runs")
{
    AdvanceSearchDialog* dialog = OpenAdvancedSearch(context, false);
    ChildOf<IPTextCtrl>(dialog, 0)->SetValue("127.0.0.1");
    ChildOf<IPTextCtrl>(dialog, 1)->SetValue("127.0.0.20");
    // Pressed directly, not through CallAfter: the handler runs within this call, so both ends of
    // the range have to be set first.
    PressGo(dialog);
    return dialog;
}

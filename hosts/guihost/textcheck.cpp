#include "hosts/guihost/textcheck.h"

#include "dirlink/ui/toolbarbutton.h"
#include "kvnui/dvwdataviewlistctrl.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dcclient.h>
#include <wx/hyperlink.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/tglbtn.h>

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace
{

wxString Describe(wxWindow* window)
{
    return wxString::Format("%s \"%s\"", window->GetClassInfo()->GetClassName(), window->GetName());
}

wxSize TextSize(wxWindow* window, const wxString& text)
{
    wxClientDC dc(window);
    dc.SetFont(window->GetFont());
    return dc.GetMultiLineTextExtent(text);
}

void CheckList(DVWDataViewListCtrl* list, std::vector<wxString>& cut)
{
    const unsigned int rows = list->GetItemCount();
    for (unsigned int c = 0; c < list->GetColumnCount(); ++c)
    {
        wxDataViewColumn* column = list->GetColumn(c);
        if (!column || column->IsHidden())
            continue;
        const int width = column->GetWidth();
        const int header = list->HeaderWidthNeeded(c);
        if (header > width)
            cut.push_back(wxString::Format("%s: header \"%s\" needs %d pixels, has %d", Describe(list),
                                           column->GetTitle(), header, width));
        // Enough rows to see a column's kind; the rest are alike.
        for (unsigned int row = 0; row < std::min(rows, 200u); ++row)
        {
            const wxString text = list->GetTextValue(row, column->GetModelColumn());
            const int needed = list->CellWidthNeeded(c, text);
            if (needed > width)
                cut.push_back(wxString::Format("%s: cell \"%s\" of \"%s\" needs %d pixels, has %d",
                                               Describe(list), text, column->GetTitle(), needed, width));
        }
    }
}

void CheckWindow(wxWindow* window, std::vector<wxString>& cut)
{
    if (!window->IsShownOnScreen())
        return;
    const wxSize size = window->GetSize();
    if (auto* list = dynamic_cast<DVWDataViewListCtrl*>(window))
    {
        CheckList(list, cut);
        return;
    }
    if (auto* label = dynamic_cast<wxStaticText*>(window))
    {
        const wxSize text = TextSize(label, label->GetLabelText());
        const wxSize room = label->GetClientSize();
        if (text.x > room.x || text.y > room.y)
            cut.push_back(wxString::Format("%s: \"%s\" needs %dx%d pixels, has %dx%d", Describe(label),
                                           label->GetLabelText(), text.x, text.y, room.x, room.y));
        return;
    }
    if (auto* choice = dynamic_cast<wxChoice*>(window))
    {
        // The room of the arrow and the frame is what the widest item
        // leaves of the best width.
        int widest = 0;
        for (unsigned int i = 0; i < choice->GetCount(); ++i)
            widest = std::max(widest, TextSize(choice, choice->GetString(i)).x);
        const int needed =
            TextSize(choice, choice->GetStringSelection()).x + choice->GetBestSize().x - widest;
        if (!choice->GetStringSelection().empty() && needed > size.x)
            cut.push_back(wxString::Format("%s: \"%s\" needs %d pixels, has %d", Describe(choice),
                                           choice->GetStringSelection(), needed, size.x));
        return;
    }
    if (auto* toolbarButton = dynamic_cast<ToolbarButton*>(window))
    {
        const int text = TextSize(toolbarButton, toolbarButton->GetText()).x;
        if (text > size.x)
            cut.push_back(wxString::Format("%s: \"%s\" needs %d pixels, has %d", Describe(toolbarButton),
                                           toolbarButton->GetText(), text, size.x));
        return;
    }
    // Native controls that show a label ask for the room it needs.
    const bool labelled = dynamic_cast<wxButton*>(window) || dynamic_cast<wxCheckBox*>(window) ||
                          dynamic_cast<wxRadioButton*>(window) || dynamic_cast<wxToggleButton*>(window) ||
                          dynamic_cast<wxHyperlinkCtrl*>(window);
    auto* control = dynamic_cast<wxControl*>(window);
    if (labelled && control && !control->GetLabelText().empty())
    {
        const wxSize best = control->GetBestSize();
        if (best.x > size.x || best.y > size.y)
            cut.push_back(wxString::Format("%s: \"%s\" needs %dx%d pixels, has %dx%d", Describe(control),
                                           control->GetLabelText(), best.x, best.y, size.x, size.y));
    }
}

void Walk(wxWindow* window, std::vector<wxString>& cut)
{
    CheckWindow(window, cut);
    for (wxWindow* child : window->GetChildren())
    {
        if (!child->IsTopLevel())
            Walk(child, cut);
    }
}

int s_warnings = 0;

GLogWriterOutput CountingWriter(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data)
{
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING))
    {
        for (gsize i = 0; i < count; ++i)
        {
            if (std::strcmp(fields[i].key, "GLIB_DOMAIN") != 0 || fields[i].length != -1)
                continue;
            const char* domain = static_cast<const char*>(fields[i].value);
            if (std::strncmp(domain, "Gtk", 3) == 0 || std::strncmp(domain, "Gdk", 3) == 0 ||
                std::strncmp(domain, "GLib", 4) == 0 || std::strncmp(domain, "Pango", 5) == 0)
                ++s_warnings;
        }
    }
    return g_log_writer_default(level, fields, count, data);
}

} // namespace

std::vector<wxString> FindCutTexts(wxWindow* top)
{
    std::vector<wxString> cut;
    if (top)
        Walk(top, cut);
    return cut;
}

void CountToolkitWarnings()
{
    g_log_set_writer_func(CountingWriter, nullptr, nullptr);
}

int ToolkitWarningCount()
{
    return s_warnings;
}

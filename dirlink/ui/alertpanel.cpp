/*
 * Builds the strip once, in the constructor: a vertical sizer holds the rule above a row with the
 * icon and the text. The panel owns the child windows and, from SetSizer on, the sizers, so the
 * destructor frees nothing itself.
 */
#include "dirlink/ui/alertpanel.h"

#include "dirlink/ui/uiimages.h"

#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

wxBEGIN_EVENT_TABLE(AlertPanel, wxPanel)
wxEND_EVENT_TABLE()

AlertPanel::AlertPanel(wxWindow* parent, int /*id*/, const wxPoint& pos, const wxSize& size)
    : wxPanel(parent, wxID_ANY, pos, size, wxTAB_TRAVERSAL | wxNO_BORDER, wxPanelNameStr)
{
    // The toolkit was told at creation, before this class could answer,
    // that the panel takes the focus.
    SetCanFocus(false);
    m_column = new wxBoxSizer(wxVERTICAL);
    m_column->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL),
                  wxSizerFlags().Expand().Border(wxALL, 0));
    m_column->AddSpacer(12);

    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->AddSpacer(24);
    row->Add(new wxStaticBitmap(this, wxID_ANY, LoadDirlinkUIBitmap("dirlink_warning_png")),
             wxSizerFlags().Border(wxRIGHT, 15).CentreVertical());
    m_message = new wxStaticText(
        this, wxID_ANY, _("Can't connect to the mailbox.\nCheck your network connection and try again."));
    m_message->SetForegroundColour(MessageColour());
    // Breaks only the present text at 350 pixels; a label set later needs wrapping again.
    m_message->Wrap(350);
    row->Add(m_message, wxSizerFlags().CentreVertical());
    m_column->Add(row, wxSizerFlags().Expand().Border(wxALL, 0));

    SetSizer(m_column);
    // Fits the panel to its contents and makes that its minimum size, so a smaller size argument
    // does not last.
    m_column->SetSizeHints(this);
}

AlertPanel::~AlertPanel() = default;

const wxColour& AlertPanel::MessageColour()
{
    static const wxColour colour(99, 33, 0);
    return colour;
}

/*
 * Creates the controls of a login dialog, arranges them in sizers and hands back plain pointers to
 * them; a second function judges whether the typed name will do. The controls are children of the
 * dialog, which destroys them, so the pointers last as long as the dialog does. No events are
 * bound here: enabling Login, showing the error line and acting on the buttons are left to the
 * caller.
 */
#include "kvnui/logindlglayout.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dirlink/ui/entryfit.h"
#include "dirlink/ui/theme.h"

LoginDlgControls BuildLoginDlgLayout(wxDialog* dialog, const wxString& firstLabel, bool withKeepBox)
{
    const std::shared_ptr<ITheme> theme = GetTheme();
    UseThemeGround(dialog);
    LoginDlgControls controls;

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(12);
    controls.errorText = new wxStaticText(dialog, wxID_ANY, _("Invalid Username or Password."));
    controls.errorText->SetForegroundColour(theme->m_errorText);
    // Hidden before the fit below, so the dialog opens without room for it. Whoever shows it has
    // to fit the dialog again.
    controls.errorText->Hide();
    column->Add(controls.errorText, wxSizerFlags().Border(wxLEFT | wxRIGHT, 24).Expand());
    column->AddSpacer(12);

    auto* grid = new wxFlexGridSizer(4, 2, 8, 8);
    grid->Add(new wxStaticText(dialog, wxID_ANY, firstLabel), wxSizerFlags().CenterVertical());
    controls.firstField = new wxTextCtrl(dialog, wxID_ANY, wxString(), wxDefaultPosition, wxSize(180, -1), 0);
    grid->Add(controls.firstField, wxSizerFlags().CenterVertical());
    grid->Add(new wxStaticText(dialog, wxID_ANY, _("Password:")), wxSizerFlags().CenterVertical());
    controls.passwordField =
        new wxTextCtrl(dialog, wxID_ANY, wxString(), wxDefaultPosition, wxSize(180, -1), wxTE_PASSWORD);
    grid->Add(controls.passwordField, wxSizerFlags().CenterVertical());
    // Fills the left cell of the third row, so that the keep box lands in the right column, under
    // the fields. Without the box keepLoggedIn stays null.
    grid->AddSpacer(10);
    if (withKeepBox)
    {
        controls.keepLoggedIn = new wxCheckBox(dialog, wxID_ANY, _("Keep me logged in"));
        grid->Add(controls.keepLoggedIn, wxSizerFlags().Border(wxALL, 0).CenterVertical());
    }
    column->Add(grid, wxSizerFlags().Border(wxLEFT | wxRIGHT, 24).Expand());
    column->AddSpacer(12);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer(1);
    controls.loginButton = new wxButton(dialog, wxID_OK, _("Login"));
    buttons->Add(controls.loginButton, wxSizerFlags().Border(wxRIGHT, 8).CenterVertical());
    controls.cancelButton = new wxButton(dialog, wxID_CANCEL, _("Cancel"));
    buttons->Add(controls.cancelButton, wxSizerFlags().Border(wxALL, 0).CenterVertical());
    column->Add(buttons, wxSizerFlags().Border(wxLEFT | wxRIGHT, 24).Expand());
    column->AddSpacer(12);

    controls.firstField->SetFocus();
    // Both fields start empty, so Login starts disabled; the caller enables it as text comes in.
    controls.loginButton->Disable();
    controls.loginButton->SetDefault();
    // Has to come before the sizer measures the dialog, so that a size given to the entries here
    // counts in the fit.
    FitEntriesToFont(dialog);
    dialog->SetSizerAndFit(column);
    dialog->Centre(wxBOTH);
    return controls;
}

bool IsLoginTextAcceptable(const wxString& text)
{
    // Trim changes the string it is called on, hence the copy. Three blanks give false, " a "
    // gives true.
    wxString trimmed = text;
    trimmed.Trim(true).Trim(false);
    return !trimmed.empty();
}

#pragma once

#include <wx/string.h>

class wxButton;
class wxCheckBox;
class wxDialog;
class wxStaticText;
class wxTextCtrl;

// The layout both login dialogs share: error line, the two fields (and, for
// the mailbox login, the keep box), Login and Cancel.
struct LoginDlgControls
{
    wxStaticText* errorText = nullptr;
    wxTextCtrl* firstField = nullptr;
    wxTextCtrl* passwordField = nullptr;
    wxCheckBox* keepLoggedIn = nullptr;
    wxButton* loginButton = nullptr;
    wxButton* cancelButton = nullptr;
};

// withKeepBox: add "Keep me logged in" under the fields.
LoginDlgControls BuildLoginDlgLayout(wxDialog* dialog, const wxString& firstLabel, bool withKeepBox);

// Login may be pressed once the first field holds more than blanks.
bool IsLoginTextAcceptable(const wxString& text);

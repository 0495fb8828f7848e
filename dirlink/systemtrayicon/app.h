#pragma once

// The tray program's application: one instance per user, the start-at-login
// gate, its log folder, the user-interface language, then the tray icon.

#include <wx/app.h>
#include <wx/string.h>

class TrayIcon;
class wxLocale;
class wxSingleInstanceChecker;

class TrayIconApp : public wxApp
{
public:
    bool OnInit() override;
    int OnExit() override;

    // The per-user instance name.
    static wxString InstanceName(const wxString& userId);

    // The language for a system language: the language itself, or English
    // (United States) when it is unknown, has no description or is written
    // right to left.
    static int ChooseLanguage(int systemLanguage);

    // Where the catalogs are looked for: the install folder's "Locale"
    // folder, else the program folder's, with a trailing separator.
    static wxString LocaleFolder();

private:
    void InitLanguage();
    void ReleaseInstanceChecker();

    TrayIcon* m_pTrayIcon = nullptr;
    wxSingleInstanceChecker* m_pInstanceChecker = nullptr;
    wxLocale* m_pLocale = nullptr;
};

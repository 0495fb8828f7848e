#pragma once

// The tray program's application: one instance per user, the start-at-login
// gate, its log folder, the user-interface language, then the tray icon.

#include <wx/app.h>
#include <wx/string.h>

#include <memory>

class TrayIcon;
class wxLocale;
class wxSingleInstanceChecker;

class TrayIconApp : public wxApp
{
public:
    TrayIconApp();
    ~TrayIconApp() override;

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

    // Looks at the command line before the toolkit starts, so that nothing
    // of it needs a display: --help and -h print the usage to stdout (0),
    // anything not understood is told on stderr (2), --stop-service and
    // --remove-service do that to the service (0, or 1 when it failed).
    // Returns the exit code, or -1 when the tray icon is to run.
    static int HandleCommandLine(int argc, char** argv);

private:
    void InitLanguage();

    std::unique_ptr<wxLocale> m_pOwnLocale; // when none was set before; ends last
    wxLocale* m_pLocale = nullptr;          // the one in use
    std::unique_ptr<wxSingleInstanceChecker> m_pInstanceChecker;
    std::unique_ptr<TrayIcon> m_pTrayIcon; // ends before the instance checker
};

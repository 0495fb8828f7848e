#pragma once

#include <memory>
#include <string>

#include <wx/event.h>
#include <wx/menu.h>
#include <wx/string.h>
#include <wx/window.h>

#include "kvnui/kvnuiapi.h"

// The static operations the scan user interface exports: names and folders,
// small window queries, text conversion, the proxy and internet checks and
// opening help.
class KVNUI_API KVNUIUtil
{
public:
    static wxString GetAppName();
    static wxString GetConfigDirectory();
    // The folder of the message catalogs, worked out once per process.
    static wxString GetLocaleResourcesPath();
    // The window itself or its nearest top-level ancestor; null when none.
    static wxWindow* GetTopWindow(wxWindow* window);
    // Standard UTF-8: a character beyond 16 bits is one 4-byte sequence.
    static std::string wstringTostringUTF8(const std::wstring& text);
    static bool IsMouseInWindow(wxWindow* window);
    // Keeps a top-level window at least as large as the content that fills
    // its client area asks while the content grows (a page appearing, a
    // list fitting its columns): never smaller, larger as the user likes,
    // but never larger than the screen (a larger size given shrinks to it),
    // and kept on it when it grows.
    static void KeepLargeEnough(wxWindow* topLevel, wxWindow* content);
    // Asks the optional proxy-details library for the proxy of the address;
    // without it, the outputs stay as they are.
    static void GetProxyDetails(const wxString& address, wxString& proxy, wxString& second, wxString& third);
    static bool IsInternetAvailable();
    // Opens the online help when the internet can be reached, else the
    // local help page; returns when that is done.
    static void LaunchHelp();
};

// The help locale: the current language's canonical name, "_" as "-", in
// lower case (en_US gives en-us).
KVNUI_API wxString GetHelpLocale();
// The online help address for a locale; empty when no help endpoint is set.
KVNUI_API wxString GetHelpAddress(const wxString& locale);
// Opens the help page installed with the suite; false when there is none to
// open (no install folder) or it cannot be opened.
KVNUI_API bool OpenLocalHelpPage();
KVNUI_API bool IsHostReachableThroughProxy(const wxString& proxy, const wxString& host);

// The popup menu behind the scan panel's help button; owns its menu. The
// owner pops the menu up and deletes this object (and the menu with it)
// afterwards.
class KVNUI_API HelpMenu
{
public:
    enum ItemId
    {
        HelpItem = 0,
        AboutItem = 1,
    };

    // The scan panel, not owned: the About screen's parent.
    explicit HelpMenu(wxWindow* panel);
    virtual ~HelpMenu();

    wxMenu* GetMenu() const { return m_menu.get(); }
    void OnMenuItem(wxCommandEvent& event);

private:
    std::unique_ptr<wxMenu> m_menu;
    wxWindow* m_panel;
};

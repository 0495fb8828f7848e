#include "kvnui/kvnuiutil.h"

#include <algorithm>

#include "dirlink/ui/dirlinkuiexports.h"
#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/desktopopen.h"
#include "platform/dynamiclibrary.h"
#include "platform/internetprobe.h"
#include "platform/registry.h"

#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/dynlib.h>
#include <wx/sizer.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/stdpaths.h>
#include <wx/toplevel.h>

#include <cstring>
#include <future>
#include <mutex>

namespace
{

const wxString ProductKey = wxS("SOFTWARE\\Zellcor\\Kavenna");
// Where the help endpoint and the connectivity probe hosts are set; none of
// them has a value unless an installer or an administrator writes one.
const wxString HelpKey = wxS("SOFTWARE\\Zellcor\\Kavenna\\Help");

// Each connection attempt of the internet check gives up after this long,
// so that the user interface, which waits for the check, never hangs.
constexpr int ProbeTimeoutMs = 2000;

wxString ReadSetting(const wxString& key, const wxString& name)
{
    wxString value;
    if (!kvnplatform::ReadMachineRegistryString(key, name, value))
        return wxString();
    return value.Trim(true).Trim(false);
}

wxString InstallFolder()
{
    wxString folder = ReadSetting(ProductKey, wxS("InstallPath"));
    while (folder.length() > 1 && folder.EndsWith(wxString(wxFILE_SEP_PATH)))
        folder.RemoveLast();
    return folder;
}

// The proxy-details library: loaded on the first call that finds it, then
// kept until the process ends.
using GetProxyServerDetailsFunction = void (*)(const char* address, char* proxy, char* second, char* third);

struct ProxyLibrary
{
    std::mutex lock;
    wxDynamicLibrary library;
    GetProxyServerDetailsFunction function = nullptr;
};

ProxyLibrary& TheProxyLibrary()
{
    static ProxyLibrary state;
    return state;
}

// A buffer the library filled: read only up to its end, zero or not.
wxString FromBuffer(const char* buffer, size_t size)
{
    return wxString::FromUTF8(buffer, strnlen(buffer, size));
}

} // namespace

wxString KVNUIUtil::GetAppName()
{
    return wxS("Kavenna");
}

wxString KVNUIUtil::GetConfigDirectory()
{
    return KVNDataSource::Get().GetConfig()->GetConfigDirectory();
}

wxString KVNUIUtil::GetLocaleResourcesPath()
{
    static const wxString path = []
    {
        wxString folder = InstallFolder();
        if (folder.empty())
            folder = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(wxPATH_GET_VOLUME);
        return folder + wxFILE_SEP_PATH + wxS("Locale");
    }();
    return path;
}

wxWindow* KVNUIUtil::GetTopWindow(wxWindow* window)
{
    for (wxWindow* current = window; current; current = current->GetParent())
    {
        if (current->IsTopLevel())
            return current;
    }
    return nullptr;
}

std::string KVNUIUtil::wstringTostringUTF8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        char32_t c = static_cast<char32_t>(text[i]);
        // A surrogate pair (text that came as 16-bit units) is one character.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size())
        {
            const char32_t low = static_cast<char32_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF)
            {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // A lone surrogate or a value beyond Unicode cannot be encoded.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
            c = 0xFFFD;
        KVNServicesUtil::AppendUtf8(out, c);
    }
    return out;
}

bool KVNUIUtil::IsMouseInWindow(wxWindow* window)
{
    return window && window->IsShownOnScreen() && window->GetScreenRect().Contains(wxGetMousePosition());
}

void KVNUIUtil::GetProxyDetails(const wxString& address, wxString& proxy, wxString& second, wxString& third)
{
    ProxyLibrary& state = TheProxyLibrary();
    GetProxyServerDetailsFunction function = nullptr;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        if (!state.library.IsLoaded() &&
            kvnplatform::LoadLibraryVerbatim(state.library, wxS("NembInterface.dll")) &&
            state.library.HasSymbol(wxS("GetProxyServerDetails")))
        {
            state.function = reinterpret_cast<GetProxyServerDetailsFunction>(
                state.library.GetSymbol(wxS("GetProxyServerDetails")));
        }
        function = state.function;
    }
    if (!function)
        return;
    // The texts may name a proxy's credentials: they are passed on, never
    // logged.
    char proxyBuffer[1024] = {};
    char secondBuffer[512] = {};
    char thirdBuffer[512] = {};
    function(address.mb_str().data(), proxyBuffer, secondBuffer, thirdBuffer);
    proxy = FromBuffer(proxyBuffer, sizeof proxyBuffer);
    second = FromBuffer(secondBuffer, sizeof secondBuffer);
    third = FromBuffer(thirdBuffer, sizeof thirdBuffer);
}

bool IsHostReachableThroughProxy(const wxString& proxy, const wxString& host)
{
    if (proxy.empty() || host.empty())
        return false;
    return kvnplatform::SendRequestThroughProxy(proxy, host, wxS("test"), ProbeTimeoutMs);
}

bool KVNUIUtil::IsInternetAvailable()
{
    const wxString hosts[] = {ReadSetting(HelpKey, wxS("ProbeHost1")),
                              ReadSetting(HelpKey, wxS("ProbeHost2"))};
    wxString proxy;
    wxString second;
    wxString third;
    GetProxyDetails(wxS("http://") + hosts[0], proxy, second, third);
    if (proxy.empty())
    {
        for (const wxString& host : hosts)
        {
            if (!host.empty() && kvnplatform::CheckInternetConnection(wxS("http://") + host, ProbeTimeoutMs))
                return true;
        }
        return false;
    }
    for (const wxString& through : {proxy, proxy.BeforeFirst(':')})
    {
        for (const wxString& host : hosts)
        {
            if (IsHostReachableThroughProxy(through, host))
                return true;
        }
    }
    return false;
}

wxString GetHelpLocale()
{
    const wxLocale* locale = wxGetLocale();
    if (!locale)
        return wxString();
    wxString name = locale->GetCanonicalName();
    name.Replace(wxS("_"), wxS("-"));
    return name.Lower();
}

wxString GetHelpAddress(const wxString& locale)
{
    wxString endpoint = ReadSetting(HelpKey, wxS("RedirectEndpoint"));
    if (endpoint.empty())
        return wxString();
    while (endpoint.EndsWith(wxS("/")))
        endpoint.RemoveLast();
    return endpoint + wxString::Format(wxS("/kvn/help/6.7/%s/"), locale);
}

bool OpenLocalHelpPage()
{
    static const wxString page = []
    {
        const wxString folder = InstallFolder();
        // Without an install folder there is no page: never one at the root.
        if (folder.empty())
            return wxString();
        return folder + wxFILE_SEP_PATH + wxS("Help") + wxFILE_SEP_PATH + wxS("LocalHelpPage.html");
    }();
    if (page.empty())
        return false;
    return kvnplatform::OpenWithDesktop(page);
}

void KVNUIUtil::LaunchHelp()
{
    const wxString address = GetHelpAddress(GetHelpLocale());
    // The check runs on a worker; the caller waits for it, each connection
    // attempt being bounded.
    enum class Outcome
    {
        Opened,
        NotSetUp,
        Failed
    };
    const Outcome outcome =
        std::async(std::launch::async,
                   [address]
                   {
                       if (!address.empty() && IsInternetAvailable())
                           return kvnplatform::OpenWithDesktop(address) ? Outcome::Opened : Outcome::Failed;
                       if (InstallFolder().empty())
                           return address.empty() ? Outcome::NotSetUp : Outcome::Failed;
                       return OpenLocalHelpPage() ? Outcome::Opened : Outcome::Failed;
                   })
            .get();
    // Help that cannot be shown says so, rather than doing nothing.
    if (outcome == Outcome::NotSetUp)
        wxMessageBox(_("Help is not set up on this computer: the machine registry names neither a help "
                       "address (RedirectEndpoint) nor the install folder of the local help page "
                       "(InstallPath)."),
                     wxS("Kavenna"), wxOK | wxICON_INFORMATION);
    else if (outcome == Outcome::Failed)
        wxMessageBox(_("The help could not be opened: the help server cannot be reached and the local help "
                       "page is missing or cannot be opened."),
                     wxS("Kavenna"), wxOK | wxICON_INFORMATION);
}

HelpMenu::HelpMenu(wxWindow* panel) : m_menu(std::make_unique<wxMenu>()), m_panel(panel)
{
    m_menu->Append(HelpItem, _("&Help\tF1"));
    m_menu->AppendSeparator();
    m_menu->Append(AboutItem, _("About Kavenna"));
    m_menu->Bind(wxEVT_MENU, &HelpMenu::OnMenuItem, this);
}

HelpMenu::~HelpMenu() = default;

void HelpMenu::OnMenuItem(wxCommandEvent& event)
{
    switch (event.GetId())
    {
    case HelpItem:
        KVNUIUtil::LaunchHelp();
        break;
    case AboutItem:
        ShowKVNAboutScreen(m_panel);
        break;
    default:
        event.Skip();
        break;
    }
}

void KVNUIUtil::KeepLargeEnough(wxWindow* topLevel, wxWindow* content)
{
    topLevel->Bind(
        wxEVT_IDLE,
        [topLevel, content](wxIdleEvent& event)
        {
            event.Skip();
            // The content's own sizer: a size the content was
            // fitted to once does not hold it back.
            wxSizer* sizer = content->GetSizer();
            if (!sizer)
                return;
            // Never larger than the screen's work area, whatever the
            // content asks (a very long name in it).
            const wxRect area = wxDisplay(topLevel).GetClientArea();
            const wxSize frame = topLevel->GetSize() - topLevel->GetClientSize();
            wxSize wanted = sizer->CalcMin();
            wanted.DecTo(wxSize(area.width - frame.x, area.height - frame.y));
            const wxSize least = topLevel->GetMinClientSize();
            if (wanted.x > least.x || wanted.y > least.y)
                topLevel->SetMinClientSize(wxSize(std::max(wanted.x, least.x), std::max(wanted.y, least.y)));
            const wxSize most(area.width - frame.x, area.height - frame.y);
            const wxSize now = topLevel->GetClientSize();
            if (wanted.x > now.x || wanted.y > now.y || now.x > most.x || now.y > most.y)
            {
                // A size given for a larger screen shrinks to this one.
                wxSize size(std::max(wanted.x, now.x), std::max(wanted.y, now.y));
                size.DecTo(most);
                topLevel->SetClientSize(size);
                topLevel->Layout();
                // Resized, it stays on the screen whole.
                const wxRect shown = topLevel->GetRect();
                const int x = std::max(area.x, std::min(shown.x, area.GetRight() + 1 - shown.width));
                const int y = std::max(area.y, std::min(shown.y, area.GetBottom() + 1 - shown.height));
                if (x != shown.x || y != shown.y)
                    topLevel->Move(x, y);
            }
        });
}

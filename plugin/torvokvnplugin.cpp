/*
 * Runs the scan dialog for a host program. A server address, if one is given, is normalized and
 * probed first, and then a modal dialog works on a shared KVNUIPlugin object that stays in
 * m_uiPlugin after the dialog closes. GetImages reads from that object, so it returns an empty
 * list until a Launch has got as far as creating it. A Launch that fails earlier leaves the object
 * of the previous one in place. The exported functions at the end create and delete the plug-in
 * object inside this library.
 */
#include "plugin/torvokvnplugin.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/server.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "kvnui/kvnuilaunchcontext.h"
#include "plugin/kvnuiplugin.h"
#include "plugin/kvnuiplugindialog.h"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/thread.h>

namespace kvn
{

const wxSize TorvoKVNPlugin::DialogSize(450, 610);

KVNPlugin::KVNPlugin() = default;
KVNPlugin::KVNPlugin(const KVNPlugin&) = default;
KVNPlugin::~KVNPlugin() = default;
KVNPlugin& KVNPlugin::operator=(const KVNPlugin&) = default;

TorvoKVNPlugin::TorvoKVNPlugin() = default;

TorvoKVNPlugin::~TorvoKVNPlugin() = default;

bool TorvoKVNPlugin::NormalizeAddress(const wxString& ip, wxString& normalized) const
{
    // Matched on the UTF-8 text: a character outside ASCII never turns into
    // a digit or a dot the way a narrow conversion could make it.
    const std::string text = ip.utf8_string();
    // The loop below relies on this check: it expects three dots and a number in each part, as
    // find must not miss a dot and std::stoi throws on text without digits.
    if (!KVNServicesUtil::isValidIPv4AddressFormat(text))
        return false;
    // Each part is a decimal number: "010" is ten, never eight as the
    // system's address parser would read it.
    wxString result;
    size_t start = 0;
    for (int part = 0; part < 4; ++part)
    {
        const size_t end = part < 3 ? text.find('.', start) : text.size();
        const int value = std::stoi(text.substr(start, end - start), nullptr, 10);
        if (part > 0)
            result += wxS(".");
        result += wxString::Format(wxS("%d"), value);
        start = end + 1;
    }
    // Written only on success, so a rejected address leaves the caller's string as it was.
    normalized = result;
    return true;
}

wxPoint TorvoKVNPlugin::DialogPosition(const Parameters& params, const wxSize& dialogSize)
{
    auto found = params.find(wxS("pos"));
    // The type is tested before As reads the value; a "pos" of another type counts as not given.
    if (found == params.end() || !found->second.CheckType<wxPoint>())
        return wxDefaultPosition;
    const wxPoint centre = found->second.As<wxPoint>();
    if (centre == wxDefaultPosition)
        return wxDefaultPosition;
    // "pos" names the dialog's centre: (1000, 800) with a 450 by 610 dialog gives the corner (775,
    // 495).
    return wxPoint(centre.x - dialogSize.GetWidth() / 2, centre.y - dialogSize.GetHeight() / 2);
}

bool TorvoKVNPlugin::ProbeAndRememberServer(const wxString& ip)
{
    std::shared_ptr<Server> server = KVNDataSource::Get().CreateServer(ip);
    if (!server || !server->ProbeServer())
        return false;
    const ServerDetails details = server->GetServerDetails();
    // Without a configuration the probe still counts as a success; the server is just not
    // remembered.
    if (std::shared_ptr<KVNConfig> config = KVNDataSource::Get().GetConfig())
    {
        KVNConfig::KVNConfigServerEntry entry{details.ip, details.name, details.model};
        // The lookup uses the address the server reported, not the one probed. A server already
        // listed is not added twice, but it becomes the current one either way.
        if (!config->isServerAvailableInRecent(details.ip))
            config->AddToRecentServer(entry);
        config->SetCurrentServer(entry);
    }
    return true;
}

int TorvoKVNPlugin::Launch(const wxString& ip, types::FileFormat format, const Parameters& params)
{
    // The dialog runs in the host's application on its UI thread; without
    // one there is nothing to show it in.
    auto* app = dynamic_cast<wxApp*>(wxAppConsole::GetInstance());
    if (!app || !wxThread::IsMain())
    {
        KVN_LOG_ERROR << "Launch needs a running wx application on its main thread";
        return KVNPluginCancelled;
    }
    wxString address;
    // An empty ip skips the address check and the probe, and the dialog opens without them.
    if (!ip.empty())
    {
        if (!NormalizeAddress(ip, address))
        {
            KVN_LOG_ERROR << "Not an IPv4 address: " << ip;
            wxMessageBox(wxString::Format(_("Connection to %s failed."), ip), wxS("Kavenna"),
                         wxOK | wxCENTRE);
            return KVNPluginCancelled;
        }
        if (!ProbeAndRememberServer(address))
        {
            wxMessageBox(wxString::Format(_("Connection to %s failed."), ip), wxMessageBoxCaptionStr,
                         wxOK | wxCENTRE);
            return KVNPluginCancelled;
        }
    }
    m_uiPlugin = std::make_shared<KVNUIPlugin>(format);
    auto context = std::make_shared<TorvoKVNUILaunchContext>();
    if (format == 2)
        context->SetFormat(TorvoKVNUILaunchContext::Format(true, KVNTypes::JPEG));
    KVNUIPluginDialog dialog(m_uiPlugin, context, wxS("Kavenna"), wxDefaultPosition, DialogSize,
                             wxS("KVNUIPluginDialog"));
    const wxPoint position = DialogPosition(params, DialogSize);
    if (position == wxDefaultPosition)
        dialog.CentreOnScreen(wxBOTH);
    else
        dialog.Move(position);
    return dialog.ShowModal();
}

int TorvoKVNPlugin::Launch(const wxString& ip, types::FileFormat format)
{
    return Launch(ip, format, Parameters());
}

std::vector<std::shared_ptr<KVNScannedImage>> TorvoKVNPlugin::GetImages()
{
    if (!m_uiPlugin)
        return {};
    return m_uiPlugin->GetImages();
}

} // namespace kvn

extern "C"
{

    KVNPLUGIN_API kvn::KVNPlugin* CreateKVNPlugin()
    {
        return new kvn::TorvoKVNPlugin();
    }

    KVNPLUGIN_API void FreeKVNPlugin(kvn::KVNPlugin* plugin)
    {
        // The destructor is virtual, so deleting through the base pointer destroys the whole
        // TorvoKVNPlugin.
        delete plugin;
    }
}

#pragma once

// The plug-in object that CreateKVNPlugin makes.

#include "plugin/kvnplugin.h"

#include <memory>

namespace kvn
{

class KVNUIPlugin;

class KVNPLUGIN_API TorvoKVNPlugin : public KVNPlugin
{
public:
    TorvoKVNPlugin();
    ~TorvoKVNPlugin() override;

    int Launch(const wxString& ip, types::FileFormat format, const Parameters& params) override;
    int Launch(const wxString& ip, types::FileFormat format) override;
    std::vector<std::shared_ptr<KVNScannedImage>> GetImages() override;

    // The address as four decimal parts ("127.000.000.002" gives
    // "127.0.0.2"); false for anything that is not a dotted IPv4 address.
    bool NormalizeAddress(const wxString& ip, wxString& normalized) const;
    // The dialog's top-left corner for a "pos" parameter, wxDefaultPosition
    // to centre it on the screen.
    static wxPoint DialogPosition(const Parameters& params, const wxSize& dialogSize);

    static const wxSize DialogSize;

private:
    static bool ProbeAndRememberServer(const wxString& ip);

    std::shared_ptr<KVNUIPlugin> m_uiPlugin;
};

} // namespace kvn

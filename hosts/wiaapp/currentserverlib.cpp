// libkvnwiaappconfig.so: reads and writes the configuration's current server
// for kvnwiaapp (hosts/wiaapp/currentserver.h).

#include "hosts/wiaapp/currentserver.h"
#include "kvndatasource/kvnconfig.h"

#include <cstring>

#define KVN_WIAAPP_EXPORT extern "C" __attribute__((visibility("default")))

// "ip\tname\tmodel" into text; 0 on success, 1 when it does not fit.
KVN_WIAAPP_EXPORT int KvnWiaAppReadCurrentServer(char* text, unsigned long size)
{
    KVNConfig config(wxS("kvn_config"));
    config.SetReadOnly(true); // only looked at, never written back
    const KVNConfig::KVNConfigServerEntry current = config.GetCurrentServer();
    const std::string line = std::string(current.ip.utf8_str().data()) + "\t" +
                             current.name.utf8_str().data() + "\t" + current.model.utf8_str().data();
    if (!text || line.size() + 1 > size)
        return 1;
    std::memcpy(text, line.c_str(), line.size() + 1);
    return 0;
}

// 0 when the file holds the new current server afterwards.
KVN_WIAAPP_EXPORT int KvnWiaAppWriteCurrentServer(const char* ip, const char* name, const char* model)
{
    {
        KVNConfig config(wxS("kvn_config"));
        config.SetCurrentServer(
            {wxString::FromUTF8(ip), wxString::FromUTF8(name), wxString::FromUTF8(model)});
        config.SetReadOnly(true);
    }
    KVNConfig reread(wxS("kvn_config"));
    reread.SetReadOnly(true);
    return reread.GetCurrentServer().ip == wxString::FromUTF8(ip) ? 0 : 1;
}

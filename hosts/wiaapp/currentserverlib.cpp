// libkvnwiaappconfig.so: reads and writes the configuration's current server
// for kvnwiaapp (hosts/wiaapp/currentserver.h).

#include "hosts/wiaapp/currentserver.h"
#include "kvndatasource/kvnconfig.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/textconv.h"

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

// A wiaapp::WriteResult: kWritten when the file holds the new current
// server afterwards, as given; the file is not touched when the entry is
// not valid.
KVN_WIAAPP_EXPORT int KvnWiaAppWriteCurrentServer(const char* ip, const char* name, const char* model)
{
    if (!ip || !name || !model)
        return wiaapp::kNotWritten;
    const std::string address = ip;
    if (!KVNServicesUtil::isValidIPv4AddressFormat(address))
        return wiaapp::kNotAnAddress;
    // The entry is read back as one line of tab-separated fields.
    if (!kvnplatform::IsOneLineUtf8Text(name) || !kvnplatform::IsOneLineUtf8Text(model))
        return wiaapp::kNameNotValid;
    if (address.size() + std::strlen(name) + std::strlen(model) + 3 > wiaapp::kCurrentServerTextSize)
        return wiaapp::kTooLong;
    {
        KVNConfig config(wxS("kvn_config"));
        config.SetCurrentServer(
            {wxString::FromUTF8(ip), wxString::FromUTF8(name), wxString::FromUTF8(model)});
        config.SetReadOnly(true);
    }
    KVNConfig reread(wxS("kvn_config"));
    reread.SetReadOnly(true);
    const KVNConfig::KVNConfigServerEntry stored = reread.GetCurrentServer();
    const bool same = stored.ip.utf8_string() == address && stored.name.utf8_string() == name &&
                      stored.model.utf8_string() == model;
    return same ? wiaapp::kWritten : wiaapp::kNotWritten;
}

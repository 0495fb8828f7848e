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
// server, as given; the file is not touched when the entry is not valid, and
// is as it was when the write fails.
KVN_WIAAPP_EXPORT int KvnWiaAppWriteCurrentServer(const char* ip, const char* name, const char* model)
{
    if (!ip || !name || !model)
        return wiaapp::kNotWritten;
    const std::string address = ip;
    if (!KVNServicesUtil::isValidIPv4AddressFormat(address))
        return wiaapp::kNotAnAddress;
    // The entry is read back as one line of tab-separated fields, and must
    // read back as given: a name the file would store otherwise is refused
    // before the file is touched.
    if (!kvnplatform::IsOneLineUtf8Text(name) || !kvnplatform::IsOneLineUtf8Text(model) ||
        !KVNConfig::StoresAsGiven(name) || !KVNConfig::StoresAsGiven(model))
        return wiaapp::kNameNotValid;
    if (address.size() + std::strlen(name) + std::strlen(model) + 3 > wiaapp::kCurrentServerTextSize)
        return wiaapp::kTooLong;
    KVNConfig config(wxS("kvn_config"));
    // The answer is that of this write alone. The file is not read back for
    // it: another process may store its own current server right after, and
    // this write still succeeded.
    const bool written = config.SetCurrentServer(
        {wxString::FromUTF8(ip), wxString::FromUTF8(name), wxString::FromUTF8(model)});
    // A failed write stays failed: nothing is written when the store goes.
    config.SetReadOnly(true);
    return written ? wiaapp::kWritten : wiaapp::kNotWritten;
}

// libkvnwiaappconfig.so: reads and writes the configuration's current server
// for kvnwiaapp (hosts/wiaapp/currentserver.h).

#include "hosts/wiaapp/currentserver.h"
#include "kvndatasource/kvnconfig.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/textconv.h"

#include <algorithm>
#include <cstring>

#define KVN_WIAAPP_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// Copies text into a buffer of size bytes, cut to fit.
void Tell(const wxString& text, char* buffer, unsigned long size)
{
    if (!buffer || size == 0)
        return;
    const std::string utf8 = kvnplatform::ToUtf8(text);
    const std::size_t length = std::min<std::size_t>(utf8.size(), size - 1);
    std::memcpy(buffer, utf8.data(), length);
    buffer[length] = '\0';
}

} // namespace

// "ip\tname\tmodel" into text: a wiaapp::ReadResult. Where the file cannot
// be read, text says why instead.
KVN_WIAAPP_EXPORT int KvnWiaAppReadCurrentServer(char* text, unsigned long size)
{
    KVNConfig config(wxS("kvn_config"));
    config.SetReadOnly(true); // only looked at, never written back
    if (!config.GetDamage().empty())
    {
        Tell(config.GetDamage() + wxS("; it is left as it is"), text, size);
        return wiaapp::kDamaged;
    }
    const KVNConfig::KVNConfigServerEntry current = config.GetCurrentServer();
    const std::string line = std::string(current.ip.utf8_str().data()) + "\t" +
                             current.name.utf8_str().data() + "\t" + current.model.utf8_str().data();
    if (!text || line.size() + 1 > size)
        return wiaapp::kReadTooLong;
    std::memcpy(text, line.c_str(), line.size() + 1);
    return wiaapp::kRead;
}

// A wiaapp::WriteResult: kWritten when the file holds the new current
// server, as given; the file is not touched when the entry is not valid, and
// is as it was when the write fails.
KVN_WIAAPP_EXPORT int KvnWiaAppWriteCurrentServer(const char* ip, const char* name, const char* model,
                                                  char* message, unsigned long size)
{
    Tell(wxString(), message, size);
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
    if (!written)
    {
        Tell(config.GetSaveError(), message, size);
        return wiaapp::kNotWritten;
    }
    if (!config.GetDamage().empty())
    {
        Tell(config.GetDamage(), message, size);
        return wiaapp::kWrittenOverDamage;
    }
    return wiaapp::kWritten;
}

// The enciphered configuration file: the input is the deciphered text, so it
// is enciphered into kvn_config first and then read by a new store.
#include "kvndatasource/kvnconfig.h"
#include "kvnservices/configfile.h"
#include "kvnservices/cryptservice.h"
#include "kvnservices/kvnservicesutil.h"

#include "fuzz/fileinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzfiles::WorkFolder();
    if (size > ConfigFile::kMaxBytes)
        return 0; // refused by the writer and the reader alike
    const wxString path = KVNServicesUtil::GetConfigDirectory() + wxS("kvn_config");
    if (!CryptService::Write(path.ToStdWstring(), std::string(reinterpret_cast<const char*>(data), size)))
        std::abort();

    KVNConfig config;
    config.GetCurrentServer();
    config.GetRecentServers();
    config.GetValue(wxS("Resolution"));
    config.GetLastSaveJobPath();
    config.GetMailBoxAutoLoginState();
    wxString mailbox, password;
    config.GetMailBoxAutoLogin(wxS("10.0.0.1"), mailbox, password);
    config.isServerAvailableInRecent(wxS("10.0.0.1"));
    fuzzfiles::RemoveKeptAside(std::string(KVNServicesUtil::GetConfigDirectory().utf8_str()));
    return 0;
}

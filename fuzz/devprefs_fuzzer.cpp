// devPreferences.json as found in the configuration directory: loaded on
// construction, written back on destruction and loaded again from that.
#include "kvnservices/devpreferences.h"
#include "kvnservices/kvnservicesutil.h"

#include "fuzz/fileinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzfiles::WorkFolder();
    const wxString path = KVNServicesUtil::GetConfigDirectory() + wxS("devPreferences.json");
    fuzzfiles::WriteBytes(std::string(path.utf8_str()), data, size);
    {
        DevPreferences prefs;
        prefs.m_preferences.find(DevPrefKeys::g_DevPDissplayIPInServerSelection);
    }
    DevPreferences reread;
    fuzzfiles::RemoveKeptAside(std::string(KVNServicesUtil::GetConfigDirectory().utf8_str()));
    return 0;
}

#include "wiadriver/datasourcebinding.h"

#include "wiadriver/wiadriverlog.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/server.h"

#include <dlfcn.h>
#include <mutex>
#include <string>

namespace
{

constexpr const char* kDataSourceLibrary = "libKVNDataSource.so";

std::mutex g_loadMutex;
void* g_library = nullptr;

std::string DriverFolder()
{
    Dl_info info;
    if (::dladdr(reinterpret_cast<const void*>(&LoadDataSource), &info) != 0 && info.dli_fname)
    {
        std::string path = info.dli_fname;
        const std::size_t slash = path.rfind('/');
        if (slash != std::string::npos)
            return path.substr(0, slash + 1);
    }
    return {};
}

} // namespace

HRESULT LoadDataSource()
{
    std::lock_guard<std::mutex> lock(g_loadMutex);
    if (g_library)
        return S_OK;
    // Global, so that the calls bound lazily in this module find it.
    const std::string beside = DriverFolder() + kDataSourceLibrary;
    void* library = ::dlopen(beside.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!library)
        library = ::dlopen(kDataSourceLibrary, RTLD_NOW | RTLD_GLOBAL);
    if (!library)
    {
        const char* reason = ::dlerror();
        const HRESULT hr = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        WIAS_ERROR("LoadDataSource", "Failed to load %s (%s), hr = 0x%08X", kDataSourceLibrary,
                   reason ? reason : "unknown reason", HRX(hr));
        return hr;
    }
    g_library = library;
    // The process's own store: never saved, so the process's end does not
    // write the configuration file back with what it read at the start.
    KVNDataSource::Get().GetConfig()->SetReadOnly(true);
    return S_OK;
}

bool IsDataSourceLoaded()
{
    std::lock_guard<std::mutex> lock(g_loadMutex);
    return g_library != nullptr;
}

HRESULT ConnectToCurrentServer(std::shared_ptr<Server>& server)
{
    server.reset();
    HRESULT hr = LoadDataSource();
    if (FAILED(hr))
        return hr;
    wxString address;
    {
        KVNConfig config(wxS("kvn_config"));
        config.SetReadOnly(true);
        address = config.GetCurrentServer().ip;
    }
    // No server chosen yet in any user interface: nothing to connect to.
    if (address.empty())
        return E_FAIL;
    std::shared_ptr<Server> created = KVNDataSource::Get().CreateServer(address);
    if (!created)
        return E_FAIL;
    created->Connect(wxS("guest"), wxString(), false);
    if (created->GetServerStatus() != KVNTypes::ServerStatus::Connected)
        return E_FAIL;
    server = std::move(created);
    return S_OK;
}

void ReleaseServer(std::shared_ptr<Server>& server)
{
    server.reset();
}

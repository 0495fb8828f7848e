/*
 * Opens the library named in a device's registration, asks it for a class factory, makes the
 * extension object and runs its dialog, then copies what the dialog reported into plain strings.
 * RunWiaDeviceDialog drives these steps in order and gets its library handle from LoadExtension,
 * which shares one table of open libraries across the process. A false return means that the
 * dialog was never run; true means only that it was called, and its own answer is then in
 * result.hr.
 */
#include "hosts/wiaservice/wiadevicedialog.h"

#include "hosts/wiaservice/wiaclientitem.h"
#include "platform/com/comptr.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace
{

void* LoadExtension(const std::string& library, std::string& error)
{
    static std::mutex lock;
    static std::map<std::string, void*> loaded;
    // Held across dlopen as well, so two threads asking for one library cannot both open and
    // record it. A failed load is not recorded, so a later call tries again.
    std::lock_guard<std::mutex> guard(lock);
    const auto found = loaded.find(library);
    if (found != loaded.end())
        return found->second;
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
    {
        // dlerror clears its message once read, so it is called one time and its text kept.
        const char* reason = ::dlerror();
        error = "cannot load the user-interface extension " + library + ": " +
                (reason ? reason : "unknown reason");
        return nullptr;
    }
    loaded[library] = handle;
    return handle;
}

} // namespace

bool IsWiaDialogFileName(const std::string& fileName)
{
    // ".." is refused anywhere in the name, so "a..b" fails as well as "..".
    if (fileName.empty() || fileName.find("..") != std::string::npos)
        return false;
    for (const char c : fileName)
    {
        // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would
        // count as below 0x20; as unsigned they pass.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

bool RunWiaDeviceDialog(const WiaDeviceRegistration& device, IWiaItem2* root, const std::string& folder,
                        const std::string& fileName, WiaDeviceDialogResult& result, std::string& error)
{
    // Clears what an earlier call left, so an early return leaves E_FAIL and no files.
    result = WiaDeviceDialogResult();
    if (device.uiExtensionLibrary.empty() || device.uiExtensionClsid == GUID_NULL)
    {
        error = "the device " + device.deviceId + " names no user-interface extension";
        return false;
    }
    void* handle = LoadExtension(device.uiExtensionLibrary, error);
    if (!handle)
        return false;
    const auto getClassObject =
        reinterpret_cast<DllGetClassObjectFunction>(::dlsym(handle, kDllGetClassObjectName));
    if (!getClassObject)
    {
        error = device.uiExtensionLibrary + " exports no " + kDllGetClassObjectName;
        return false;
    }
    ComPtr<IClassFactory> factory;
    HRESULT hr = getClassObject(device.uiExtensionClsid, IID_IClassFactory, factory.ReceiveVoid());
    if (FAILED(hr))
    {
        error = "the extension's class object is not available (" + HResultText(hr) + ")";
        return false;
    }
    ComPtr<IWiaUIExtension2> extension;
    hr = factory->CreateInstance(nullptr, IID_IWiaUIExtension2, extension.ReceiveVoid());
    factory.Reset();
    if (FAILED(hr))
    {
        error = "the extension object cannot be made (" + HResultText(hr) + ")";
        return false;
    }

    DEVICEDIALOGDATA2 data{};
    data.cbSize = sizeof(data);
    data.pIWiaItemRoot = root;
    // The holders own both strings and data only borrows them, so they must live until
    // DeviceDialog has returned.
    BstrHolder folderName(SysAllocStringUtf8(folder));
    BstrHolder file(SysAllocStringUtf8(fileName));
    data.bstrFolderName = folderName.Get();
    data.bstrFilename = file.Get();
    result.hr = extension->DeviceDialog(&data);
    // Read whatever result.hr says. Files and item are copied out through data, so this has to
    // come before FreeDeviceDialogResults.
    for (LONG i = 0; i < data.lNumFiles && data.pbstrFilePaths; ++i)
        result.files.push_back(BstrToUtf8(data.pbstrFilePaths[i]));
    result.item = WiaClientItemName(data.pWiaItem);
    FreeDeviceDialogResults(data);
    return true;
}

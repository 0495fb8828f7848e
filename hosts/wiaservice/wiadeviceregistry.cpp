#include "hosts/wiaservice/wiadeviceregistry.h"

#include "platform/registry.h"
#include "platform/textconv.h"

#include <wx/crt.h>
#include <wx/tokenzr.h>

namespace wiaregistry
{

namespace
{

const wxString kRoot = wxS("SYSTEM\\CurrentControlSet\\Control\\StillImage");

std::string Read(const wxString& key, const char* name)
{
    wxString value;
    kvnplatform::ReadMachineRegistryString(key, wxString::FromUTF8(name), value);
    return value.ToStdString(wxConvUTF8);
}

} // namespace

bool IsDeviceId(const std::string& id)
{
    if (id.empty() || !kvnplatform::IsOneLineUtf8Text(id))
        return false;
    const wxString syntax = wxS("[]=;\\"); // the file's, the list's and the key path's
    for (const wxUniChar c : wxString::FromUTF8(id))
    {
        if (wxIsspace(c) || syntax.find(c) != wxString::npos)
            return false;
    }
    return true;
}

std::vector<WiaDeviceRegistration> ReadDevices(std::string& error)
{
    std::vector<WiaDeviceRegistration> devices;
    wxString list;
    if (!kvnplatform::ReadMachineRegistryString(kRoot, wxS("Devices"), list))
    {
        error = "no imaging devices are registered in " + kvnplatform::MachineRegistryFile().ToStdString();
        return devices;
    }
    wxStringTokenizer tokens(list, wxS(";"));
    while (tokens.HasMoreTokens())
    {
        const wxString id = tokens.GetNextToken().Strip(wxString::both);
        if (id.empty())
            continue;
        const wxString key = kRoot + wxS("\\") + id;
        WiaDeviceRegistration device{};
        device.deviceId = id.ToStdString(wxConvUTF8);
        device.friendlyName = Read(key, "FriendlyName");
        device.driverLibrary = Read(key, "DriverLibrary");
        device.uiExtensionLibrary = Read(key, "UIExtensionLibrary");
        device.portName = Read(key, "PortName");
        device.uiExtensionClsid = GUID_NULL;
        GuidFromString(Read(key, "UIExtensionClassId"), device.uiExtensionClsid);
        if (device.driverLibrary.empty() || !GuidFromString(Read(key, "DriverClassId"), device.driverClsid))
        {
            if (error.empty())
                error = "device " + device.deviceId + " has no driver library or driver class id";
            continue;
        }
        devices.push_back(device);
    }
    return devices;
}

bool WriteDevice(const WiaDeviceRegistration& device)
{
    for (const std::string* text :
         {&device.friendlyName, &device.driverLibrary, &device.uiExtensionLibrary, &device.portName})
    {
        if (!kvnplatform::IsOneLineUtf8Text(*text))
            return false;
    }
    if (!IsDeviceId(device.deviceId))
        return false;
    const wxString id = wxString::FromUTF8(device.deviceId);
    const wxString key = kRoot + wxS("\\") + id;
    std::vector<kvnplatform::MachineRegistryValue> values = {
        {key, wxS("FriendlyName"), wxString::FromUTF8(device.friendlyName)},
        {key, wxS("DriverLibrary"), wxString::FromUTF8(device.driverLibrary)},
        {key, wxS("DriverClassId"), GuidToString(device.driverClsid)},
        {key, wxS("UIExtensionLibrary"), wxString::FromUTF8(device.uiExtensionLibrary)},
        {key, wxS("UIExtensionClassId"), GuidToString(device.uiExtensionClsid)},
        {key, wxS("PortName"), wxString::FromUTF8(device.portName)},
    };
    wxString list;
    kvnplatform::ReadMachineRegistryString(kRoot, wxS("Devices"), list);
    bool listed = false;
    wxStringTokenizer tokens(list, wxS(";"));
    while (tokens.HasMoreTokens() && !listed)
        listed = tokens.GetNextToken().Strip(wxString::both) == id;
    if (!listed)
        values.push_back({kRoot, wxS("Devices"), list.empty() ? id : list + wxS(";") + id});
    return kvnplatform::WriteMachineRegistryStrings(values);
}

} // namespace wiaregistry

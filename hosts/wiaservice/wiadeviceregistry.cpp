#include "hosts/wiaservice/wiadeviceregistry.h"

#include "platform/registry.h"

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
    const wxString id = wxString::FromUTF8(device.deviceId);
    const wxString key = kRoot + wxS("\\") + id;
    bool ok = kvnplatform::WriteMachineRegistryString(key, wxS("FriendlyName"),
                                                      wxString::FromUTF8(device.friendlyName));
    ok = ok && kvnplatform::WriteMachineRegistryString(key, wxS("DriverLibrary"),
                                                       wxString::FromUTF8(device.driverLibrary));
    ok = ok &&
         kvnplatform::WriteMachineRegistryString(key, wxS("DriverClassId"), GuidToString(device.driverClsid));
    ok = ok && kvnplatform::WriteMachineRegistryString(key, wxS("UIExtensionLibrary"),
                                                       wxString::FromUTF8(device.uiExtensionLibrary));
    ok = ok && kvnplatform::WriteMachineRegistryString(key, wxS("UIExtensionClassId"),
                                                       GuidToString(device.uiExtensionClsid));
    ok = ok &&
         kvnplatform::WriteMachineRegistryString(key, wxS("PortName"), wxString::FromUTF8(device.portName));
    if (!ok)
        return false;
    wxString list;
    kvnplatform::ReadMachineRegistryString(kRoot, wxS("Devices"), list);
    wxStringTokenizer tokens(list, wxS(";"));
    while (tokens.HasMoreTokens())
    {
        if (tokens.GetNextToken().Strip(wxString::both) == id)
            return true;
    }
    if (!list.empty())
        list += wxS(";");
    return kvnplatform::WriteMachineRegistryString(kRoot, wxS("Devices"), list + id);
}

} // namespace wiaregistry

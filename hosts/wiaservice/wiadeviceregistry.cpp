/*
 * Turns the registry's device list and the key of each device into WiaDeviceRegistration records,
 * and writes such a record back. Reading loads the registry once and looks up each listed id in
 * that copy; writing checks the texts and the id first, then decides and builds its values inside
 * a single UpdateMachineRegistry call. Both directions take the list through ListedIds, so they
 * agree on which ids count as one device. The id serves as list entry and as key name at once,
 * which is why its syntax is stricter than that of the other texts.
 */
#include "hosts/wiaservice/wiadeviceregistry.h"

#include "platform/registry.h"
#include "platform/textconv.h"

#include <wx/tokenzr.h>

namespace wiaregistry
{

namespace
{

const wxString kRoot = wxS("SYSTEM\\CurrentControlSet\\Control\\StillImage");

// The result of Find is not looked at: a value that is absent reads as empty text, and callers
// test for that.
std::string Read(const kvnplatform::MachineRegistryContents& registry, const wxString& key, const char* name)
{
    wxString value;
    registry.Find(key, wxString::FromUTF8(name), value);
    return kvnplatform::ToUtf8(value);
}

// The ids of the device list, each once: the first of those that differ
// only in case, as they name one key.
std::vector<wxString> ListedIds(const kvnplatform::MachineRegistryContents& registry)
{
    wxString list;
    registry.Find(kRoot, wxS("Devices"), list);
    std::vector<wxString> ids;
    wxStringTokenizer tokens(list, wxS(";"));
    while (tokens.HasMoreTokens())
    {
        const wxString id = tokens.GetNextToken().Strip(wxString::both);
        // An empty token counts as already named, so stray separators add nothing. "KVN0000;
        // kvn0000;;X1" gives KVN0000 and X1: the second token is stripped and matches the first
        // without case, the third is empty.
        bool named = id.empty();
        for (const wxString& earlier : ids)
            named = named || earlier.IsSameAs(id, false);
        if (!named)
            ids.push_back(id);
    }
    return ids;
}

} // namespace

bool IsDeviceId(const std::string& id)
{
    // Decoded to whole characters first, so that white space and control characters outside ASCII
    // are recognised too; bytes that are not UTF-8 make the id invalid.
    std::u32string text;
    if (id.empty() || !kvnplatform::DecodeUtf8(id.data(), id.size(), text))
        return false;
    const std::u32string syntax = U"[]=;\\"; // the file's, the list's and the key path's
    for (const char32_t c : text)
    {
        if (kvnplatform::IsControlCharacter(c) || kvnplatform::IsWhiteSpace(c) ||
            syntax.find(c) != std::u32string::npos)
            return false;
    }
    return true;
}

std::vector<WiaDeviceRegistration> ReadDevices(std::string& error)
{
    std::vector<WiaDeviceRegistration> devices;
    kvnplatform::MachineRegistryContents registry;
    if (!kvnplatform::ReadMachineRegistry(registry, error))
        return devices;
    const std::vector<wxString> ids = ListedIds(registry);
    if (ids.empty())
    {
        // An empty list is reported through error as well, so a caller can tell it from a list
        // whose devices were all skipped.
        error =
            "no imaging devices are registered in " + kvnplatform::ToUtf8(kvnplatform::MachineRegistryFile());
        return devices;
    }
    for (const wxString& id : ids)
    {
        const wxString key = kRoot + wxS("\\") + id;
        WiaDeviceRegistration device{};
        device.deviceId = kvnplatform::ToUtf8(id);
        device.friendlyName = Read(registry, key, "FriendlyName");
        device.driverLibrary = Read(registry, key, "DriverLibrary");
        device.uiExtensionLibrary = Read(registry, key, "UIExtensionLibrary");
        device.portName = Read(registry, key, "PortName");
        device.uiExtensionClsid = GUID_NULL;
        // Unlike the driver's class id below, this one may be missing: the result is not checked
        // and the device is still returned. RunWiaDeviceDialog turns down a device whose extension
        // class id is GUID_NULL.
        GuidFromString(Read(registry, key, "UIExtensionClassId"), device.uiExtensionClsid);
        if (device.driverLibrary.empty() ||
            !GuidFromString(Read(registry, key, "DriverClassId"), device.driverClsid))
        {
            // Only the first skipped device is reported and the loop goes on, so error can hold
            // text while the returned list has devices in it. A caller must not take a non-empty
            // error for an empty result.
            if (error.empty())
                error = "device " + device.deviceId + " has no driver library or driver class id";
            continue;
        }
        devices.push_back(device);
    }
    return devices;
}

bool WriteDevice(const WiaDeviceRegistration& device, std::string& error)
{
    // The registry file holds one value per line, so a text with a line break in it could not be
    // read back as given. All checks on the device alone come before the update starts.
    for (const std::string* text :
         {&device.friendlyName, &device.driverLibrary, &device.uiExtensionLibrary, &device.portName})
    {
        if (!kvnplatform::IsOneLineUtf8Text(*text))
        {
            error = "\"" + kvnplatform::Printable(*text) + "\" is not UTF-8 text without control characters";
            return false;
        }
    }
    if (!IsDeviceId(device.deviceId))
    {
        error = "\"" + kvnplatform::Printable(device.deviceId) + "\" is not a device id";
        return false;
    }
    const wxString id = wxString::FromUTF8(device.deviceId);
    // The callback works from the contents the update hands it, so the check for a clashing id and
    // the new device list rest on the same state.
    return kvnplatform::UpdateMachineRegistry(
        [&](const kvnplatform::MachineRegistryContents& current,
            std::vector<kvnplatform::MachineRegistryValue>& values, std::string& refused)
        {
            const std::vector<wxString> ids = ListedIds(current);
            bool listed = false;
            for (const wxString& each : ids)
            {
                // With KVN0000 registered, writing "kvn0000" is refused here, while writing
                // "KVN0000" passes, sets listed and replaces that device's values.
                if (each.IsSameAs(id, false) && each != id)
                {
                    // One key, as keys compare without case: the list would name it twice.
                    refused = "the id " + device.deviceId + " names the registered device " +
                              kvnplatform::ToUtf8(each) + ", as ids that differ only in case are one device";
                    return false;
                }
                listed = listed || each == id;
            }
            const wxString key = kRoot + wxS("\\") + id;
            values = {
                {key, wxS("FriendlyName"), wxString::FromUTF8(device.friendlyName)},
                {key, wxS("DriverLibrary"), wxString::FromUTF8(device.driverLibrary)},
                {key, wxS("DriverClassId"), GuidToString(device.driverClsid)},
                {key, wxS("UIExtensionLibrary"), wxString::FromUTF8(device.uiExtensionLibrary)},
                {key, wxS("UIExtensionClassId"), GuidToString(device.uiExtensionClsid)},
                {key, wxS("PortName"), wxString::FromUTF8(device.portName)},
            };
            // The list is written only for a new id, and from the ids as ListedIds gives them,
            // which tidies it: "A;;a;B" with the new id C becomes "A;B;C".
            if (!listed)
            {
                wxString list;
                for (const wxString& each : ids)
                    list += each + wxS(";");
                values.push_back({kRoot, wxS("Devices"), list + id});
            }
            return true;
        },
        error);
}

// For callers that need only the outcome; the reason for a refusal is dropped.
bool WriteDevice(const WiaDeviceRegistration& device)
{
    std::string error;
    return WriteDevice(device, error);
}

} // namespace wiaregistry

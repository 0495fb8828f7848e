#pragma once

// Imaging devices as the machine registry records them:
//
//     [SYSTEM\CurrentControlSet\Control\StillImage]
//     Devices=KVN0000
//     [SYSTEM\CurrentControlSet\Control\StillImage\KVN0000]
//     FriendlyName=Kavenna Scanner
//     DriverLibrary=/opt/kavenna/lib/libKVNWIA2Plugin.so
//     DriverClassId={7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}
//     UIExtensionLibrary=/opt/kavenna/lib/libKVNWIA2UIPlugin.so
//     UIExtensionClassId={...}
//     PortName=kvn://current-server
//
// "Devices" lists the device ids, separated by ';'.

#include "platform/wia/wiadevicehost.h"

#include <vector>

namespace wiaregistry
{

// Every listed device whose driver library and class id are present;
// error names the first device that was skipped, and why.
std::vector<WiaDeviceRegistration> ReadDevices(std::string& error);
// Adds or replaces a device and lists it.
bool WriteDevice(const WiaDeviceRegistration& device);

} // namespace wiaregistry

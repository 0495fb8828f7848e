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
// "Devices" lists the device ids, separated by ';'. An id is also the last
// part of its key's name: it is not empty and holds no white space, no
// control character and none of [ ] = ; \ . Key names compare without case,
// so ids that differ only in case name one device.

#include "platform/wia/wiadevicehost.h"

#include <string>
#include <vector>

namespace wiaregistry
{

// An id the registry file and its device list hold as given: UTF-8 text
// (kvnplatform::IsOneLineUtf8Text, as every value of a device) with no
// white space (kvnplatform::IsWhiteSpace) and none of '[', ']', '=', ';' or
// '\'.
bool IsDeviceId(const std::string& id);

// Every listed device whose driver library and class id are present, each
// once; error names the first device that was skipped, and why, or the
// registry file that could not be read.
std::vector<WiaDeviceRegistration> ReadDevices(std::string& error);
// Adds or replaces a device and lists it, in one update of the registry
// file: the whole registration, or (false, error saying why) nothing.
// Nothing is written for a device whose id or texts are not as above, nor
// for an id that differs only in case from a registered one.
bool WriteDevice(const WiaDeviceRegistration& device, std::string& error);
bool WriteDevice(const WiaDeviceRegistration& device);

} // namespace wiaregistry

#pragma once

// The device's own dialog, as an imaging application opens it: the
// user-interface extension named in the device's registration is loaded,
// its extension object made through its class object, and its dialog run
// for the device's root item; what it transferred is read back.

#include "platform/wia/wiaappinterfaces.h"
#include "platform/wia/wiadevicehost.h"

#include <string>
#include <vector>

struct WiaDeviceDialogResult
{
    HRESULT hr = E_FAIL;            // what DeviceDialog answered
    std::vector<std::string> files; // the files it reported
    std::string item;               // the full name of the item they came from
};

// Whether the dialog takes fileName as the name of the files it writes: one
// plain name, as the extension accepts it (not empty, no '/' or '\', no "..",
// no control character). An application checks it before the dialog opens.
bool IsWiaDialogFileName(const std::string& fileName);

// error explains a failure to load or create the extension. The library
// stays loaded for the rest of the process, as the platform keeps it.
bool RunWiaDeviceDialog(const WiaDeviceRegistration& device, IWiaItem2* root, const std::string& folder,
                        const std::string& fileName, WiaDeviceDialogResult& result, std::string& error);

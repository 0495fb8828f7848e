#pragma once

// Items of a device as an application holds them: each one a component
// object over the application's connection to the imaging service, with
// its children, its property storage and the download of its data.

#include "hosts/wiaservice/wiaclient.h"
#include "platform/wia/wiaappinterfaces.h"

#include <memory>
#include <string>

// The root item of device; the connection is shared by every item made
// from it. Fails with the service's answer when the device is unknown.
HRESULT CreateWiaRootItem(std::shared_ptr<WiaClient> client, const std::string& device, IWiaItem2** root,
                          std::string* error = nullptr);

// The full item name of an item made above ("KVN0000\Root\Flatbed"); empty
// for other objects.
std::string WiaClientItemName(IWiaItem2* item);

#pragma once

// One acquisition as the service runs it: under the device lock, the driver
// is locked, asked for the item's data with the stream-based download, and
// unlocked again. The driver's transfer callback is bridged to the
// application's side (WiaTransferClient): a destination stream for each file
// and every status message, with the application's answers passed back
// (cancel, skip).

#include "platform/wia/wiadevicehost.h"

#include <string>

class WIASERVICE_API WiaTransferClient
{
public:
    virtual ~WiaTransferClient() = default;
    // The stream the next file goes to: S_OK with a stream, S_FALSE to cancel
    // the transfer, WIA_STATUS_SKIP_ITEM to skip this file, or a failure.
    virtual HRESULT NextStream(const std::string& itemName, const std::string& fullItemName,
                               IStream** stream) = 0;
    // A status message: S_OK to go on, S_FALSE to cancel.
    virtual HRESULT Message(const WiaTransferParams& params) = 0;
};

// Downloads the item's data in format through the host (under its device
// lock, with the driver locked); deviceError, when given, is set to 0.
WIASERVICE_API HRESULT WiaAcquireItem(WiaDeviceHost& host, const std::string& fullName, const GUID& format,
                                      WiaTransferClient& client, LONG* deviceError);

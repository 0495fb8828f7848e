#pragma once

// The application's side of a download: the service's file events handed to
// the application's transfer callback (a stream per file, status messages)
// and its answers (go on, skip, cancel) sent back.

#include "hosts/wiaservice/wiaclient.h"
#include "platform/wia/wiaappinterfaces.h"

#include <string>

// Runs the item's acquisition; S_OK when it ended well, S_FALSE when the
// callback cancelled it, else the failure.
HRESULT DownloadWiaItem(WiaClient& client, const std::string& device, const std::string& fullName, LONG flags,
                        IWiaTransferCallback* callback);

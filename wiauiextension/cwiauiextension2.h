#pragma once

// The extension object an imaging application creates for the device's own
// dialog: shows the scan panel in a dialog and hands the chosen or scanned
// job to the driver through the chosen item's properties and a download.

#include "platform/com/refcounted.h"
#include "platform/wia/wiaappinterfaces.h"
#include "wiauiextension/jobsettings.h"
#include "wiauiextension/modulelock.h"

#include <memory>

class KVNPlugin;

class CWiaUIExtension2 final : public RefCounted<IWiaUIExtension2>
{
public:
    // Starts with one reference, the creator's.
    CWiaUIExtension2();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT DeviceDialog(DEVICEDIALOGDATA2* data) override;
    HRESULT GetDeviceIcon(BSTR deviceId, void** icon, ULONG size) override;

    // Called by the host interface object while the dialog is shown: the
    // job goes to the device's first flatbed item. S_FALSE when there is none.
    HRESULT TransferJob(JobSettings settings);
    // Writes the job onto item and downloads it into the dialog data's
    // folder; on success the dialog data reports the one file.
    static HRESULT TransferItemToFolder(JobSettings settings, DEVICEDIALOGDATA2* data, IWiaItem2* item);

private:
    ~CWiaUIExtension2() override;

    // The library stays loaded until the object and all it holds are gone.
    modulelock::Hold m_moduleLock;
    DEVICEDIALOGDATA2* m_pDeviceDialogData = nullptr;
    std::shared_ptr<KVNPlugin> m_pHostInterface;
};

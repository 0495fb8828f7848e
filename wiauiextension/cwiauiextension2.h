#pragma once

// The extension object an imaging application creates for the device's own
// dialog: shows the scan panel in a dialog and hands the chosen or scanned
// job to the driver through the chosen item's properties and a download.

#include "platform/wia/wiaappinterfaces.h"
#include "wiauiextension/jobsettings.h"

#include <atomic>
#include <memory>

class KVNPlugin;

class CWiaUIExtension2 final : public IWiaUIExtension2
{
public:
    CWiaUIExtension2();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT DeviceDialog(DEVICEDIALOGDATA2* data) override;
    HRESULT GetDeviceIcon(BSTR deviceId, void** icon, ULONG size) override;

    // Called by the host interface object while the dialog is shown: the
    // job goes to the device's first flatbed item. S_FALSE when there is none.
    HRESULT TransferJob(JobSettings settings);
    // Writes the job onto item and downloads it into the dialog data's
    // folder; on success the dialog data reports the one file.
    static HRESULT TransferItemToFolder(JobSettings settings, DEVICEDIALOGDATA2* data, IWiaItem2* item);

private:
    ~CWiaUIExtension2();

    DEVICEDIALOGDATA2* m_pDeviceDialogData = nullptr;
    std::atomic<LONG> m_cRef{0};
    std::shared_ptr<KVNPlugin> m_pHostInterface;
};

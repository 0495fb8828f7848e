#include "platform/wia/wiatransfer.h"

#include "platform/com/bstr.h"
#include "platform/com/refcounted.h"
#include "platform/wia/wiaservicelog.h"

#include <cstring>

namespace
{

// The callback object the driver sees: the mini-driver callback of the
// transfer context, answering for the stream-based transfer callback too.
// It lives on the caller's stack for the length of the acquisition.
class TransferCallback final : public ScopedRefCounted<IWiaMiniDrvCallBack, IWiaMiniDrvTransferCallback>
{
public:
    explicit TransferCallback(WiaTransferClient& client) : m_client(client) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryInterfaceFromTable(
            riid, ppv,
            {{IID_IWiaMiniDrvCallBack, static_cast<IWiaMiniDrvCallBack*>(this)},
             {IID_IWiaMiniDrvTransferCallback, static_cast<IWiaMiniDrvTransferCallback*>(this)}});
    }
    HRESULT MiniDrvCallback(LONG, LONG, LONG, LONG, LONG, PMINIDRV_TRANSFER_CONTEXT, LONG) override
    {
        return E_NOTIMPL; // only the stream-based transfer is offered
    }

    HRESULT GetNextStream(LONG, BSTR itemName, BSTR fullItemName, IStream** stream) override
    {
        if (!stream)
            return E_POINTER;
        *stream = nullptr;
        const HRESULT hr = m_client.NextStream(BstrToUtf8(itemName), BstrToUtf8(fullItemName), stream);
        if (hr == S_OK && !*stream)
            return E_POINTER;
        if (hr != S_OK && *stream)
        {
            (*stream)->Release();
            *stream = nullptr;
        }
        return hr;
    }

    HRESULT SendMessage(LONG, WiaTransferParams* params) override
    {
        if (!params)
            return E_POINTER;
        return m_client.Message(*params);
    }

private:
    WiaTransferClient& m_client;
};

} // namespace

HRESULT WiaAcquireItem(WiaDeviceHost& host, const std::string& fullName, const GUID& format,
                       WiaTransferClient& client, LONG* deviceError)
{
    if (deviceError)
        *deviceError = 0;
    TransferCallback callback(client);
    MINIDRV_TRANSFER_CONTEXT transfer;
    std::memset(&transfer, 0, sizeof transfer);
    transfer.lSize = sizeof transfer;
    transfer.guidFormatID = format;
    transfer.tymed = TYMED_FILE;
    transfer.pIWiaMiniDrvCallBack = &callback;
    WriteWiaServiceLog(false, "service", "Acquiring " + fullName + " as " + GuidToString(format));
    // The device lock and the driver's own lock are the host's.
    return host.AcquireItem(fullName, WIA_MINIDRV_TRANSFER_DOWNLOAD, transfer);
}

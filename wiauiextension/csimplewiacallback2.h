#pragma once

// The download's callback: hands the one destination stream out for every
// file of the transfer and lets the transfer run to its end.

#include "platform/com/refcounted.h"
#include "platform/wia/wiaappinterfaces.h"

class CSimpleWIACallback2 final : public RefCounted<IWiaTransferCallback>
{
public:
    // Takes its own reference to stream (may be null); starts with one
    // reference, the creator's.
    explicit CSimpleWIACallback2(IStream* stream);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT TransferCallback(LONG flags, WiaTransferParams* params) override;
    HRESULT GetNextStream(LONG flags, BSTR itemName, BSTR fullItemName, IStream** stream) override;

private:
    ~CSimpleWIACallback2() override;

    IStream* m_pStream = nullptr;
};

/*
 * Wraps one stream in a COM callback that holds its own reference from construction to destruction
 * and adds another for each stream it hands out.
 */
#include "wiauiextension/csimplewiacallback2.h"

CSimpleWIACallback2::CSimpleWIACallback2(IStream* stream) : m_pStream(stream)
{
    if (m_pStream)
        m_pStream->AddRef();
}

CSimpleWIACallback2::~CSimpleWIACallback2()
{
    if (m_pStream)
        m_pStream->Release();
}

HRESULT CSimpleWIACallback2::QueryInterface(REFIID riid, void** ppv)
{
    return QueryInterfaceFromTable(riid, ppv,
                                   {{IID_IWiaTransferCallback, static_cast<IWiaTransferCallback*>(this)}});
}

HRESULT CSimpleWIACallback2::TransferCallback(LONG, WiaTransferParams*)
{
    return S_OK;
}

HRESULT CSimpleWIACallback2::GetNextStream(LONG, BSTR, BSTR, IStream** stream)
{
    if (!stream)
        return E_POINTER;
    *stream = nullptr;
    // A callback built on a null stream fails here, with the caller's pointer already cleared.
    if (!m_pStream)
        return E_FAIL;
    // The receiver releases what it gets; the callback keeps its own.
    m_pStream->AddRef();
    *stream = m_pStream;
    return S_OK;
}

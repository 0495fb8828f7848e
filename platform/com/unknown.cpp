/*
 * Defines two interface ids and answers interface queries by searching the caller's table in
 * order.
 */
#include "platform/com/unknown.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

HRESULT QueryInterfaceFromTable(REFIID riid, void** ppv, std::initializer_list<InterfaceEntry> entries)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    for (const InterfaceEntry& entry : entries)
    {
        if (entry.iid == riid || (&entry == entries.begin() && riid == IID_IUnknown))
        {
            *ppv = entry.pointer;
            // Counted through the entry's own interface, so an aggregated object's forwarding
            // AddRef reaches the outer object.
            entry.unknown->AddRef();
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

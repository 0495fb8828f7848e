#pragma once

// The extension's class object: one static object without a count of its
// own; every reference to it is a lock on the library.

#include "platform/com/unknown.h"

// {A8E0F37B-6C21-4D9E-B274-0E6D91A5C48F}
extern const CLSID CLSID_KVNWIA2UIExtension;

class CUIExt2ClassObject final : public IClassFactory
{
public:
    static CUIExt2ClassObject& Instance();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;

private:
    CUIExt2ClassObject() = default;
};

#pragma once

// The class object of the driver's one class.

#include "platform/com/unknown.h"

#include <atomic>

class CWiaDriverClassFactory final : public IClassFactory
{
public:
    CWiaDriverClassFactory();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;

private:
    ~CWiaDriverClassFactory();

    std::atomic<LONG> m_cRef{1};
};

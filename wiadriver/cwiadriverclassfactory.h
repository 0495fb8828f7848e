/*
 * Declares a COM class factory that is created with new and destroyed through its reference count,
 * since the destructor is private.
 */
#pragma once

// The class object of the driver's one class.

#include "platform/com/refcounted.h"
#include "platform/com/unknown.h"

class CWiaDriverClassFactory final : public RefCounted<IClassFactory>
{
public:
    CWiaDriverClassFactory();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL lock) override;

private:
    // Private, so that neither a delete from outside nor an instance on the stack can bypass the
    // reference count.
    ~CWiaDriverClassFactory() override;
};

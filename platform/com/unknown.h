#pragma once

// The root interface of every component object, the class-object interface
// and the entry point a component library exports to hand out class objects.
//
// Reference counting: AddRef and Release return the new count; the object
// deletes itself when the count reaches 0. QueryInterface adds a reference
// to what it hands out and sets *ppv to null on failure.
//
// Aggregation: an outer object creates the inner one passing itself as the
// outer unknown and asking for IID_IUnknown; the inner object then hands the
// outer one its non-delegating unknown, and every other interface of the
// inner object forwards QueryInterface, AddRef and Release to the outer one.

#include "platform/com/guid.h"
#include "platform/com/hresult.h"

#include <initializer_list>

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;

class IUnknown
{
public:
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

class IClassFactory : public IUnknown
{
public:
    // pUnkOuter non-null asks for an aggregated object.
    virtual HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// One interface an object hands out: its id and the object as that
// interface.
struct InterfaceEntry
{
    template <class Interface>
    InterfaceEntry(REFIID id, Interface* object) : iid(id), pointer(object), unknown(object)
    {
    }

    REFIID iid;
    void* pointer;
    IUnknown* unknown;
};

// QueryInterface answered from a table of the object's interfaces, the
// first of which also answers IID_IUnknown: hands out the interface with a
// new reference; E_POINTER without ppv; E_NOINTERFACE and *ppv null for an
// interface not in the table.
HRESULT QueryInterfaceFromTable(REFIID riid, void** ppv, std::initializer_list<InterfaceEntry> entries);

// The exports of a component library, looked up by these names.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID clsid, REFIID riid, void** ppv);
using DllCanUnloadNowFunction = HRESULT (*)();
using DllRegisterServerFunction = HRESULT (*)();
constexpr const char* kDllGetClassObjectName = "DllGetClassObject";
constexpr const char* kDllCanUnloadNowName = "DllCanUnloadNow";
constexpr const char* kDllRegisterServerName = "DllRegisterServer";
constexpr const char* kDllUnregisterServerName = "DllUnregisterServer";

// Marks a component library's exports.
#define KVN_COM_EXPORT extern "C" __attribute__((visibility("default")))

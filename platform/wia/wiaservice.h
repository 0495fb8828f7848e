#pragma once

// The service functions a device driver calls: driver items, item
// properties, property contexts, events and the service log. They live in
// the service library (kvnwiaservc), which the service process, drivers and
// tests share, so that there is one item registry, one event queue and one
// log per process.
//
// Item contexts are the service's items (WiaServiceItem); a context that was
// not handed out by the service must not be passed.

#include "platform/wia/wiadriverinterfaces.h"

#define WIASERVICE_API __attribute__((visibility("default")))

// Properties named in a validation: the ids and whether each changed.
struct WIA_PROPERTY_CONTEXT
{
    ULONG cProps;
    PROPID* pProps;
    BOOL* pChanged;
};

WIASERVICE_API HRESULT wiasCreateDrvItem(LONG flags, BSTR itemName, BSTR fullItemName, IWiaMiniDrv* driver,
                                         LONG contextSize, BYTE** specContext, IWiaDrvItem** item);
// The driver item of a context; no reference is added.
WIASERVICE_API HRESULT wiasGetDrvItem(BYTE* context, IWiaDrvItem** item);
WIASERVICE_API HRESULT wiasGetItemType(BYTE* context, LONG* type);
// The context of the root of the context's tree.
WIASERVICE_API HRESULT wiasGetRootItem(BYTE* context, BYTE** root);

// Property reads: S_FALSE (value cleared) when the property is absent and
// mustExist is FALSE, E_INVALIDARG when it must exist; DISP_E_TYPEMISMATCH
// when the stored type is not the one asked for. old may be null.
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
WIASERVICE_API HRESULT wiasReadPropLong(BYTE* context, PROPID id, LONG* value, LONG* old, BOOL mustExist);
WIASERVICE_API HRESULT wiasReadPropStr(BYTE* context, PROPID id, BSTR* value, BSTR* old, BOOL mustExist);
WIASERVICE_API HRESULT wiasReadPropGuid(BYTE* context, PROPID id, GUID* value, GUID* old, BOOL mustExist);
WIASERVICE_API HRESULT wiasReadMultiple(BYTE* context, ULONG count, const PROPSPEC* specs,
                                        PROPVARIANT* values, PROPVARIANT* old);
// Property writes by the driver: not checked against the valid values.
// The property must exist (E_INVALIDARG otherwise) except in
// wiasWriteMultiple, which creates what it does not find.
WIASERVICE_API HRESULT wiasWritePropLong(BYTE* context, PROPID id, LONG value);
WIASERVICE_API HRESULT wiasWritePropStr(BYTE* context, PROPID id, BSTR value);
WIASERVICE_API HRESULT wiasWritePropGuid(BYTE* context, PROPID id, GUID value);
WIASERVICE_API HRESULT wiasWriteMultiple(BYTE* context, ULONG count, const PROPSPEC* specs,
                                         const PROPVARIANT* values);
// Creates the properties (or renames them); names are copied.
WIASERVICE_API HRESULT wiasSetItemPropNames(BYTE* context, LONG count, PROPID* ids, LPOLESTR* names);
// Access flags and valid values; lists are copied.
WIASERVICE_API HRESULT wiasSetItemPropAttribs(BYTE* context, LONG count, PROPSPEC* specs,
                                              WIA_PROPERTY_INFO* infos);

// Checks the current values of the properties named against their valid
// values, as an application's write would be checked (range, list, flag).
WIASERVICE_API HRESULT wiasValidateItemProperties(BYTE* context, ULONG count, const PROPSPEC* specs);

WIASERVICE_API HRESULT wiasCreatePropContext(ULONG specCount, PROPSPEC* specs, ULONG idCount, PROPID* ids,
                                             WIA_PROPERTY_CONTEXT* propContext);
WIASERVICE_API HRESULT wiasFreePropContext(WIA_PROPERTY_CONTEXT* propContext);
WIASERVICE_API HRESULT wiasIsPropChanged(PROPID id, WIA_PROPERTY_CONTEXT* propContext, BOOL* changed);
WIASERVICE_API HRESULT wiasSetPropChanged(PROPID id, WIA_PROPERTY_CONTEXT* propContext, BOOL changed);

// Queues an event of the device for the service's clients.
WIASERVICE_API HRESULT wiasQueueEvent(BSTR deviceId, const GUID* event, BSTR fullItemName);

// The service log: information and errors of module, printf-style texts as
// the trace formatter reads them ("%ws" for wide strings).
WIASERVICE_API void wiasDebugTrace(HINSTANCE module, const char* format, ...);
WIASERVICE_API void wiasDebugError(HINSTANCE module, const char* format, ...);

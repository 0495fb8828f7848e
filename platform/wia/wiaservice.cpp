/*
 * Implements the functions that drivers call on service items, and the process-wide event queue. A
 * context is turned back into its item, whose property store does the reading, writing and
 * locking; the functions here check arguments, convert between typed values and variants, and map
 * absent properties to result codes. Property contexts are separate: plain arrays from the task
 * allocator, made by wiasCreatePropContext and released by wiasFreePropContext. Events go from
 * wiasQueueEvent through one mutex-guarded queue to WaitForWiaEvent, which only waits, and
 * TakeWiaEvents, which empties it.
 */
#include "platform/wia/wiaservice.h"

#include "platform/com/taskmemory.h"
#include "platform/wia/wiaeventqueue.h"
#include "platform/wia/wiaserviceitem.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>

namespace
{

WiaServiceItem* ItemOf(BYTE* context)
{
    return WiaServiceItem::FromContext(context);
}

PROPSPEC SpecOf(PROPID id)
{
    PROPSPEC propSpec;
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = id;
    return propSpec;
}

// Reads one property of the expected type into holder.
HRESULT ReadTyped(BYTE* context, PROPID id, VARTYPE type, PropVariantHolder& holder, BOOL mustExist)
{
    if (!context)
        return E_INVALIDARG;
    const HRESULT hr = ItemOf(context)->Properties().Read(id, &holder);
    if (FAILED(hr))
        return hr;
    // The store reports an absent property as S_FALSE; mustExist decides whether that becomes an
    // error.
    if (hr == S_FALSE)
        return mustExist ? E_INVALIDARG : S_FALSE;
    // The value stays in holder on a mismatch, and wiasReadPropLong relies on that to accept
    // VT_UI4.
    if (holder.Get().vt != type)
        return DISP_E_TYPEMISMATCH;
    return S_OK;
}

struct EventQueue
{
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<WiaQueuedEvent> events;
};

// Creates the queue on first use; the language makes this initialisation happen once even when
// several threads arrive together. The queue is never destroyed, so a driver thread still running
// at process exit can use it.
EventQueue& Events()
{
    static auto* queue = new EventQueue(); // lives to the end, for late drivers
    return *queue;
}

} // namespace

HRESULT wiasCreateDrvItem(LONG flags, BSTR itemName, BSTR fullItemName, IWiaMiniDrv* driver, LONG contextSize,
                          BYTE** specContext, IWiaDrvItem** item)
{
    if (!itemName || !fullItemName || !driver || !item || contextSize < 0)
        return E_INVALIDARG;
    *item = nullptr;
    auto* created = new (std::nothrow) WiaServiceItem(flags, itemName, fullItemName, driver, contextSize);
    if (!created)
        return E_OUTOFMEMORY;
    // The service's own properties of every item.
    PROPID ids[] = {WIA_IPA_ITEM_NAME, WIA_IPA_FULL_ITEM_NAME, WIA_IPA_ITEM_FLAGS};
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"Item Name"), const_cast<LPOLESTR>(L"Full Item Name"),
                        const_cast<LPOLESTR>(L"Item Flags")};
    PROPVARIANT values[3];
    // These variants only borrow the caller's strings and are never cleared here; the store makes
    // its own copies.
    for (auto& value : values)
        PropVariantInit(&value);
    values[0].vt = VT_BSTR;
    values[0].bstrVal = itemName;
    values[1].vt = VT_BSTR;
    values[1].bstrVal = fullItemName;
    values[2].vt = VT_I4;
    values[2].lVal = flags;
    PROPSPEC specs[] = {SpecOf(ids[0]), SpecOf(ids[1]), SpecOf(ids[2])};
    WIA_PROPERTY_INFO infos[3];
    std::memset(infos, 0, sizeof(infos));
    for (int i = 0; i < 3; ++i)
    {
        // Without the write flag, CheckWrite refuses an application's write to these three with
        // E_ACCESSDENIED.
        infos[i].lAccessFlags = WIA_PROP_READ | WIA_PROP_NONE;
        infos[i].vt = values[i].vt;
    }
    WiaPropertyStore& store = created->Properties();
    // Names must come first, since this step creates the properties; WriteValues without create
    // and SetAttributes both refuse an id they do not find.
    HRESULT hr = store.SetNames(3, ids, names);
    if (SUCCEEDED(hr))
        hr = store.WriteValues(3, specs, values, false);
    if (SUCCEEDED(hr))
        hr = store.SetAttributes(3, specs, infos);
    if (FAILED(hr))
    {
        // The item is given up on failure, and neither output has received it: *item is still null
        // and specContext untouched.
        created->Release();
        return hr;
    }
    if (specContext)
        created->GetDeviceSpecContext(specContext);
    *item = created;
    return S_OK;
}

HRESULT wiasGetDrvItem(BYTE* context, IWiaDrvItem** item)
{
    if (!context || !item)
        return E_INVALIDARG;
    *item = ItemOf(context);
    return S_OK;
}

HRESULT wiasGetItemType(BYTE* context, LONG* type)
{
    if (!context || !type)
        return E_INVALIDARG;
    *type = ItemOf(context)->Flags();
    return S_OK;
}

HRESULT wiasGetRootItem(BYTE* context, BYTE** root)
{
    if (!context || !root)
        return E_INVALIDARG;
    *root = ItemOf(context)->Root()->Context();
    return S_OK;
}

// Returns the stored number in value and, when asked for, in old. On S_FALSE or an error value
// stays 0 and old is not written.
HRESULT wiasReadPropLong(BYTE* context, PROPID id, LONG* value, LONG* old, BOOL mustExist)
{
    if (!value)
        return E_INVALIDARG;
    *value = 0;
    PropVariantHolder holder;
    HRESULT hr = ReadTyped(context, id, VT_I4, holder, mustExist);
    // An unsigned value is accepted and its bits reread as signed, so 4294967295 comes out as -1.
    if (hr == DISP_E_TYPEMISMATCH && holder.Get().vt == VT_UI4)
    {
        holder.Get().vt = VT_I4; // same bits
        hr = S_OK;
    }
    if (hr != S_OK)
        return hr;
    *value = holder.Get().lVal;
    if (old)
        *old = *value;
    return S_OK;
}

// Gives the caller newly allocated strings to free. Copying by length keeps embedded null
// characters, and a null stored BSTR reads as an empty string.
HRESULT wiasReadPropStr(BYTE* context, PROPID id, BSTR* value, BSTR* old, BOOL mustExist)
{
    if (!value)
        return E_INVALIDARG;
    *value = nullptr;
    if (old)
        *old = nullptr;
    PropVariantHolder holder;
    const HRESULT hr = ReadTyped(context, id, VT_BSTR, holder, mustExist);
    if (hr != S_OK)
        return hr;
    *value = SysAllocStringLen(holder.Get().bstrVal, SysStringLen(holder.Get().bstrVal));
    if (!*value)
        return E_OUTOFMEMORY;
    // old gets an allocation of its own, because the caller frees the two strings separately.
    if (old)
    {
        *old = SysAllocStringLen(*value, SysStringLen(*value));
        if (!*old)
        {
            // Both strings are delivered or neither, so a caller seeing an error has nothing to
            // free.
            SysFreeString(*value);
            *value = nullptr;
            return E_OUTOFMEMORY;
        }
    }
    return S_OK;
}

HRESULT wiasReadPropGuid(BYTE* context, PROPID id, GUID* value, GUID* old, BOOL mustExist)
{
    if (!value)
        return E_INVALIDARG;
    *value = GUID_NULL;
    PropVariantHolder holder;
    const HRESULT hr = ReadTyped(context, id, VT_CLSID, holder, mustExist);
    if (hr != S_OK)
        return hr;
    // A variant can have type VT_CLSID and still hold a null pointer, which must not be
    // dereferenced.
    if (!holder.Get().puuid)
        return DISP_E_TYPEMISMATCH;
    *value = *holder.Get().puuid;
    if (old)
        *old = *value;
    return S_OK;
}

HRESULT wiasReadMultiple(BYTE* context, ULONG count, const PROPSPEC* specs, PROPVARIANT* values,
                         PROPVARIANT* old)
{
    if (!context || !specs || !values || count == 0)
        return E_INVALIDARG;
    HRESULT hr = ItemOf(context)->Properties().ReadValues(count, specs, values);
    // S_FALSE counts as success here, so old is also filled when some properties are absent, and
    // the S_FALSE is passed on at the end.
    if (SUCCEEDED(hr) && old)
    {
        for (ULONG i = 0; i < count; ++i)
        {
            const HRESULT copied = PropVariantCopy(&old[i], &values[i]);
            if (FAILED(copied))
                return copied;
        }
    }
    return hr;
}

namespace
{

// Shared end of the single-value writers. With create off, an id the store does not know gives
// E_INVALIDARG. The variant is only borrowed, as SetValue copies it.
HRESULT WriteOne(BYTE* context, PROPID id, const PROPVARIANT& value)
{
    if (!context)
        return E_INVALIDARG;
    const PROPSPEC propSpec = SpecOf(id);
    return ItemOf(context)->Properties().WriteValues(1, &propSpec, &value, false);
}

} // namespace

HRESULT wiasWritePropLong(BYTE* context, PROPID id, LONG value)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return WriteOne(context, id, v);
}

HRESULT wiasWritePropStr(BYTE* context, PROPID id, BSTR value)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = value;
    return WriteOne(context, id, v);
}

HRESULT wiasWritePropGuid(BYTE* context, PROPID id, GUID value)
{
    PROPVARIANT v;
    PropVariantInit(&v);
    v.vt = VT_CLSID;
    // Points at the by-value parameter, which is enough because the store copies the GUID before
    // this function returns.
    v.puuid = &value;
    return WriteOne(context, id, v);
}

HRESULT wiasWriteMultiple(BYTE* context, ULONG count, const PROPSPEC* specs, const PROPVARIANT* values)
{
    if (!context || !specs || !values || count == 0)
        return E_INVALIDARG;
    // Passing true lets unknown ids be created. Such a property has no attributes yet, so
    // applications cannot write it until wiasSetItemPropAttribs has run.
    return ItemOf(context)->Properties().WriteValues(count, specs, values, true);
}

HRESULT wiasSetItemPropNames(BYTE* context, LONG count, PROPID* ids, LPOLESTR* names)
{
    if (!context || !ids || !names || count <= 0)
        return E_INVALIDARG;
    // The check for a positive count must come before this cast, since -1 would turn into
    // 4294967295 entries.
    return ItemOf(context)->Properties().SetNames(static_cast<ULONG>(count), ids, names);
}

HRESULT wiasSetItemPropAttribs(BYTE* context, LONG count, PROPSPEC* specs, WIA_PROPERTY_INFO* infos)
{
    if (!context || !specs || !infos || count <= 0)
        return E_INVALIDARG;
    return ItemOf(context)->Properties().SetAttributes(static_cast<ULONG>(count), specs, infos);
}

HRESULT wiasValidateItemProperties(BYTE* context, ULONG count, const PROPSPEC* specs)
{
    if (!context || (count && !specs))
        return E_INVALIDARG;
    // Works on a copy, so all checks see the properties as they were at one moment and no lock is
    // held meanwhile.
    const std::vector<WiaStoredProperty> properties = ItemOf(context)->Properties().Snapshot();
    for (ULONG i = 0; i < count; ++i)
    {
        const WiaStoredProperty* found = nullptr;
        for (const WiaStoredProperty& property : properties)
        {
            if (specs[i].ulKind == PRSPEC_PROPID ? property.Id() == specs[i].propid
                                                 : specs[i].lpwstr && property.Name() == specs[i].lpwstr)
            {
                found = &property;
                break;
            }
        }
        if (!found)
            return E_INVALIDARG;
        // CheckWrite also demands the write flag, so naming a read-only property ends the
        // validation with E_ACCESSDENIED.
        const HRESULT hr = found->CheckWrite(found->Value());
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Builds two parallel arrays, ids and changed flags, without duplicate ids. For specs 5 and 7 and
// ids 7 and 9 there is room for four entries, but the result is 5, 7, 9 with flags TRUE, TRUE,
// FALSE and cProps 3. The caller releases the arrays with wiasFreePropContext.
HRESULT wiasCreatePropContext(ULONG specCount, PROPSPEC* specs, ULONG idCount, PROPID* ids,
                              WIA_PROPERTY_CONTEXT* propContext)
{
    if (!propContext || (specCount > 0 && !specs) || (idCount > 0 && !ids))
        return E_INVALIDARG;
    // Cleared before anything else can fail, so that after an error the context holds no stray
    // pointers.
    std::memset(propContext, 0, sizeof(*propContext));
    const ULONG total = specCount + idCount;
    if (total == 0)
        return E_INVALIDARG;
    auto* props = static_cast<PROPID*>(CoTaskMemAlloc(sizeof(PROPID) * total));
    auto* changed = static_cast<BOOL*>(CoTaskMemAlloc(sizeof(BOOL) * total));
    if (!props || !changed)
    {
        // One of the two allocations may have succeeded; freeing the null one does nothing.
        CoTaskMemFree(props);
        CoTaskMemFree(changed);
        return E_OUTOFMEMORY;
    }
    ULONG n = 0;
    const auto add = [&](PROPID id, BOOL isChanged)
    {
        for (ULONG i = 0; i < n; ++i)
        {
            if (props[i] == id)
            {
                // Repeated ids are merged, and a TRUE is never turned back into FALSE by a later
                // mention.
                changed[i] = changed[i] || isChanged;
                return;
            }
        }
        props[n] = id;
        changed[n] = isChanged;
        ++n;
    };
    // Properties named by the specifications are the ones being written.
    for (ULONG i = 0; i < specCount; ++i)
    {
        // Specs that give a name are skipped, since the context records ids only and no item is at
        // hand to look the name up.
        if (specs[i].ulKind == PRSPEC_PROPID)
            add(specs[i].propid, TRUE);
    }
    for (ULONG i = 0; i < idCount; ++i)
        add(ids[i], FALSE);
    propContext->cProps = n;
    propContext->pProps = props;
    propContext->pChanged = changed;
    return S_OK;
}

HRESULT wiasFreePropContext(WIA_PROPERTY_CONTEXT* propContext)
{
    if (!propContext)
        return E_INVALIDARG;
    CoTaskMemFree(propContext->pProps);
    CoTaskMemFree(propContext->pChanged);
    // Zeroing the pointers makes a second call on the same context harmless. The structure itself
    // stays the caller's.
    std::memset(propContext, 0, sizeof(*propContext));
    return S_OK;
}

HRESULT wiasIsPropChanged(PROPID id, WIA_PROPERTY_CONTEXT* propContext, BOOL* changed)
{
    if (!propContext || !changed)
        return E_INVALIDARG;
    for (ULONG i = 0; i < propContext->cProps; ++i)
    {
        if (propContext->pProps[i] == id)
        {
            *changed = propContext->pChanged[i];
            return S_OK;
        }
    }
    *changed = FALSE;
    // An id outside the context is an error, not merely unchanged, though the output is still set
    // to FALSE.
    return E_INVALIDARG;
}

// Changes the flag of an id already in the context. It never adds one, because the arrays were
// allocated at a fixed size.
HRESULT wiasSetPropChanged(PROPID id, WIA_PROPERTY_CONTEXT* propContext, BOOL changed)
{
    if (!propContext)
        return E_INVALIDARG;
    for (ULONG i = 0; i < propContext->cProps; ++i)
    {
        if (propContext->pProps[i] == id)
        {
            propContext->pChanged[i] = changed;
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

HRESULT wiasQueueEvent(BSTR deviceId, const GUID* event, BSTR fullItemName)
{
    if (!deviceId || !event || !fullItemName)
        return E_INVALIDARG;
    EventQueue& queue = Events();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        // The queue keeps its own UTF-8 strings and a copy of the GUID, so the driver may free its
        // arguments as soon as this returns.
        queue.events.push_back({BstrToUtf8(deviceId), *event, BstrToUtf8(fullItemName)});
    }
    // Notifying after the lock is released spares a woken thread from blocking on the mutex at
    // once.
    queue.ready.notify_all();
    return S_OK;
}

// Copies and clears under one lock, so an event queued meanwhile is either in this result or left
// for the next call, never lost. With nothing queued the result is empty.
std::vector<WiaQueuedEvent> TakeWiaEvents()
{
    EventQueue& queue = Events();
    std::lock_guard<std::mutex> lock(queue.mutex);
    std::vector<WiaQueuedEvent> events(queue.events.begin(), queue.events.end());
    queue.events.clear();
    return events;
}

bool WaitForWiaEvent(int timeoutMs)
{
    EventQueue& queue = Events();
    std::unique_lock<std::mutex> lock(queue.mutex);
    // The condition is tested before waiting and after each wake-up, so an event queued earlier
    // returns true at once and a spurious wake-up does not end the wait. The event stays in the
    // queue; with several consumers, another may take it before the caller does.
    return queue.ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return !queue.events.empty(); });
}

/*
 * Builds property records from typed values and flattens them into parallel arrays for the WIA
 * service. The adders share one path: check the arguments, drop a record with the same id, get a
 * zeroed record from NewRecord, fill the union members that fit the type, and hand it to Add,
 * which takes it over. ReleaseRecord later reads the type and access flags to decide what to free,
 * so these must describe what was stored. Nothing reaches an item until SetItemProperties runs,
 * and that call leaves the records in place.
 */
#include "wiadriver/cwiapropertymanager.h"

#include "wiadriver/wiadriverlog.h"

#include "platform/wia/wiaservice.h"

#include <cstring>

CWIAPropertyManager::CWIAPropertyManager() : m_records(10)
{
}

CWIAPropertyManager::~CWIAPropertyManager()
{
    // The array holds bare pointers, so the records have to be released while it can still be
    // walked.
    for (int i = 0; i < m_records.Size(); ++i)
        ReleaseRecord(m_records[i]);
    m_records.Destroy();
}

// Frees a record with the counterpart of each allocator used by the adders: LocalFree for list
// copies, SysFreeString for a string, CoTaskMemFree for a GUID and for the record itself.
void CWIAPropertyManager::ReleaseRecord(PropertyRecord* record)
{
    if (!record)
        return;
    // Only what the record owns: list copies, a string, a GUID copy. Vector
    // values point at the caller's arrays and stay.
    if ((record->info.lAccessFlags & WIA_PROP_LIST) != 0)
    {
        // List and ListGuid overlap in the ValidVal union, so the type decides which member's
        // pointer is read.
        if (record->info.vt == VT_CLSID)
            LocalFree(record->info.ValidVal.ListGuid.pList);
        else
            LocalFree(record->info.ValidVal.List.pList);
    }
    // Both tests compare the whole type. A string vector has VT_VECTOR | VT_BSTR, which is not
    // equal to VT_BSTR, so the caller's strings are left alone.
    if (record->value.vt == VT_BSTR)
        SysFreeString(record->value.bstrVal);
    else if (record->value.vt == VT_CLSID)
        CoTaskMemFree(record->value.puuid);
    // Last, because the tests above still read the record's fields.
    CoTaskMemFree(record);
}

// Stores the name pointer without copying it; the cast only satisfies the field's type. The id
// goes in twice, as id for lookups and names and as propSpec for the value and attribute calls.
PropertyRecord* CWIAPropertyManager::NewRecord(PROPID id, LPCWSTR name, ULONG access, VARTYPE vt)
{
    auto* record = static_cast<PropertyRecord*>(CoTaskMemAlloc(sizeof(PropertyRecord)));
    if (!record)
        return nullptr;
    // Zeroing leaves the union pointers null, so a record that is only partly filled holds no
    // stray address.
    std::memset(record, 0, sizeof(*record));
    PropVariantInit(&record->value);
    record->name = const_cast<LPOLESTR>(name);
    record->id = id;
    // Set after PropVariantInit, which resets the type to VT_EMPTY. The same type goes into info
    // below, and ReleaseRecord consults both.
    record->value.vt = vt;
    record->propSpec.ulKind = PRSPEC_PROPID;
    record->propSpec.propid = id;
    record->info.lAccessFlags = access;
    record->info.vt = vt;
    return record;
}

// Takes ownership whatever the outcome: if the append fails, the record is freed here with all it
// owns. An adder must therefore not touch or free the record after this call.
HRESULT CWIAPropertyManager::Add(PropertyRecord* record)
{
    if (m_records.Append(record) < 0)
    {
        ReleaseRecord(record);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The result still belongs to the manager and dangles once the id is removed or added again. Null
// means that the id is not in the batch.
PropertyRecord* CWIAPropertyManager::FindProperty(PROPID id)
{
    for (int i = 0; i < m_records.Size(); ++i)
    {
        if (m_records[i]->id == id)
            return m_records[i];
    }
    return nullptr;
}

// Stopping at the first match is enough, because the adders call this before appending and so keep
// ids unique. An unknown id is ignored, which lets them call it unconditionally.
void CWIAPropertyManager::RemoveProperty(PROPID id)
{
    int index = -1;
    for (int i = 0; i < m_records.Size(); ++i)
    {
        if (m_records[i]->id == id)
        {
            index = i;
            break;
        }
    }
    if (index < 0)
        return;
    PropertyRecord* record = m_records[index];
    // Taken out of the array first, so that the array does not refer to freed memory at any point.
    m_records.RemoveAt(index);
    ReleaseRecord(record);
}

HRESULT CWIAPropertyManager::AddLongProperty(PROPID id, LPCWSTR name, ULONG access, LONG value)
{
    if (!name)
        return E_INVALIDARG;
    // Runs after the name check, so a null name leaves an existing record alone. If memory then
    // runs short, the earlier record is already gone and the id is missing from the batch.
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_I4);
    if (!record)
        return E_OUTOFMEMORY;
    record->value.lVal = value;
    return Add(record);
}

HRESULT CWIAPropertyManager::AddUnsignedProperty(PROPID id, LPCWSTR name, ULONG access, ULONG value)
{
    if (!name)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_UI4);
    if (!record)
        return E_OUTOFMEMORY;
    record->value.ulVal = value;
    return Add(record);
}

// Both bounds are inclusive, for the nominal as well as the current value. With minimum 50 and
// maximum 600, a current value of 600 is accepted and 601 is refused before the earlier record is
// dropped. The step is stored as given.
HRESULT CWIAPropertyManager::AddRangeProperty(PROPID id, LPCWSTR name, ULONG access, LONG current,
                                              LONG nominal, LONG minimum, LONG maximum, LONG step)
{
    if (!name || maximum < minimum || nominal < minimum || nominal > maximum || current < minimum ||
        current > maximum)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_I4);
    if (!record)
        return E_INVALIDARG;
    record->value.lVal = current;
    record->info.ValidVal.Range.Min = minimum;
    record->info.ValidVal.Range.Nom = nominal;
    record->info.ValidVal.Range.Max = maximum;
    record->info.ValidVal.Range.Inc = step;
    return Add(record);
}

HRESULT CWIAPropertyManager::AddUnsignedRangeProperty(PROPID id, LPCWSTR name, ULONG access, ULONG current,
                                                      ULONG nominal, ULONG minimum, ULONG maximum, ULONG step)
{
    if (!name || maximum < minimum || nominal < minimum || nominal > maximum || current < minimum ||
        current > maximum)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_UI4);
    if (!record)
        return E_INVALIDARG;
    record->value.ulVal = current;
    // The Range fields are signed, so the values are cast after the unsigned comparisons above. A
    // maximum of 0xFFFFFFFF is stored as -1 with the same bits; the VT_UI4 type tells how to read
    // them.
    record->info.ValidVal.Range.Min = static_cast<LONG>(minimum);
    record->info.ValidVal.Range.Nom = static_cast<LONG>(nominal);
    record->info.ValidVal.Range.Max = static_cast<LONG>(maximum);
    record->info.ValidVal.Range.Inc = static_cast<LONG>(step);
    return Add(record);
}

// Access must include WIA_PROP_LIST, since ReleaseRecord frees the copied values only when it sees
// that flag. Current and nominal are not compared with the list.
HRESULT CWIAPropertyManager::AddListProperty(PROPID id, LPCWSTR name, ULONG access, LONG current,
                                             LONG nominal, ULONG count, const LONG* values)
{
    if (!name || !values || count == 0)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_I4);
    if (!record)
        return E_OUTOFMEMORY;
    // The caller's array may go away after the call, as the values are copied: three values take
    // 12 bytes.
    auto* copy = static_cast<LONG*>(LocalAlloc(LPTR, sizeof(LONG) * count));
    if (!copy)
    {
        // The record owns nothing else yet, so freeing the bare block is enough.
        CoTaskMemFree(record);
        return E_OUTOFMEMORY;
    }
    std::memcpy(copy, values, sizeof(LONG) * count);
    record->value.lVal = current;
    record->info.ValidVal.List.cNumList = static_cast<LONG>(count);
    record->info.ValidVal.List.Nom = nominal;
    record->info.ValidVal.List.pList = reinterpret_cast<BYTE*>(copy);
    return Add(record);
}

// The starting value doubles as the nominal one. It is not compared with validBits.
HRESULT CWIAPropertyManager::AddFlagProperty(PROPID id, LPCWSTR name, ULONG access, LONG value,
                                             LONG validBits)
{
    if (!name)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_I4);
    if (!record)
        return E_OUTOFMEMORY;
    record->value.lVal = value;
    record->info.ValidVal.Flag.Nom = value;
    record->info.ValidVal.Flag.ValidBits = validBits;
    return Add(record);
}

HRESULT CWIAPropertyManager::AddStringProperty(PROPID id, LPCWSTR name, ULONG access, LPCWSTR text)
{
    if (!name || !text)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_BSTR);
    if (!record)
        return E_OUTOFMEMORY;
    // The text is copied into a BSTR that the record owns, so unlike the name it need not outlive
    // the call.
    record->value.bstrVal = SysAllocString(text);
    if (!record->value.bstrVal)
    {
        CoTaskMemFree(record);
        return E_OUTOFMEMORY;
    }
    return Add(record);
}

HRESULT CWIAPropertyManager::AddGuidProperty(PROPID id, LPCWSTR name, ULONG access, const GUID& guid)
{
    if (!name)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_CLSID);
    if (!record)
        return E_OUTOFMEMORY;
    record->value.puuid = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!record->value.puuid)
    {
        CoTaskMemFree(record);
        return E_OUTOFMEMORY;
    }
    *record->value.puuid = guid;
    return Add(record);
}

// Owns two blocks, the current GUID in the value and the copied list in ValidVal; the nominal GUID
// is stored inline. As with the number list, access must include WIA_PROP_LIST for the copy to be
// freed.
HRESULT CWIAPropertyManager::AddGuidListProperty(PROPID id, LPCWSTR name, ULONG access, const GUID& current,
                                                 const GUID& nominal, ULONG count, const GUID* guids)
{
    if (!name)
        return E_INVALIDARG;
    RemoveProperty(id);
    if (!guids || count == 0)
        return E_INVALIDARG;
    PropertyRecord* record = NewRecord(id, name, access, VT_CLSID);
    if (!record)
        return E_OUTOFMEMORY;
    record->value.puuid = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    auto* copy = static_cast<GUID*>(LocalAlloc(LPTR, sizeof(GUID) * count));
    // Both allocations are tested together. Either may have succeeded, so both are freed; the two
    // free functions accept null.
    if (!record->value.puuid || !copy)
    {
        CoTaskMemFree(record->value.puuid);
        LocalFree(copy);
        CoTaskMemFree(record);
        return E_OUTOFMEMORY;
    }
    *record->value.puuid = current;
    std::memcpy(static_cast<void*>(copy), guids, sizeof(GUID) * count);
    record->info.ValidVal.ListGuid.cNumList = static_cast<LONG>(count);
    record->info.ValidVal.ListGuid.Nom = nominal;
    record->info.ValidVal.ListGuid.pList = copy;
    return Add(record);
}

// The pointer is kept, not copied, so the array must stay valid and unchanged for as long as the
// record is in use. The const_cast only fits the field's type; this class does not write through
// it.
HRESULT CWIAPropertyManager::AddLongVectorProperty(PROPID id, LPCWSTR name, ULONG access, ULONG count,
                                                   const LONG* values)
{
    if (!name || !values || count == 0)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_VECTOR | VT_I4);
    if (!record)
        return E_OUTOFMEMORY;
    record->value.cal.cElems = count;
    record->value.cal.pElems = const_cast<LONG*>(values);
    return Add(record);
}

// Unlike the other two vector adders, this one accepts a null pointer and a count of zero, which
// gives an empty vector.
HRESULT CWIAPropertyManager::AddByteVectorProperty(PROPID id, LPCWSTR name, ULONG access, const BYTE* bytes,
                                                   ULONG count)
{
    if (!name)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_VECTOR | VT_UI1);
    if (!record)
        return E_OUTOFMEMORY;
    record->value.caub.cElems = count;
    record->value.caub.pElems = const_cast<BYTE*>(bytes);
    return Add(record);
}

HRESULT CWIAPropertyManager::AddStringVectorProperty(PROPID id, LPCWSTR name, ULONG access, ULONG count,
                                                     const BSTR* strings)
{
    if (!name || !strings || count == 0)
        return E_INVALIDARG;
    RemoveProperty(id);
    PropertyRecord* record = NewRecord(id, name, access, VT_VECTOR | VT_BSTR);
    if (!record)
        return E_OUTOFMEMORY;
    record->value.cabstr.cElems = count;
    record->value.cabstr.pElems = const_cast<BSTR*>(strings);
    return Add(record);
}

// Sends the batch in the order names, values, attributes, and stops at the first failing call.
// Calls that already succeeded are not undone, so a failure can leave the item partly set up. An
// empty batch succeeds without calling the service.
HRESULT CWIAPropertyManager::SetItemProperties(BYTE* context)
{
    if (!context)
        return E_INVALIDARG;
    const int n = m_records.Size();
    if (n == 0)
        return S_OK;
    auto* names = static_cast<LPOLESTR*>(CoTaskMemAlloc(sizeof(LPOLESTR) * n));
    auto* ids = static_cast<PROPID*>(CoTaskMemAlloc(sizeof(PROPID) * n));
    auto* values = static_cast<PROPVARIANT*>(CoTaskMemAlloc(sizeof(PROPVARIANT) * n));
    auto* specs = static_cast<PROPSPEC*>(CoTaskMemAlloc(sizeof(PROPSPEC) * n));
    auto* infos = static_cast<WIA_PROPERTY_INFO*>(CoTaskMemAlloc(sizeof(WIA_PROPERTY_INFO) * n));
    HRESULT hr = S_OK;
    // The five allocations are checked at once; the frees at the end cope with those that are
    // null.
    if (!names || !ids || !values || !specs || !infos)
    {
        hr = E_OUTOFMEMORY;
        WIAS_ERROR("CWIAPropertyManager::SetItemProperties",
                   "CWIAPropertyManager::SetItemProperties, failed to allocate memory for property arrays");
    }
    if (SUCCEEDED(hr))
    {
        for (int i = 0; i < n; ++i)
        {
            const PropertyRecord* record = m_records[i];
            names[i] = record->name;
            ids[i] = record->id;
            // A shallow copy: strings, GUIDs and vectors still point into the record or the
            // caller's arrays. Index i means the same property in all five arrays.
            values[i] = record->value;
            specs[i] = record->propSpec;
            infos[i] = record->info;
        }
        hr = wiasSetItemPropNames(context, n, ids, names);
        if (FAILED(hr))
            WIAS_ERROR("CWIAPropertyManager::SetItemProperties",
                       "CWIAPropertyManager::SetItemProperties, wiasSetItemPropNames failed");
    }
    if (SUCCEEDED(hr))
    {
        hr = wiasWriteMultiple(context, static_cast<ULONG>(n), specs, values);
        if (FAILED(hr))
            WIAS_ERROR("CWIAPropertyManager::SetItemProperties",
                       "CWIAPropertyManager::SetItemProperties, wiasWriteMultiple failed");
    }
    if (SUCCEEDED(hr))
    {
        hr = wiasSetItemPropAttribs(context, n, specs, infos);
        if (FAILED(hr))
            WIAS_ERROR("CWIAPropertyManager::SetItemProperties",
                       "CWIAPropertyManager::SetItemProperties, wiasSetItemPropAttribs failed");
    }
    CoTaskMemFree(names);
    CoTaskMemFree(ids);
    // Only the array is freed. Clearing the variants in it would free strings and GUIDs that the
    // records still own.
    CoTaskMemFree(values);
    CoTaskMemFree(specs);
    CoTaskMemFree(infos);
    return hr;
}

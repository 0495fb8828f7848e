#pragma once

// Collects the properties of one batch for one item, each with its value
// and valid values, and writes the batch to the item in three service calls
// (names, values, attributes). Records are written in the order added;
// adding an id again replaces the earlier record, which moves to the end.
//
// Ownership: a record owns the copy of a list's values, a string value and a
// GUID value. Names and the arrays of vector values are the caller's: they
// must outlive the manager (the driver passes constants).

#include "wiadriver/growablearray.h"

#include "platform/wia/wiatypes.h"

struct PropertyRecord
{
    LPOLESTR name;
    PROPID id;
    PROPVARIANT value;
    PROPSPEC propSpec;
    WIA_PROPERTY_INFO info;
};

class CWIAPropertyManager
{
public:
    CWIAPropertyManager();
    ~CWIAPropertyManager();
    CWIAPropertyManager(const CWIAPropertyManager&) = delete;
    CWIAPropertyManager& operator=(const CWIAPropertyManager&) = delete;

    HRESULT AddLongProperty(PROPID id, LPCWSTR name, ULONG access, LONG value);
    HRESULT AddUnsignedProperty(PROPID id, LPCWSTR name, ULONG access, ULONG value);
    HRESULT AddRangeProperty(PROPID id, LPCWSTR name, ULONG access, LONG current, LONG nominal, LONG minimum,
                             LONG maximum, LONG step);
    HRESULT AddUnsignedRangeProperty(PROPID id, LPCWSTR name, ULONG access, ULONG current, ULONG nominal,
                                     ULONG minimum, ULONG maximum, ULONG step);
    HRESULT AddListProperty(PROPID id, LPCWSTR name, ULONG access, LONG current, LONG nominal, ULONG count,
                            const LONG* values);
    HRESULT AddFlagProperty(PROPID id, LPCWSTR name, ULONG access, LONG value, LONG validBits);
    HRESULT AddStringProperty(PROPID id, LPCWSTR name, ULONG access, LPCWSTR text);
    HRESULT AddGuidProperty(PROPID id, LPCWSTR name, ULONG access, const GUID& guid);
    HRESULT AddGuidListProperty(PROPID id, LPCWSTR name, ULONG access, const GUID& current,
                                const GUID& nominal, ULONG count, const GUID* guids);
    HRESULT AddLongVectorProperty(PROPID id, LPCWSTR name, ULONG access, ULONG count, const LONG* values);
    HRESULT AddByteVectorProperty(PROPID id, LPCWSTR name, ULONG access, const BYTE* bytes, ULONG count);
    HRESULT AddStringVectorProperty(PROPID id, LPCWSTR name, ULONG access, ULONG count, const BSTR* strings);

    PropertyRecord* FindProperty(PROPID id);
    void RemoveProperty(PROPID id);
    HRESULT SetItemProperties(BYTE* context);

    int Count() const { return m_records.Size(); }
    const PropertyRecord* At(int index) const { return m_records[index]; }

private:
    // A zeroed record, not yet in the list; null when memory is short.
    PropertyRecord* NewRecord(PROPID id, LPCWSTR name, ULONG access, VARTYPE vt);
    HRESULT Add(PropertyRecord* record);
    static void ReleaseRecord(PropertyRecord* record);

    GrowableArray<PropertyRecord*> m_records;
};

/*
 * Stores the properties of one item and decides which values an application may write. Properties
 * come into being when they are named or by a creating write, and attributes can only be set on
 * those that exist. Each public method of the store holds one mutex for its whole batch, while
 * Find relies on its caller to hold it. Each property owns deep copies of its value and its
 * valid-value lists, and m_info points into those lists, so a copied property must have its
 * pointers redirected.
 */
#include "platform/wia/wiapropertystore.h"

#include <cstring>

namespace
{

// Tells whether the valid values are a list reached through a pointer, which needs an owned copy;
// ranges and flags lie inside the structure itself.
bool IsListKind(const WIA_PROPERTY_INFO& info)
{
    return (info.lAccessFlags & WIA_PROP_LIST) != 0;
}

// Widens the integer types below to 64 bits, so that signed and unsigned values compare by number:
// a VT_UI4 of 4294967295 stays that and does not become -1. For other types number is left
// untouched and the caller refuses the value.
bool NumberOf(const PROPVARIANT& value, LONGLONG& number)
{
    switch (value.vt)
    {
    case VT_I4:
        number = value.lVal;
        return true;
    case VT_UI4:
        number = value.ulVal;
        return true;
    case VT_I2:
        number = value.iVal;
        return true;
    case VT_UI2:
        number = value.uiVal;
        return true;
    case VT_I1:
        number = value.cVal;
        return true;
    case VT_UI1:
        number = value.bVal;
        return true;
    default:
        return false;
    }
}

} // namespace

WiaStoredProperty::WiaStoredProperty(PROPID id) : m_id(id)
{
    PropVariantInit(&m_value);
    std::memset(&m_info, 0, sizeof(m_info));
}

WiaStoredProperty::WiaStoredProperty(const WiaStoredProperty& other) : m_id(other.m_id)
{
    // CopyFrom clears m_value before filling it, so it must be a valid empty variant by then.
    PropVariantInit(&m_value);
    std::memset(&m_info, 0, sizeof(m_info));
    CopyFrom(other);
}

WiaStoredProperty& WiaStoredProperty::operator=(const WiaStoredProperty& other)
{
    // CopyFrom clears the target before it reads the source, so a self-assignment would lose the
    // value.
    if (this != &other)
        CopyFrom(other);
    return *this;
}

WiaStoredProperty::~WiaStoredProperty()
{
    PropVariantClear(&m_value);
}

void WiaStoredProperty::CopyFrom(const WiaStoredProperty& other)
{
    m_id = other.m_id;
    m_name = other.m_name;
    PropVariantClear(&m_value);
    // A copy that runs out of memory leaves the value empty.
    PropVariantCopy(&m_value, &other.m_value);
    // Until FixListPointers runs below, pList still points into the other object's vector.
    m_info = other.m_info;
    m_hasInfo = other.m_hasInfo;
    m_listLongs = other.m_listLongs;
    m_listGuids = other.m_listGuids;
    FixListPointers();
}

// Points the valid-value list at this object's own vector, or at null when the list is empty. It
// must run after each change of m_info or the vectors. That includes the copies made when the
// store's vector grows, since otherwise pList would refer to memory of a destroyed element.
void WiaStoredProperty::FixListPointers()
{
    if (!m_hasInfo || !IsListKind(m_info))
        return;
    if (m_info.vt == VT_CLSID)
        m_info.ValidVal.ListGuid.pList = m_listGuids.empty() ? nullptr : m_listGuids.data();
    else
        m_info.ValidVal.List.pList =
            m_listLongs.empty() ? nullptr : reinterpret_cast<BYTE*>(m_listLongs.data());
}

// Copies first and releases the old value only afterwards, so a failed copy leaves the property as
// it was.
HRESULT WiaStoredProperty::SetValue(const PROPVARIANT& value)
{
    PROPVARIANT copy;
    const HRESULT hr = PropVariantCopy(&copy, &value);
    if (FAILED(hr))
        return hr;
    PropVariantClear(&m_value);
    // A plain structure assignment hands the copy's memory to m_value; clearing copy as well would
    // free it twice.
    m_value = copy;
    return S_OK;
}

// Checks and copies a list into local vectors before touching any member, so a refused info leaves
// the earlier attributes in force.
HRESULT WiaStoredProperty::SetInfo(const WIA_PROPERTY_INFO& info)
{
    std::vector<LONG> longs;
    std::vector<GUID> guids;
    if (IsListKind(info))
    {
        if (info.vt == VT_CLSID)
        {
            const LONG n = info.ValidVal.ListGuid.cNumList;
            if (n < 0 || (n > 0 && !info.ValidVal.ListGuid.pList))
                return E_INVALIDARG;
            guids.assign(info.ValidVal.ListGuid.pList, info.ValidVal.ListGuid.pList + n);
        }
        else if (info.vt == VT_I4 || info.vt == VT_UI4)
        {
            const LONG n = info.ValidVal.List.cNumList;
            if (n < 0 || (n > 0 && !info.ValidVal.List.pList))
                return E_INVALIDARG;
            // VT_UI4 lists are kept as LONG too; CheckWrite turns the bits back into unsigned
            // numbers.
            const auto* values = reinterpret_cast<const LONG*>(info.ValidVal.List.pList);
            longs.assign(values, values + n);
        }
        else
        {
            // Lists of other types (floats, strings) are not kept.
            return E_INVALIDARG;
        }
    }
    m_info = info;
    m_hasInfo = true;
    // For a range, flag or plain property both vectors are empty here, which drops the list of
    // earlier attributes.
    m_listLongs.swap(longs);
    m_listGuids.swap(guids);
    FixListPointers();
    return S_OK;
}

HRESULT WiaStoredProperty::CheckWrite(const PROPVARIANT& value) const
{
    // A property that never got attributes counts as read-only.
    if (!m_hasInfo || !(m_info.lAccessFlags & WIA_PROP_WRITE))
        return E_ACCESSDENIED;
    const ULONG flags = m_info.lAccessFlags;
    // List, range and flag are tried in this order, and the first one set decides alone.
    if (flags & WIA_PROP_LIST)
    {
        if (m_info.vt == VT_CLSID)
        {
            if (value.vt != VT_CLSID || !value.puuid)
                return E_INVALIDARG;
            for (const GUID& guid : m_listGuids)
            {
                if (guid == *value.puuid)
                    return S_OK;
            }
            return E_INVALIDARG;
        }
        LONGLONG number = 0;
        if (!NumberOf(value, number))
            return E_INVALIDARG;
        for (LONG entry : m_listLongs)
        {
            // For VT_UI4 an entry stored as -1 stands for 4294967295, so it must be widened
            // without its sign to match the number.
            const LONGLONG listed =
                m_info.vt == VT_UI4 ? static_cast<LONGLONG>(static_cast<ULONG>(entry)) : entry;
            if (listed == number)
                return S_OK;
        }
        return E_INVALIDARG;
    }
    if (flags & WIA_PROP_RANGE)
    {
        LONGLONG number = 0;
        if (!NumberOf(value, number))
            return E_INVALIDARG;
        const bool isUnsigned = m_info.vt == VT_UI4;
        const auto widen = [isUnsigned](LONG v)
        { return isUnsigned ? static_cast<LONGLONG>(static_cast<ULONG>(v)) : static_cast<LONGLONG>(v); };
        const LONGLONG min = widen(m_info.ValidVal.Range.Min);
        const LONGLONG max = widen(m_info.ValidVal.Range.Max);
        const LONGLONG step = widen(m_info.ValidVal.Range.Inc);
        if (number < min || number > max)
            return E_INVALIDARG;
        // Steps count from min, not from zero: with a range of 50 to 600 and a step of 100, 150
        // passes because 100 % 100 is 0, while 200 fails with a remainder of 50. A step of zero
        // skips the test, which also avoids dividing by zero.
        if (step > 0 && (number - min) % step != 0)
            return E_INVALIDARG;
        return S_OK;
    }
    if (flags & WIA_PROP_FLAG)
    {
        LONGLONG number = 0;
        if (!NumberOf(value, number))
            return E_INVALIDARG;
        const ULONG bits = static_cast<ULONG>(number);
        // With valid bits 0x5, the value 0x4 leaves nothing outside the mask and passes, while 0x2
        // leaves 0x2 and is refused.
        return (bits & ~static_cast<ULONG>(m_info.ValidVal.Flag.ValidBits)) == 0 ? S_OK : E_INVALIDARG;
    }
    // No valid values: any value of a type the store can keep.
    return value.vt == VT_EMPTY ? E_INVALIDARG : S_OK;
}

WiaStoredProperty* WiaPropertyStore::Find(const PROPSPEC& propSpec)
{
    return const_cast<WiaStoredProperty*>(static_cast<const WiaPropertyStore*>(this)->Find(propSpec));
}

// Searches in creation order and takes no lock, because its callers already hold the mutex, which
// is not recursive. The pointer is good only until m_properties grows or is replaced.
const WiaStoredProperty* WiaPropertyStore::Find(const PROPSPEC& propSpec) const
{
    for (const auto& property : m_properties)
    {
        if (propSpec.ulKind == PRSPEC_PROPID && property.Id() == propSpec.propid)
            return &property;
        if (propSpec.ulKind == PRSPEC_LPWSTR && propSpec.lpwstr && property.Name() == propSpec.lpwstr)
            return &property;
    }
    return nullptr;
}

HRESULT WiaPropertyStore::SetNames(ULONG count, const PROPID* ids, const LPOLESTR* names)
{
    if (count > 0 && (!ids || !names))
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    // All names are checked before the first property is created or renamed, so a null name
    // changes nothing.
    for (ULONG i = 0; i < count; ++i)
    {
        if (!names[i])
            return E_INVALIDARG;
    }
    for (ULONG i = 0; i < count; ++i)
    {
        PROPSPEC propSpec;
        propSpec.ulKind = PRSPEC_PROPID;
        propSpec.propid = ids[i];
        WiaStoredProperty* property = Find(propSpec);
        if (!property)
        {
            m_properties.emplace_back(ids[i]);
            property = &m_properties.back();
        }
        property->SetName(names[i]);
    }
    return S_OK;
}

// Works through the batch in order and stops at the first failure; entries before it stay written.
HRESULT WiaPropertyStore::WriteValues(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values,
                                      bool create)
{
    if (count > 0 && (!specs || !values))
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (ULONG i = 0; i < count; ++i)
    {
        WiaStoredProperty* property = Find(specs[i]);
        if (!property)
        {
            // A property can only be created from an id; an unknown name is refused even when
            // create is set.
            if (!create || specs[i].ulKind != PRSPEC_PROPID)
                return E_INVALIDARG;
            m_properties.emplace_back(specs[i].propid);
            property = &m_properties.back();
        }
        const HRESULT hr = property->SetValue(values[i]);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT WiaPropertyStore::SetAttributes(ULONG count, const PROPSPEC* specs, const WIA_PROPERTY_INFO* infos)
{
    if (count > 0 && (!specs || !infos))
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (ULONG i = 0; i < count; ++i)
    {
        WiaStoredProperty* property = Find(specs[i]);
        if (!property)
            return E_INVALIDARG;
        const HRESULT hr = property->SetInfo(infos[i]);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT WiaPropertyStore::ReadValues(ULONG count, const PROPSPEC* specs, PROPVARIANT* values) const
{
    if (count > 0 && (!specs || !values))
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    HRESULT result = S_OK;
    for (ULONG i = 0; i < count; ++i)
    {
        // Initialises without clearing, so whatever the caller's variant held before is not
        // released.
        PropVariantInit(&values[i]);
        const WiaStoredProperty* property = Find(specs[i]);
        if (!property)
        {
            result = S_FALSE;
            continue;
        }
        const HRESULT hr = PropVariantCopy(&values[i], &property->Value());
        if (FAILED(hr))
        {
            // On failure the copies already made are released, so the caller has none of them to
            // free.
            for (ULONG j = 0; j < i; ++j)
                PropVariantClear(&values[j]);
            return hr;
        }
    }
    return result;
}

HRESULT WiaPropertyStore::Read(PROPID id, PROPVARIANT* value) const
{
    PROPSPEC propSpec;
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = id;
    // The mutex is taken inside ReadValues; locking here as well would deadlock.
    return ReadValues(1, &propSpec, value);
}

bool WiaPropertyStore::Has(PROPID id) const
{
    PROPSPEC propSpec;
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = id;
    std::lock_guard<std::mutex> lock(m_mutex);
    return Find(propSpec) != nullptr;
}

HRESULT WiaPropertyStore::ApplicationWrite(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values)
{
    if (count == 0 || !specs || !values)
        return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    // First pass: only checks, so a refused value leaves the whole batch unwritten.
    for (ULONG i = 0; i < count; ++i)
    {
        const WiaStoredProperty* property = Find(specs[i]);
        if (!property)
            return E_INVALIDARG;
        const HRESULT hr = property->CheckWrite(values[i]);
        if (FAILED(hr))
            return hr;
    }
    // Even checked values can fail to copy, so the state before the second pass is kept for
    // undoing it.
    const std::vector<WiaStoredProperty> before = m_properties;
    for (ULONG i = 0; i < count; ++i)
    {
        // Find cannot return null here: the first pass found each spec, and the mutex has been
        // held since.
        const HRESULT hr = Find(specs[i])->SetValue(values[i]);
        if (FAILED(hr))
        {
            m_properties = before;
            return hr;
        }
    }
    return S_OK;
}

std::vector<WiaStoredProperty> WiaPropertyStore::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_properties;
}

void WiaPropertyStore::Restore(const std::vector<WiaStoredProperty>& snapshot)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_properties = snapshot;
}

#pragma once

// The properties of one item as the service keeps them: for each id, in the
// order created, its name, its value and its access flags with valid values,
// all deep copies owned by the store. Safe to use from several threads.

#include "platform/wia/wiatypes.h"

#include <mutex>
#include <string>
#include <vector>

// One property, owning every byte it points to.
class WiaStoredProperty
{
public:
    explicit WiaStoredProperty(PROPID id);
    WiaStoredProperty(const WiaStoredProperty& other);
    WiaStoredProperty& operator=(const WiaStoredProperty& other);
    ~WiaStoredProperty();

    PROPID Id() const { return m_id; }
    const std::wstring& Name() const { return m_name; }
    const PROPVARIANT& Value() const { return m_value; }
    // Valid-value lists point into this object.
    const WIA_PROPERTY_INFO& Info() const { return m_info; }
    bool HasInfo() const { return m_hasInfo; }

    void SetName(const std::wstring& name) { m_name = name; }
    HRESULT SetValue(const PROPVARIANT& value);
    HRESULT SetInfo(const WIA_PROPERTY_INFO& info);

    // Whether an application may write value: the write flag, then by the
    // valid-value kind: range (bounds, step), list (membership), flag (no
    // bit outside the valid bits). Range, list and flag properties take
    // only numbers (GUIDs for GUID lists). E_ACCESSDENIED for a read-only
    // property, E_INVALIDARG for a value outside the valid values.
    HRESULT CheckWrite(const PROPVARIANT& value) const;

private:
    void CopyFrom(const WiaStoredProperty& other);
    void FixListPointers();

    PROPID m_id;
    std::wstring m_name;
    PROPVARIANT m_value;
    WIA_PROPERTY_INFO m_info;
    bool m_hasInfo = false;
    std::vector<LONG> m_listLongs;
    std::vector<GUID> m_listGuids;
};

class WiaPropertyStore
{
public:
    // Creates missing properties; renames existing ones.
    HRESULT SetNames(ULONG count, const PROPID* ids, const LPOLESTR* names);
    // Writes without checks; creates what it does not find when create is set.
    HRESULT WriteValues(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values, bool create);
    HRESULT SetAttributes(ULONG count, const PROPSPEC* specs, const WIA_PROPERTY_INFO* infos);
    // Deep copies; S_FALSE when one or more properties are absent (those read
    // VT_EMPTY).
    HRESULT ReadValues(ULONG count, const PROPSPEC* specs, PROPVARIANT* values) const;
    // S_FALSE when absent.
    HRESULT Read(PROPID id, PROPVARIANT* value) const;
    bool Has(PROPID id) const;

    // An application's write: every value checked first (CheckWrite), then
    // all written; nothing is written when one fails.
    HRESULT ApplicationWrite(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values);

    // Whole-store copies, for rolling back a write that the driver refused.
    std::vector<WiaStoredProperty> Snapshot() const;
    void Restore(const std::vector<WiaStoredProperty>& snapshot);

private:
    // Property names are matched for PRSPEC_LPWSTR specs.
    WiaStoredProperty* Find(const PROPSPEC& propSpec);
    const WiaStoredProperty* Find(const PROPSPEC& propSpec) const;

    mutable std::mutex m_mutex;
    std::vector<WiaStoredProperty> m_properties;
};

/*
 * Builds and keeps the list of device events and commands that the driver reports. AddCapability
 * fills a separately allocated record, puts it into the list by value and frees the emptied shell,
 * so the GUID and string blocks pass to the list entry. The two counters mark where events end and
 * commands begin, and the getters compute their pointers from them. Initialize has to come before
 * AddCapability, which loads its texts from the module stored there.
 */
#include "wiadriver/cwiacapabilitymanager.h"

#include "wiadriver/wiadriverlog.h"

#include "platform/com/stringcopy.h"
#include "platform/com/stringtable.h"

#include <cstring>

namespace
{

// Size in characters of each string block, terminator included; allocation, clearing and copying
// must agree on it.
constexpr std::size_t kStringChars = MAX_PATH;

} // namespace

CWIACapabilityManager::CWIACapabilityManager() : m_list(10)
{
}

CWIACapabilityManager::~CWIACapabilityManager()
{
    Destroy();
}

HRESULT CWIACapabilityManager::Initialize(HINSTANCE module)
{
    if (!module)
        return E_INVALIDARG;
    m_hInstance = module;
    return S_OK;
}

HRESULT CWIACapabilityManager::AllocateCapability(WIA_DEV_CAP_DRV** capability)
{
    if (!capability)
        return E_INVALIDARG;
    *capability = nullptr;
    auto* record = static_cast<WIA_DEV_CAP_DRV*>(CoTaskMemAlloc(sizeof(WIA_DEV_CAP_DRV)));
    if (!record)
    {
        WIAS_ERROR("CWIACapabilityManager::AllocateCapability",
                   "Failed to allocate memory for WIA_DEV_CAP_DRV structure, hr = 0x%08X",
                   HRX(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    // Clearing the record first lets FreeCapability clean up after a failure at any later step:
    // members not reached yet are null, and CoTaskMemFree ignores null.
    std::memset(record, 0, sizeof(*record));
    HRESULT hr = S_OK;
    record->guid = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
    if (!record->guid)
    {
        hr = E_OUTOFMEMORY;
        WIAS_ERROR("CWIACapabilityManager::AllocateCapability",
                   "Failed to allocate memory for GUID member of WIA_DEV_CAP_DRV structure, hr = 0x%08X",
                   HRX(hr));
    }
    const struct
    {
        LPOLESTR* field;
        const char* message;
    } strings[] = {
        {&record->wszName,
         "Failed to allocate memory for LPOLESTR (wszName) member of WIA_DEV_CAP_DRV structure, hr = 0x%08X"},
        {&record->wszDescription, "Failed to allocate memory for LPOLESTR (wszDescription) member of "
                                  "WIA_DEV_CAP_DRV structure, hr = 0x%08X"},
        {&record->wszIcon,
         "Failed to allocate memory for LPOLESTR (wszIcon) member of WIA_DEV_CAP_DRV structure, hr = 0x%08X"},
    };
    // The loop stops at the first failure, including a GUID allocation that failed before it, so
    // hr keeps the first error.
    for (const auto& entry : strings)
    {
        if (FAILED(hr))
            break;
        *entry.field = static_cast<LPOLESTR>(CoTaskMemAlloc(kStringChars * sizeof(WCHAR)));
        if (!*entry.field)
        {
            hr = E_OUTOFMEMORY;
            WIAS_ERROR("CWIACapabilityManager::AllocateCapability", entry.message, HRX(hr));
        }
    }
    if (FAILED(hr))
    {
        FreeCapability(record, false);
        return hr;
    }
    *record->guid = GUID_NULL;
    std::memset(record->wszName, 0, kStringChars * sizeof(WCHAR));
    std::memset(record->wszDescription, 0, kStringChars * sizeof(WCHAR));
    std::memset(record->wszIcon, 0, kStringChars * sizeof(WCHAR));
    *capability = record;
    return S_OK;
}

// Pass inList as true for an entry inside the list's own storage: its GUID and strings are freed,
// but not the record, which is not a task memory block of its own. The members are set to null, so
// freeing the same entry again does no harm.
void CWIACapabilityManager::FreeCapability(WIA_DEV_CAP_DRV* capability, bool inList)
{
    if (!capability)
    {
        WIAS_ERROR("CWIACapabilityManager::FreeCapability",
                   "Invalid parameter, caller attempted to free a NULL WIA_DEV_CAP_DRV structure");
        return;
    }
    CoTaskMemFree(capability->guid);
    capability->guid = nullptr;
    CoTaskMemFree(capability->wszName);
    capability->wszName = nullptr;
    CoTaskMemFree(capability->wszDescription);
    capability->wszDescription = nullptr;
    CoTaskMemFree(capability->wszIcon);
    capability->wszIcon = nullptr;
    if (!inList)
        CoTaskMemFree(capability);
}

HRESULT CWIACapabilityManager::AddCapability(const GUID& guid, UINT nameId, UINT descriptionId, ULONG flags,
                                             LPCWSTR icon)
{
    if (!icon)
        return E_INVALIDARG;
    WIA_DEV_CAP_DRV* record = nullptr;
    HRESULT hr = AllocateCapability(&record);
    if (SUCCEEDED(hr) && !record)
    {
        hr = E_POINTER;
        WIAS_ERROR("CWIACapabilityManager::AddCapability",
                   "AllocateCapability failed to return a valid pointer, hr = 0x%08X", HRX(hr));
    }
    if (FAILED(hr))
    {
        WIAS_ERROR("CWIACapabilityManager::AddCapability",
                   "Cannot allocate memory for capability, hr = 0x%08X", HRX(hr));
        return hr;
    }
    record->ulFlags = flags;
    std::memcpy(record->guid, &guid, sizeof(GUID));

    WCHAR text[kStringChars];
    // LoadStringW returns 0 when the string is missing or empty, so a capability without a name is
    // refused. From here on each step runs only while hr is a success, and a failure ends at the
    // FreeCapability call at the bottom.
    if (LoadStringW(m_hInstance, nameId, text, static_cast<int>(kStringChars)) == 0)
    {
        hr = E_FAIL;
        WIAS_ERROR("CWIACapabilityManager::AddCapability",
                   "Failed to load the device capability name string %u from resources, hr = 0x%08X", nameId,
                   HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        hr = StringCchCopyW(record->wszName, kStringChars, text);
        if (FAILED(hr))
            WIAS_ERROR("CWIACapabilityManager::AddCapability",
                       "Failed to copy source string (%ws) to destination string, hr = 0x%08X", text,
                       HRX(hr));
    }
    if (SUCCEEDED(hr) && LoadStringW(m_hInstance, descriptionId, text, static_cast<int>(kStringChars)) == 0)
    {
        hr = E_FAIL;
        WIAS_ERROR(
            "CWIACapabilityManager::AddCapability",
            "Failed to load the device capability description string %u from DLL resource, hr = 0x%08X",
            descriptionId, HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        hr = StringCchCopyW(record->wszDescription, kStringChars, text);
        if (FAILED(hr))
            WIAS_ERROR("CWIACapabilityManager::AddCapability",
                       "Failed to copy source string (%ws) to destination string, hr = 0x%08X", text,
                       HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        // Copying at most kStringChars - 1 characters cuts an overlong icon text to fit, where
        // StringCchCopyW would report an error.
        hr = StringCchCopyNW(record->wszIcon, kStringChars, icon, kStringChars - 1);
        if (FAILED(hr))
            WIAS_ERROR("CWIACapabilityManager::AddCapability",
                       "Failed to copy source string (%ws) to destination string, hr = 0x%08X", icon,
                       HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        // Either event flag makes the record an event. Adding event A, command X and then event B
        // gives the order B, A, X with m_numEvents at 2, so events come out in reverse order of
        // adding and commands in the order added.
        const bool isEvent = (flags & (WIA_NOTIFICATION_EVENT | WIA_ACTION_EVENT)) != 0;
        const int index = isEvent ? m_list.Insert(0, *record) : m_list.Append(*record);
        if (index < 0)
        {
            // The list did not take the record, so the record still owns its blocks and they are
            // freed with it below.
            hr = E_OUTOFMEMORY;
        }
        else
        {
            if (isEvent)
                ++m_numEvents;
            else
                ++m_numCommands;
            // A mismatch is logged but does not fail the call; GetCommands depends on these
            // counters being right.
            const ULONG total = m_numEvents + m_numCommands;
            if (static_cast<ULONG>(m_list.Size()) != total)
                WIAS_ERROR("CWIACapabilityManager::AddCapability",
                           "Counted %u capabilities (%u events, %u commands), recorded %u..", total,
                           m_numEvents, m_numCommands, static_cast<unsigned>(m_list.Size()));
            // The entry owns the GUID block and the strings now.
            CoTaskMemFree(record);
            return S_OK;
        }
    }
    FreeCapability(record, false);
    return hr;
}

void CWIACapabilityManager::Destroy()
{
    // The blocks go first, because the list storage holds the only pointers to them. Pointers
    // handed out by the getters are invalid afterwards. Resetting the counters lets the list be
    // filled again from the start.
    for (int i = 0; i < m_list.Size(); ++i)
        FreeCapability(&m_list[i], true);
    m_list.Destroy();
    m_numEvents = 0;
    m_numCommands = 0;
}

WIA_DEV_CAP_DRV* CWIACapabilityManager::GetCapabilities()
{
    if (m_list.Size() == 0)
    {
        WIAS_ERROR("CWIACapabilityManager::GetCapabilities", "No capabilities to return");
        return nullptr;
    }
    // Points into the list, which keeps ownership; a later AddCapability can shift the records, so
    // fetch the pointer again after adding.
    return m_list.Data();
}

WIA_DEV_CAP_DRV* CWIACapabilityManager::GetEvents()
{
    if (m_numEvents == 0)
    {
        WIAS_ERROR("CWIACapabilityManager::GetEvents", "No events to return");
        return nullptr;
    }
    // Events sit at the front, so the pointer equals that of GetCapabilities; the caller must stop
    // after GetNumEvents records.
    return m_list.Data();
}

WIA_DEV_CAP_DRV* CWIACapabilityManager::GetCommands()
{
    if (m_numCommands == 0)
    {
        WIAS_ERROR("CWIACapabilityManager::GetCommands", "No commands to return");
        return nullptr;
    }
    // Skips the events: with 2 events and 3 commands this points at index 2, and GetNumCommands
    // records follow.
    return m_list.Data() + m_numEvents;
}

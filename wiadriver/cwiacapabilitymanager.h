#pragma once

// The events and commands the driver offers: one record per capability with
// its GUID, flags, name, description and icon, each string and GUID in task
// memory of its own owned by the list entry. Events sit in front (each new
// one is inserted first), commands behind them in the order added.

#include "wiadriver/growablearray.h"

#include "platform/wia/wiatypes.h"

class CWIACapabilityManager
{
public:
    CWIACapabilityManager();
    ~CWIACapabilityManager();
    CWIACapabilityManager(const CWIACapabilityManager&) = delete;
    CWIACapabilityManager& operator=(const CWIACapabilityManager&) = delete;

    HRESULT Initialize(HINSTANCE module);
    HRESULT AddCapability(const GUID& guid, UINT nameId, UINT descriptionId, ULONG flags, LPCWSTR icon);
    HRESULT AllocateCapability(WIA_DEV_CAP_DRV** capability);
    void FreeCapability(WIA_DEV_CAP_DRV* capability, bool inList);
    void Destroy();

    WIA_DEV_CAP_DRV* GetCapabilities();
    WIA_DEV_CAP_DRV* GetEvents();
    WIA_DEV_CAP_DRV* GetCommands();
    ULONG GetNumCapabilities() const { return m_numEvents + m_numCommands; }
    ULONG GetNumEvents() const { return m_numEvents; }
    ULONG GetNumCommands() const { return m_numCommands; }

private:
    HINSTANCE m_hInstance = nullptr;
    GrowableArray<WIA_DEV_CAP_DRV> m_list;
    ULONG m_numEvents = 0;
    ULONG m_numCommands = 0;
};

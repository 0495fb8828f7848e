// The driver's capability list: the events it can signal and the commands
// it accepts, filled on the first request.

#include "wiadriver/cwiadriver.h"

#include "wiadriver/wiadriverlog.h"

namespace
{

// One row of the capability table: the arguments of one AddCapability call, and the message to log
// if that call fails.
struct CapabilityRow
{
    // Points at the GUID constant, which is read only when the list is filled.
    const GUID* guid;
    UINT nameId;
    UINT descriptionId;
    ULONG flags;
    LPCWSTR icon;
    // Used as the format string of WIAS_ERROR with the result code as its one argument, so each
    // text needs exactly one conversion, the %08X.
    const char* failure;
};

// Rows are added from top to bottom, 14 events and then 5 commands. The name and description
// numbers together use each value from 200 to 237 once, so a new row needs numbers outside that
// range.
const CapabilityRow kCapabilities[] = {
    {&WIA_EVENT_DEVICE_CONNECTED, 200, 202, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_DEVICE_CONNECTED to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_DEVICE_DISCONNECTED, 201, 203, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_DEVICE_DISCONNECTED to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_POWER_SUSPEND, 212, 214, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_POWER_SUSPEND to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_POWER_RESUME, 213, 215, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_POWER_RESUME to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_TREE_UPDATED, 216, 217, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_TREE_UPDATED to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_SCAN_IMAGE, 206, 207, 3, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_SCAN_IMAGE to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_DEVICE_NOT_READY, 222, 223, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_DEVICE_NOT_READY to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_DEVICE_READY, 224, 225, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_DEVICE_READY to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_FLATBED_LID_OPEN, 226, 227, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_FLATBED_LID_OPEN to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_FLATBED_LID_CLOSED, 228, 229, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_FLATBED_LID_CLOSED to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_FEEDER_LOADED, 230, 231, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_FEEDER_LOADED to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_FEEDER_EMPTIED, 232, 233, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_FEEDER_EMPTIED to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_COVER_OPEN, 234, 235, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_COVER_OPEN to the list of capabilities, hr = 0x%08X"},
    {&WIA_EVENT_COVER_CLOSED, 236, 237, 1, L"sti.dll,-1001",
     "Failed to add WIA_EVENT_COVER_CLOSED to the list of capabilities, hr = 0x%08X"},
    {&WIA_CMD_SYNCHRONIZE, 204, 205, 0, L"sti.dll,-2000",
     "Failed to add WIA_CMD_SYNCHRONIZE to the list of capabilities, hr = 0x%08X"},
    {&WIA_CMD_DELETE_DEVICE_TREE, 210, 211, 0, L"sti.dll,-2005",
     "Failed to add WIA_CMD_DELETE_DEVICE_TREE to the list of capabilities, hr = 0x%08X"},
    {&WIA_CMD_BUILD_DEVICE_TREE, 208, 209, 0, L"sti.dll,-2006",
     "Failed to add WIA_CMD_BUILD_DEVICE_TREE to the list of capabilities, hr = 0x%08X"},
    {&WIA_CMD_START_FEEDER, 218, 219, 0, L"sti.dll,-1001",
     "Failed to add WIA_CMD_START_FEEDER to the list of capabilities, hr = 0x%08X"},
    {&WIA_CMD_STOP_FEEDER, 220, 221, 0, L"sti.dll,-1001",
     "Failed to add WIA_CMD_STOP_FEEDER to the list of capabilities, hr = 0x%08X"},
};

} // namespace

// Checks the arguments, fills the shared list if it is empty, then picks the part that the flags
// ask for. The item context is unnamed and unused, so the answer does not depend on the item. The
// caller receives the manager's own pointer; no copy is made here.
HRESULT CWiaDriver::drvGetCapabilities(BYTE*, LONG flags, LONG* count, WIA_DEV_CAP_DRV** capabilities,
                                       LONG* deviceError)
{
    WIAS_ENTRY("CWiaDriver::drvGetCapabilities");
    HRESULT hr = S_OK;
    // No early return: an invalid call skips both blocks below but still reaches the code that
    // records the error and logs the exit.
    if (!count || !capabilities || !deviceError)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::drvGetCapabilities", "Invalid parameter, hr = 0x%08X", HRX(hr));
    }
    // Filling and handing out under one lock: two first requests on
    // different threads fill the list once.
    std::lock_guard<std::mutex> lock(m_csCapabilities);
    // The outputs are written only when all three pointers are present. Clearing them before the
    // fill means that a failed fill reports no capabilities and a null list.
    if (SUCCEEDED(hr))
    {
        *deviceError = 0;
        *count = 0;
        *capabilities = nullptr;
        // An empty list is the only sign that filling is still due; there is no separate flag.
        if (m_CapabilityManager.GetNumCapabilities() == 0)
        {
            for (const CapabilityRow& row : kCapabilities)
            {
                hr = m_CapabilityManager.AddCapability(*row.guid, row.nameId, row.descriptionId, row.flags,
                                                       row.icon);
                if (FAILED(hr))
                {
                    WIAS_ERROR("CWiaDriver::drvGetCapabilities", row.failure, HRX(hr));
                    // Without this break, a later row that succeeds would overwrite hr and hide
                    // the failure.
                    break;
                }
            }
            // A partial list would be handed out as if whole from now on:
            // empty it, so that the next request tries again.
            if (FAILED(hr))
                m_CapabilityManager.Destroy();
        }
    }
    if (SUCCEEDED(hr))
    {
        // The two bits are tested separately, so both can be set. Going by the table, a request
        // for both yields 19 entries, commands alone 5 and events alone 14. With neither bit set
        // the call succeeds with a count of zero and a null list.
        const bool commands = (flags & WIA_DEVICE_COMMANDS) != 0;
        const bool events = (flags & WIA_DEVICE_EVENTS) != 0;
        if (commands && events)
        {
            *capabilities = m_CapabilityManager.GetCapabilities();
            *count = static_cast<LONG>(m_CapabilityManager.GetNumCapabilities());
            WIAS_TRACE("drvGetCapabilities, application is asking for Commands and Events, we have %d total "
                       "capabilities",
                       *count);
        }
        else if (commands)
        {
            *capabilities = m_CapabilityManager.GetCommands();
            *count = static_cast<LONG>(m_CapabilityManager.GetNumCommands());
            WIAS_TRACE("drvGetCapabilities, application is asking for Commands, we have %d", *count);
        }
        else if (events)
        {
            *capabilities = m_CapabilityManager.GetEvents();
            *count = static_cast<LONG>(m_CapabilityManager.GetNumEvents());
            WIAS_TRACE("drvGetCapabilities, application is asking for Events, we have %d", *count);
        }
    }
    // Only failures are stored, so a successful call leaves an earlier error in place.
    if (FAILED(hr))
        m_hrLastError = hr;
    // The counts describe the whole list, not the part handed out, and are read while the lock is
    // still held.
    WIAS_EXIT(hr, "IWiaMiniDrv::drvGetCapabilities 0x%08X (%u events, %u commands)", HRX(hr),
              m_CapabilityManager.GetNumEvents(), m_CapabilityManager.GetNumCommands());
    return hr;
}

/*
 * Loads Automation.dll on demand and passes each request on to its entry point; the library handle
 * and the function pointer share one static state, so a successful load serves later calls.
 */
#include "kvnservices/kvnautomation.h"

#include "platform/dynamiclibrary.h"

#include <wx/dynlib.h>

namespace
{

using GetAutomationControlFunction = AutomationControl* (*)(std::uint32_t, Automation*);

// Loaded once found; kept until this library is unloaded.
struct AutomationLibrary
{
    wxDynamicLibrary library;
    GetAutomationControlFunction function = nullptr;
};

AutomationLibrary& TheLibrary()
{
    static AutomationLibrary state;
    return state;
}

} // namespace

namespace KVNAutomation
{

AutomationControl* GetAutomationControl(AutomationControl::Type type, Automation* adapter)
{
    AutomationLibrary& state = TheLibrary();
    if (!state.library.IsLoaded() && kvnplatform::LoadLibraryVerbatim(state.library, wxS("Automation.dll")))
    {
        // HasSymbol logs no error for an absent name, as GetSymbol would. The library then stays
        // loaded with a null function, so later calls skip this block and return null.
        if (state.library.HasSymbol(wxS("GetAutomationControl")))
            state.function = reinterpret_cast<GetAutomationControlFunction>(
                state.library.GetSymbol(wxS("GetAutomationControl")));
    }
    if (state.function == nullptr)
        return nullptr;
    return state.function(static_cast<std::uint32_t>(type), adapter);
}

} // namespace KVNAutomation

// Stands in for the optional automation library in the list control's tests:
// keeps the adapter of the last list registered, answers every message it
// is sent with false except the one it claims, and lets the test read what
// it saw.

#include "kvnservices/kvnautomation.h"

#include <vector>

namespace
{

// The message this library handles itself, and its answer.
constexpr AutomationMessage ClaimedMessage = 0xC0DE;
constexpr AutomationResult ClaimedResult = 4242;

class FakeListControl : public AutomationControl
{
public:
    bool Notify(AutomationResult* result, AutomationMessage message, AutomationWParam,
                AutomationLParam) override
    {
        messages.push_back(message);
        if (message != ClaimedMessage)
            return false;
        *result = ClaimedResult;
        return true;
    }

    std::vector<AutomationMessage> messages;
};

FakeListControl s_control;
Automation* s_adapter = nullptr;

} // namespace

extern "C" __attribute__((visibility("default"))) AutomationControl* GetAutomationControl(std::uint32_t type,
                                                                                          Automation* adapter)
{
    if (type != AutomationControl::ListControl)
        return nullptr;
    s_adapter = adapter;
    return &s_control;
}

extern "C" __attribute__((visibility("default"))) Automation* FakeAutomationAdapter()
{
    return s_adapter;
}

extern "C" __attribute__((visibility("default"))) const std::vector<AutomationMessage>*
FakeAutomationMessages()
{
    return &s_control.messages;
}

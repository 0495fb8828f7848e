// Stands in for the optional automation library in tests: answers every
// registration with one object of its own.

#include "kvnservices/kvnautomation.h"

namespace
{

class FakeControl : public AutomationControl
{
public:
    bool Notify(AutomationResult*, AutomationMessage, AutomationWParam, AutomationLParam) override
    {
        return false;
    }
};

FakeControl s_control;

} // namespace

extern "C" __attribute__((visibility("default"))) AutomationControl* GetAutomationControl(std::uint32_t type,
                                                                                          Automation*)
{
    return type == AutomationControl::ListControl ? &s_control : nullptr;
}

#pragma once

#include <cstdint>

// Progress and end of a task reported to the scan panel, with the text to show.
enum TaskEventType : std::int32_t
{
    TaskStarted = 0,
    TaskProgress = 1,
    // Shows the text and the busy bar without disabling the controls.
    TaskStatus = 2,
    TaskCompleted = 3,
    TaskFailed = 4,
    TaskCancelled = 5,
};

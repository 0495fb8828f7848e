#pragma once

#include "kvnui/kvnuiapi.h"

// When the scan panel closes its host dialog by itself (OnCloseRequest,
// which ends a modal host with wxID_OK). Each situation is judged right
// after the step named; the Close button closes in every mode, with
// wxID_CANCEL.
enum class CloseSituation
{
    // IPlugin::AcquireJob returned 0 for the selected mailbox job.
    JobAcquired,
    // The server reported the remote scan's job as created (after
    // TaskCompleted and IPlugin::FetchScannedJob).
    ScanJobCreated,
    // A job save of the mailbox job panel ended successfully (after
    // IPlugin::CollectImages and TaskCompleted).
    MailBoxJobSaved,
    // The download that IPlugin::FetchScannedJob started ended successfully
    // (after IPlugin::CollectImages and TaskCompleted).
    ScanJobSaved,
};

// True when the panel closes its host dialog in this situation, given the
// host's IPlugin::IsAcquireMode and IPlugin::IsAsyncAcquire.
KVNUI_API bool ClosesHostDialog(CloseSituation situation, bool acquireMode, bool asyncAcquire);

#include "kvnui/closerules.h"

bool ClosesHostDialog(CloseSituation situation, bool acquireMode, bool asyncAcquire)
{
    switch (situation) {
    case CloseSituation::JobAcquired:
    case CloseSituation::ScanJobCreated:
        // The job was handed over at once: nothing more to wait for.
        return acquireMode && !asyncAcquire;
    case CloseSituation::MailBoxJobSaved:
        return acquireMode || asyncAcquire;
    case CloseSituation::ScanJobSaved:
        return asyncAcquire;
    }
    return false;
}

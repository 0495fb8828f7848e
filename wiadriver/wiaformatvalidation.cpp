// Validation of an application's writes of the format properties (data
// type, intent, depth). Until it is filled in, every write that passed the
// service's access rules is accepted.

#include "wiadriver/cwiadriver.h"

HRESULT CWiaDriver::ValidateFormatProperties(BYTE* context, WIA_PROPERTY_CONTEXT* propContext, LONG)
{
    return context && propContext ? S_OK : E_INVALIDARG;
}

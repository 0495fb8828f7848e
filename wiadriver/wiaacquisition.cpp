// The acquisition: a remote scan at the copier or the job chosen in the
// user-interface extension, delivered to the application's transfer
// callback. Not available yet: every request is refused as unsupported.

#include "wiadriver/cwiadriver.h"

#include "wiadriver/wiadriverlog.h"

HRESULT CWiaDriver::drvAcquireItemData(BYTE*, LONG, PMINIDRV_TRANSFER_CONTEXT, LONG* deviceError)
{
    WIAS_ENTRY("CWiaDriver::drvAcquireItemData");
    if (deviceError)
        *deviceError = 0;
    WIAS_ERROR("CWiaDriver::drvAcquireItemData",
               "IWiaMiniDrv::drvAcquireItemData, this method is not implemented or supported for this driver");
    m_hrLastError = E_NOTIMPL;
    return E_NOTIMPL;
}

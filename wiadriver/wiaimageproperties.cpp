// The image set (flatbed and feeder) and the feeder set of the item
// properties, whose values come from the connected server's scanner
// capability. Until they are filled in, the child items carry the common
// set only.

#include "wiadriver/cwiadriver.h"

#include "wiadriver/wiadriverlog.h"

HRESULT CWiaDriver::InitializeFlatbedFeederProperties(BYTE* context, LONG itemKind, const std::shared_ptr<Server>&)
{
    WIAS_ENTRY("CWiaDriver::InitializeFlatbedFeederProperties");
    HRESULT hr = S_OK;
    if (!context || (itemKind != kItemKindFeeder && itemKind != kItemKindFlatbed)) {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::InitializeFlatbedFeederProperties",
                   "CWiaDriver::InitializeFlatbedFeederProperties, invalid parameter, hr = 0x%08X", HRX(hr));
    }
    WIAS_RESULT("CWiaDriver::InitializeFlatbedFeederProperties", hr);
    return hr;
}

HRESULT CWiaDriver::InitializeFeederSpecificProperties(BYTE* context, const std::shared_ptr<Server>&)
{
    WIAS_ENTRY("CWiaDriver::InitializeFeederSpecificProperties");
    HRESULT hr = S_OK;
    if (!context) {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::InitializeFeederSpecificProperties",
                   "CWiaDriver::InitializeFeederSpecificProperties, invalid parameter, hr = 0x%08X", HRX(hr));
    }
    WIAS_RESULT("CWiaDriver::InitializeFeederSpecificProperties", hr);
    return hr;
}

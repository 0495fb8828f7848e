/*
 * Keeps the data type, depth and intent of a flatbed or feeder item in step after an application
 * has written some of them. The validation method notes which of the three changed, reads their
 * stored values, lets a newly written image-type intent choose the data type, and has the service
 * check the changed properties. It then derives whichever value was not written through the small
 * mapping helpers and writes the whole group back, along with the channel count and bits per
 * channel that follow from the depth. Each successful write is also marked as changed in the
 * property context.
 */
#include "wiadriver/wiadriverlog.h"
#include "wiadriver/cwiadriver.h"

#include "platform/wia/wiaservice.h"

namespace
{

// A data type outside these three implies no depth, so the caller's depth comes back unchanged.
LONG DepthForDataType(LONG dataType, LONG depth)
{
    switch (dataType)
    {
    case WIA_DATA_COLOR:
        return 24;
    case WIA_DATA_GRAYSCALE:
        return 8;
    case WIA_DATA_THRESHOLD:
        return 1;
    default:
        return depth;
    }
}

// Reverse of DepthForDataType: a depth of 8 gives grayscale, while an unlisted depth such as 4
// leaves the data type as it was.
LONG DataTypeForDepth(LONG depth, LONG dataType)
{
    switch (depth)
    {
    case 24:
        return WIA_DATA_COLOR;
    case 8:
        return WIA_DATA_GRAYSCALE;
    case 1:
        return WIA_DATA_THRESHOLD;
    default:
        return dataType;
    }
}

// A result of 0 leaves the rebuilt intent without an image-type bit.
LONG IntentBitForDataType(LONG dataType)
{
    switch (dataType)
    {
    case WIA_DATA_COLOR:
        return WIA_INTENT_IMAGE_TYPE_COLOR;
    case WIA_DATA_GRAYSCALE:
        return WIA_INTENT_IMAGE_TYPE_GRAYSCALE;
    case WIA_DATA_THRESHOLD:
        return WIA_INTENT_IMAGE_TYPE_TEXT;
    default:
        return 0;
    }
}

// Properties the application did not write are not in the context; the
// service then has nothing to mark, which is no failure of the write.
void MarkChanged(PROPID id, WIA_PROPERTY_CONTEXT* context)
{
    wiasSetPropChanged(id, context, TRUE);
}

PROPSPEC SpecFor(PROPID id)
{
    PROPSPEC propSpec;
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = id;
    return propSpec;
}

} // namespace

// Stops at the first service call that fails and returns its code; values written before that
// point stay written.
HRESULT CWiaDriver::ValidateFormatProperties(BYTE* pWiasContext, WIA_PROPERTY_CONTEXT* pPropertyContext,
                                             LONG lItem)
{
    if (!pWiasContext || !pPropertyContext)
    {
        WIAS_ERROR("CWiaDriver::ValidateFormatProperties", "Invalid parameters, hr = 0x%08X", E_INVALIDARG);
        return E_INVALIDARG;
    }
    // Other item kinds succeed untouched, so a caller may pass any item.
    if (lItem != FEEDER && lItem != FLATBED)
        return S_OK;

    // Stored values replace these as soon as one of the three properties has changed; if none has,
    // the method returns without using them.
    LONG dataType = WIA_DATA_COLOR;
    LONG depth = 24;
    LONG intent = WIA_INTENT_NONE;
    BOOL dataTypeChanged = FALSE, intentChanged = FALSE, depthChanged = FALSE;
    // The flags are taken before any write, because MarkChanged below would blur which properties
    // the application itself wrote.
    wiasIsPropChanged(WIA_IPA_DATATYPE, pPropertyContext, &dataTypeChanged);
    wiasIsPropChanged(WIA_IPS_CUR_INTENT, pPropertyContext, &intentChanged);
    wiasIsPropChanged(WIA_IPA_DEPTH, pPropertyContext, &depthChanged);

    // Read even when the intent did not change: a stored image-type intent has to follow a new
    // data type or depth further down.
    HRESULT hr = wiasReadPropLong(pWiasContext, WIA_IPS_CUR_INTENT, &intent, nullptr, TRUE);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::ValidateFormatProperties",
                   "Error reading current WIA_IPS_CUR_INTENT, hr = 0x%08X", hr);
        return hr;
    }
    const bool intentHasImageType = (intent & WIA_INTENT_IMAGE_TYPE_MASK) != 0;
    // The intent decides only when it was written this time. If a color intent is stored and just
    // the data type is set to grayscale, the data type wins and the intent is rewritten to match.
    const bool intentDrives = intentChanged && intentHasImageType;

    if (dataTypeChanged || intentChanged || depthChanged)
    {
        hr = wiasReadPropLong(pWiasContext, WIA_IPA_DATATYPE, &dataType, nullptr, TRUE);
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::ValidateFormatProperties",
                       "Error reading current WIA_IPA_DATATYPE, hr = 0x%08X", hr);
            return hr;
        }
        hr = wiasReadPropLong(pWiasContext, WIA_IPA_DEPTH, &depth, nullptr, TRUE);
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::ValidateFormatProperties",
                       "Error reading current WIA_IPA_DEPTH, hr = 0x%08X", hr);
            return hr;
        }
    }

    // Whether the data type was written by the application as it stands, or
    // follows from the intent or the depth.
    bool dataTypeDerived = false;
    // If several image-type bits are set, color goes before grayscale and grayscale before text.
    if (intentDrives && (intent & (WIA_INTENT_IMAGE_TYPE_COLOR | WIA_INTENT_IMAGE_TYPE_GRAYSCALE |
                                   WIA_INTENT_IMAGE_TYPE_TEXT)) != 0)
    {
        // From here on the data type counts as written, so the depth is derived from it unless the
        // application wrote a depth too.
        dataTypeChanged = TRUE;
        dataTypeDerived = true;
        if (intent & WIA_INTENT_IMAGE_TYPE_COLOR)
            dataType = WIA_DATA_COLOR;
        else if (intent & WIA_INTENT_IMAGE_TYPE_GRAYSCALE)
            dataType = WIA_DATA_GRAYSCALE;
        else
            dataType = WIA_DATA_THRESHOLD;
    }

    if (dataTypeChanged || intentChanged || depthChanged)
    {
        // Three slots suffice, as each property is added at most once. A data type taken from the
        // intent is not stored yet, so this pass sees the old one; the new one is checked after it
        // is written.
        PROPSPEC specs[3];
        ULONG count = 0;
        if (dataTypeChanged)
            specs[count++] = SpecFor(WIA_IPA_DATATYPE);
        if (intentChanged)
            specs[count++] = SpecFor(WIA_IPS_CUR_INTENT);
        if (depthChanged)
            specs[count++] = SpecFor(WIA_IPA_DEPTH);
        hr = wiasValidateItemProperties(pWiasContext, count, specs);
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::ValidateFormatProperties",
                       "Invalid color property value(s) requested, hr = 0x%08X", hr);
            return hr;
        }
    }

    // With both values given, neither is derived from the other, and these contradicting pairs are
    // refused.
    if (dataTypeChanged && depthChanged)
    {
        if ((dataType == WIA_DATA_COLOR && depth == 8) || (dataType == WIA_DATA_GRAYSCALE && depth == 24))
        {
            hr = E_INVALIDARG;
            WIAS_ERROR("CWiaDriver::ValidateFormatProperties",
                       "Unsupported data type (%u) - depth (%u) combination requested, hr = 0x%08X", dataType,
                       depth, hr);
            return hr;
        }
    }
    else if (dataTypeChanged)
        depth = DepthForDataType(dataType, depth);
    else if (depthChanged)
    {
        // Writing depth 8 over a color item yields grayscale, which differs and so needs its own
        // check later. Writing depth 24 there changes nothing and skips that check.
        const LONG derived = DataTypeForDepth(depth, dataType);
        dataTypeDerived = derived != dataType;
        dataType = derived;
    }

    if (!dataTypeChanged && !intentChanged && !depthChanged)
        return S_OK;

    hr = wiasWritePropLong(pWiasContext, WIA_IPA_DATATYPE, dataType);
    if (SUCCEEDED(hr))
        MarkChanged(WIA_IPA_DATATYPE, pPropertyContext);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::ValidateFormatProperties", "Failed to update WIA_IPA_DATATYPE, hr = 0x%08X",
                   hr);
        return hr;
    }
    if (dataTypeDerived)
    {
        // A data type that follows from the intent or the depth must be one
        // the item offers, as a written one must.
        const PROPSPEC propSpec = SpecFor(WIA_IPA_DATATYPE);
        // The check names a property, not a value, so the derived data type has to be written
        // before this call.
        hr = wiasValidateItemProperties(pWiasContext, 1, &propSpec);
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::ValidateFormatProperties",
                       "Invalid color property value(s) requested, hr = 0x%08X", hr);
            return hr;
        }
    }
    if (intentHasImageType)
    {
        // Swaps the image-type bits and keeps the rest: maximize quality with color becomes
        // maximize quality with grayscale when the data type is grayscale.
        const LONG newIntent = (intent & ~WIA_INTENT_IMAGE_TYPE_MASK) | IntentBitForDataType(dataType);
        hr = wiasWritePropLong(pWiasContext, WIA_IPS_CUR_INTENT, newIntent);
        if (SUCCEEDED(hr))
            MarkChanged(WIA_IPS_CUR_INTENT, pPropertyContext);
        if (FAILED(hr))
        {
            WIAS_ERROR("CWiaDriver::ValidateFormatProperties",
                       "Failed to update WIA_IPS_CUR_INTENT, hr = 0x%08X", hr);
            return hr;
        }
    }
    hr = wiasWritePropLong(pWiasContext, WIA_IPA_DEPTH, depth);
    if (SUCCEEDED(hr))
        MarkChanged(WIA_IPA_DEPTH, pPropertyContext);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::ValidateFormatProperties", "Failed to update WIA_IPA_DEPTH, hr = 0x%08X", hr);
        return hr;
    }
    // Depth 24 is 3 channels of 8 bits; depths 8 and 1 are a single channel of 8 bits and 1 bit.
    hr = wiasWritePropLong(pWiasContext, WIA_IPA_CHANNELS_PER_PIXEL, depth == 24 ? 3 : 1);
    if (SUCCEEDED(hr))
        MarkChanged(WIA_IPA_CHANNELS_PER_PIXEL, pPropertyContext);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::ValidateFormatProperties",
                   "Failed to update WIA_IPA_CHANNELS_PER_PIXEL, hr = 0x%08X", hr);
        return hr;
    }
    hr = wiasWritePropLong(pWiasContext, WIA_IPA_BITS_PER_CHANNEL, depth == 1 ? 1 : 8);
    if (SUCCEEDED(hr))
        MarkChanged(WIA_IPA_BITS_PER_CHANNEL, pPropertyContext);
    if (FAILED(hr))
    {
        WIAS_ERROR("CWiaDriver::ValidateFormatProperties",
                   "Failed to update WIA_IPA_BITS_PER_CHANNEL, hr = 0x%08X", hr);
    }
    return hr;
}

#include "wiadriver/scanattributemapper.h"

#include "platform/wia/wiatypes.h"

namespace ScanAttributeMapper
{

namespace
{

bool Read(long value)
{
    return value != -1;
}

} // namespace

wxString SourceText(long documentHandlingSelect)
{
    if (!Read(documentHandlingSelect))
        return wxS("PLATEN");
    // Front-only with duplex is the feeder's own valid value: any value that
    // names the feeder or both sides scans from the feeder.
    if ((documentHandlingSelect & (FEEDER | DUPLEX)) != 0 || documentHandlingSelect == FRONT_ONLY ||
        documentHandlingSelect == BACK_ONLY)
        return wxS("ADF");
    return wxS("PLATEN");
}

wxString SidesText(long documentHandlingSelect)
{
    if (Read(documentHandlingSelect) && (documentHandlingSelect & DUPLEX) != 0)
        return wxS("SCAN_DOUBLE_SIDE");
    return wxS("SCAN_SINGLE_SIDE");
}

wxString PageSizeText(long pageSize)
{
    switch (pageSize)
    {
    case 0:
        return wxS("A4");
    case 10:
        return wxS("A3");
    case 21:
        return wxS("B4");
    case 22:
        return wxS("B5");
    default:
        return wxS("AUTO_PAGESIZE");
    }
}

wxString ResolutionText(long resolution)
{
    return wxString::Format(wxS("%ld"), resolution);
}

wxString ColorModeText(long dataType)
{
    switch (dataType)
    {
    case WIA_DATA_THRESHOLD:
        return wxS("BLACK_WHITE");
    case WIA_DATA_COLOR:
        return wxS("COLOR");
    default:
        return wxS("GRAYSCALE");
    }
}

} // namespace ScanAttributeMapper

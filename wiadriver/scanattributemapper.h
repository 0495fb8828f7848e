#pragma once

// The item's imaging settings as the server's scan attribute values. Each
// setting is read as a long that stays -1 when the item has no such property
// (the flatbed has neither document handling select nor page size).

#include <wx/string.h>

namespace ScanAttributeMapper
{

// Feeder ("ADF") when the value has the feeder or duplex bit or is exactly
// front-only or back-only; otherwise, and for -1, the platen ("PLATEN").
wxString SourceText(long documentHandlingSelect);
// "SCAN_DOUBLE_SIDE" when the duplex bit is set (and the value was read),
// else "SCAN_SINGLE_SIDE".
wxString SidesText(long documentHandlingSelect);
// "A4", "A3", "B4", "B5" for those sizes, "AUTO_PAGESIZE" for any other.
wxString PageSizeText(long pageSize);
// The resolution in decimal.
wxString ResolutionText(long resolution);
// "BLACK_WHITE", "GRAYSCALE", "COLOR"; any other data type "GRAYSCALE".
wxString ColorModeText(long dataType);

} // namespace ScanAttributeMapper

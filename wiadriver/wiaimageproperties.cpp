// The image set (flatbed and feeder) and the feeder set of the item
// properties, written as the tables they are: each row is a property with its
// id, name, access, value and valid values; the rows that come from the
// connected server's scanner capability are filled in first.

#include "wiadriver/cwiadriver.h"
#include "wiadriver/cwiapropertymanager.h"
#include "wiadriver/wiaitemproperties.h"
#include "wiadriver/wiadriverlog.h"

#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/scannercapability.h"
#include "kvndatasource/server.h"
#include "platform/com/bstr.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// One row of a property set, in the form of the tables the sets are written
// as; the builder adds it to the batch's manager.
struct PropertyRow
{
    // Selects the manager call AddRow makes, and with it which of the fields below are read.
    enum Kind
    {
        Long,
        Unsigned,
        Range,
        UnsignedRange,
        List,
        Flag,
        LongVector
    };
    Kind kind = Long;
    PROPID id = 0;
    // The property id spelled out as text, used for the log line when the row fails.
    const char* constant = "";
    LPCWSTR name = L"";
    ULONG access = 0;
    LONG value = 0;
    // The builders that take a value set this to the same number. It reaches the manager for
    // range, unsigned range and list rows, and is not passed on for the other kinds.
    LONG nominal = 0;
    // Bounds of a range row. A flag row has no bounds and keeps its mask of valid bits in maximum
    // instead.
    LONG minimum = 0;
    LONG maximum = 0;
    // Distance between valid values in a range; 0 is used where minimum and maximum are equal.
    LONG step = 0;
    std::vector<LONG> list;
    // Borrowed, not copied, so the array must live until AddRow has handed it to the manager.
    const LONG* vector = nullptr;
    ULONG vectorCount = 0;
};

// Sets what all kinds share; the kind-specific fields keep their zero or empty defaults until the
// calling builder fills them.
PropertyRow MakeRow(PropertyRow::Kind kind, PROPID id, const char* constant, LPCWSTR name, ULONG access)
{
    PropertyRow row;
    row.kind = kind;
    row.id = id;
    row.constant = constant;
    row.name = name;
    row.access = access;
    return row;
}

PropertyRow LongRow(PROPID id, const char* constant, LPCWSTR name, ULONG access, LONG value)
{
    PropertyRow row = MakeRow(PropertyRow::Long, id, constant, name, access);
    row.value = row.nominal = value;
    return row;
}

// Built as a long row and then relabelled. The value is stored as LONG and cast back in AddRow,
// where the kind decides which manager call receives it.
PropertyRow UnsignedRow(PROPID id, const char* constant, LPCWSTR name, ULONG access, ULONG value)
{
    PropertyRow row = LongRow(id, constant, name, access, static_cast<LONG>(value));
    row.kind = PropertyRow::Unsigned;
    return row;
}

// The numbers run value, minimum, maximum, step, so brightness reads 0, -1000, 1000, 1. The
// trailing kind lets unsigned ranges share this builder.
PropertyRow RangeRow(PROPID id, const char* constant, LPCWSTR name, ULONG access, LONG value, LONG minimum,
                     LONG maximum, LONG step, PropertyRow::Kind kind = PropertyRow::Range)
{
    PropertyRow row = MakeRow(kind, id, constant, name, access);
    row.value = row.nominal = value;
    row.minimum = minimum;
    row.maximum = maximum;
    row.step = step;
    return row;
}

// The list is taken by value and moved into the row, so one vector can serve several rows, as the
// resolutions do for both axes.
PropertyRow ListRow(PROPID id, const char* constant, LPCWSTR name, ULONG access, LONG value,
                    std::vector<LONG> list)
{
    PropertyRow row = MakeRow(PropertyRow::List, id, constant, name, access);
    row.value = row.nominal = value;
    row.list = std::move(list);
    return row;
}

// The valid bits travel in maximum, where AddRow picks them up for flag rows.
PropertyRow FlagRow(PROPID id, const char* constant, LPCWSTR name, ULONG access, LONG value, LONG validBits)
{
    PropertyRow row = MakeRow(PropertyRow::Flag, id, constant, name, access);
    row.value = row.nominal = value;
    row.maximum = validBits;
    return row;
}

// Stores the pointer and count alone; value and nominal stay 0 and are not used for this kind.
PropertyRow VectorRow(PROPID id, const char* constant, LPCWSTR name, ULONG access, const LONG* values,
                      ULONG count)
{
    PropertyRow row = MakeRow(PropertyRow::LongVector, id, constant, name, access);
    row.vector = values;
    row.vectorCount = count;
    return row;
}

// Turns one table row into the matching manager call and returns that call's result unchanged.
HRESULT AddRow(CWIAPropertyManager& manager, const PropertyRow& row)
{
    switch (row.kind)
    {
    case PropertyRow::Long:
        return manager.AddLongProperty(row.id, row.name, row.access, row.value);
    case PropertyRow::Unsigned:
        return manager.AddUnsignedProperty(row.id, row.name, row.access, static_cast<ULONG>(row.value));
    case PropertyRow::Range:
        return manager.AddRangeProperty(row.id, row.name, row.access, row.value, row.nominal, row.minimum,
                                        row.maximum, row.step);
    case PropertyRow::UnsignedRange:
        return manager.AddUnsignedRangeProperty(
            row.id, row.name, row.access, static_cast<ULONG>(row.value), static_cast<ULONG>(row.nominal),
            static_cast<ULONG>(row.minimum), static_cast<ULONG>(row.maximum), static_cast<ULONG>(row.step));
    case PropertyRow::List:
        // An empty list is passed as a count of 0 with a null pointer.
        return manager.AddListProperty(row.id, row.name, row.access, row.value, row.nominal,
                                       static_cast<ULONG>(row.list.size()),
                                       row.list.empty() ? nullptr : row.list.data());
    case PropertyRow::Flag:
        return manager.AddFlagProperty(row.id, row.name, row.access, row.value, row.maximum);
    case PropertyRow::LongVector:
        return manager.AddLongVectorProperty(row.id, row.name, row.access, row.vectorCount, row.vector);
    }
    // Reached when no case matches, so a Kind added without a case of its own makes its row fail
    // and stops the set.
    return E_INVALIDARG;
}

// How a failed row is named in the log: with the item kind or without.
enum class ItemInLog
{
    No,
    Yes
};

// Adds every row, stopping at the first that fails.
HRESULT AddRows(CWIAPropertyManager& manager, const std::vector<PropertyRow>& rows, const char* where,
                LONG itemKind, ItemInLog withItem)
{
    // Rows go to the manager in table order, and the first failure leaves the later ones unadded.
    for (const PropertyRow& row : rows)
    {
        const HRESULT hr = AddRow(manager, row);
        if (FAILED(hr))
        {
            // This text becomes part of the format string, so a row's constant must not contain a
            // percent sign.
            const std::string text = std::string("Failed to initialize ") + row.constant;
            if (withItem == ItemInLog::Yes)
                WIAS_ERROR(where, (text + " for item %u, hr = 0x%08X").c_str(), itemKind, HRX(hr));
            else
                WIAS_ERROR(where, (text + ", hr = 0x%08X").c_str(), HRX(hr));
            // Rows already added stay in the manager, but both callers skip SetItemProperties
            // after a failure, so none of them reach the item.
            return hr;
        }
    }
    return S_OK;
}

// Read-only binds the application, not the driver: ValidateFormatProperties still rewrites the
// channel count and bits per channel, which carry this access.
constexpr ULONG kReadOnly = WIA_PROP_READ | WIA_PROP_NONE;                          // 0x9
constexpr ULONG kReadWrite = WIA_PROP_RW | WIA_PROP_NONE;                           // 0xB
// The list, range and flag bits have to agree with the row's kind, since they tell the service
// which form the valid values take.
constexpr ULONG kRwList = WIA_PROP_RW | WIA_PROP_LIST;                              // 0x23
constexpr ULONG kRwListCached = WIA_PROP_RW | WIA_PROP_LIST | WIA_PROP_CACHEABLE;   // 0x10023
constexpr ULONG kRwRange = WIA_PROP_RW | WIA_PROP_RANGE;                            // 0x13
constexpr ULONG kRwRangeCached = WIA_PROP_RW | WIA_PROP_RANGE | WIA_PROP_CACHEABLE; // 0x10013
constexpr ULONG kRwFlag = WIA_PROP_RW | WIA_PROP_FLAG;                              // 0x43

// Dots per inch on both axes. It is also the base for the pixel sizes below and the fallback when
// the server lists no resolution.
constexpr LONG kOpticalResolution = 300;
// Scan-size limits, thousandths of an inch.
constexpr LONG kMaxWidth = 8500;
// Together with the width this is 8.5 by 11 inches, a Letter page.
constexpr LONG kMaxHeight = 11000;
constexpr LONG kMinWidth = 1000;
constexpr LONG kMinHeight = 1000;

// Shared by the three color-drop rows; being at namespace scope, it outlives the pointers those
// rows hold.
const LONG kColorDropNone[3] = {0, 0, 0};

// A missing server, component or capability all end as null, so callers need a single check. The
// returned pointer keeps the capability alive while they read its lists.
std::shared_ptr<ScannerCapability> CapabilityOf(const std::shared_ptr<Server>& server)
{
    std::shared_ptr<ScanAPIComponent> component = server ? server->GetScanAPIComponent() : nullptr;
    return component ? component->GetScannerCapability() : nullptr;
}

} // namespace

// Converts the server's color modes, resolutions and orientations into WIA values, builds the
// table from them and writes it to the item in one step at the end. Every earlier return leaves
// the item's properties untouched.
HRESULT CWiaDriver::InitializeFlatbedFeederProperties(BYTE* context, LONG itemKind,
                                                      const std::shared_ptr<Server>& server)
{
    const char* where = "CWiaDriver::InitializeFlatbedFeederProperties";
    WIAS_ENTRY(where);
    HRESULT hr = S_OK;
    // Unlike ValidateFormatProperties, which lets other item kinds pass, this method refuses them.
    if (!context || (itemKind != kItemKindFeeder && itemKind != kItemKindFlatbed))
    {
        hr = E_INVALIDARG;
        WIAS_ERROR(where, "CWiaDriver::InitializeFlatbedFeederProperties, invalid parameter, hr = 0x%08X",
                   HRX(hr));
        WIAS_RESULT(where, hr);
        return hr;
    }
    const std::shared_ptr<ScannerCapability> capability = CapabilityOf(server);
    if (!capability)
    {
        // Without the scanner's lists nothing of this set can be told.
        hr = E_FAIL;
        WIAS_ERROR(where, "The server reports no scanner capability, hr = 0x%08X", HRX(hr));
        WIAS_RESULT(where, hr);
        return hr;
    }

    // Copies: the capability's lists are not walked in place.
    const std::vector<ScannerAttribute> colorModes = capability->GetColorModes();
    const std::vector<ScannerAttribute> resolutions = capability->GetResolutions();
    const std::vector<ScannerAttribute> orientations = capability->GetOrientations();

    // Keeps the server's order, because the first entry becomes the default data type. Modes with
    // other names are skipped.
    std::vector<LONG> dataTypes;
    // The size and quality bits are offered for any scanner, the image-type bits only for modes it
    // reports. COLOR and BLACK_WHITE alone give the color and text bits, but no grayscale bit.
    LONG intentBits = WIA_INTENT_MINIMIZE_SIZE | WIA_INTENT_MAXIMIZE_QUALITY;
    for (const ScannerAttribute& mode : colorModes)
    {
        if (mode.value == wxS("COLOR"))
        {
            dataTypes.push_back(WIA_DATA_COLOR);
            intentBits |= WIA_INTENT_IMAGE_TYPE_COLOR;
        }
        else if (mode.value == wxS("GRAYSCALE"))
        {
            dataTypes.push_back(WIA_DATA_GRAYSCALE);
            intentBits |= WIA_INTENT_IMAGE_TYPE_GRAYSCALE;
        }
        else if (mode.value == wxS("BLACK_WHITE"))
        {
            dataTypes.push_back(WIA_DATA_THRESHOLD);
            intentBits |= WIA_INTENT_IMAGE_TYPE_TEXT;
        }
    }
    std::vector<LONG> resolutionList;
    for (const ScannerAttribute& resolution : resolutions)
    {
        long value = 0;
        // Leading digits; text that is no number reads 0.
        const std::string text = resolution.value.ToStdString();
        // Parsing stops at the first character that is not a digit, so "300dpi" reads as 300.
        value = std::strtol(text.c_str(), nullptr, 10);
        resolutionList.push_back(static_cast<LONG>(value));
    }
    // Besides giving a usable default, this makes sure that front() in the table below has an
    // element to return.
    if (resolutionList.empty())
    {
        resolutionList.push_back(kOpticalResolution);
        WIAS_TRACE("No resolution value found in server, setting OPTICAL_RESOLUTION as default value");
    }
    // The codes are 0 for portrait, 1 for landscape, and 2 and 3 for the same two turned by 180
    // degrees.
    std::vector<LONG> rotations;
    for (const ScannerAttribute& orientation : orientations)
    {
        // Each orientation adds one entry. PORTRAIT has no test of its own and falls to the final
        // branch with any unknown name, giving 0.
        if (orientation.value == wxS("LANDSCAPE"))
            rotations.push_back(1);
        else if (orientation.value == wxS("PORTRAIT_ROT180"))
            rotations.push_back(2);
        else if (orientation.value == wxS("LANDSCAPE_ROT180"))
            rotations.push_back(3);
        else
            rotations.push_back(0);
    }
    // As with the resolutions, the table takes the first entry as its default, so the list may not
    // stay empty.
    if (rotations.empty())
    {
        rotations.push_back(0);
        WIAS_TRACE("No Rotation value found in server, settings PORTRAIT as default value");
    }

    // Thousandths of an inch become pixels: 300 * 1000 / 1000 = 300. The multiplication has to
    // come first, as 300 / 1000 alone is 0 in integer arithmetic.
    LONG minW = kOpticalResolution * kMinWidth / 1000;
    LONG minH = kOpticalResolution * kMinHeight / 1000;
    // Guards against constants so small that the division gives 0; an extent of at least one pixel
    // must remain. With the present values it does not apply.
    if (minW == 0)
        minW = 1;
    if (minH == 0)
        minH = 1;
    // 300 * 8500 / 1000 = 2550 pixels across, and 300 * 11000 / 1000 = 3300 down.
    const LONG maxW = kOpticalResolution * kMaxWidth / 1000;
    const LONG maxH = kOpticalResolution * kMaxHeight / 1000;
    // Holds for the present constants. If they are edited, this keeps a reversed extent range or a
    // negative largest start position out of the table.
    if (maxW < 1 || maxH < 1 || minW > maxW || minH > maxH)
    {
        hr = E_FAIL;
        WIAS_ERROR(where,
                   "Invalid resolution and-or minimum and-or maximum scan area size values, hr = 0x%08X",
                   HRX(hr));
        WIAS_RESULT(where, hr);
        return hr;
    }

    // A scanner with no recognized color mode leaves the list empty, and calling front() on an
    // empty vector is undefined, hence the 0.
    const LONG firstDataType = dataTypes.empty() ? 0 : dataTypes.front();
    // Collects the rows for this call alone; the item itself is not touched until
    // SetItemProperties.
    CWIAPropertyManager manager;
    // Sizes come in two units: the maximum and minimum scan sizes are thousandths of an inch,
    // while positions, extents, pixels per line and line count are pixels at 300 dpi. The largest
    // start position leaves room for the smallest extent: 2550 - 300 = 2250 across and 3300 - 300
    // = 3000 down. Scaling and threshold are ranges with a single valid value, 100 and 128, so
    // they can be written but not moved. The starting depth of 24 matches the 3 channels of 8 bits
    // beside it.
    const std::vector<PropertyRow> rows = {
        LongRow(WIA_IPA_ITEM_SIZE, "WIA_IPA_ITEM_SIZE", L"Item Size", kReadOnly, 0),
        LongRow(WIA_IPA_PLANAR, "WIA_IPA_PLANAR", L"Planar", kReadOnly, 0),
        ListRow(WIA_IPA_DATATYPE, "WIA_IPA_DATATYPE", L"Data Type", kRwList, firstDataType, dataTypes),
        ListRow(WIA_IPA_DEPTH, "WIA_IPA_DEPTH", L"Bits Per Pixel", kRwListCached, 24, {24, 8, 1}),
        LongRow(WIA_IPA_CHANNELS_PER_PIXEL, "WIA_IPA_CHANNELS_PER_PIXEL", L"Channels Per Pixel", kReadOnly,
                3),
        LongRow(WIA_IPA_BITS_PER_CHANNEL, "WIA_IPA_BITS_PER_CHANNEL", L"Bits Per Channel", kReadOnly, 8),
        FlagRow(WIA_IPS_CUR_INTENT, "WIA_IPS_CUR_INTENT", L"Current Intent", kRwFlag, WIA_INTENT_NONE,
                intentBits),
        LongRow(WIA_IPS_OPTICAL_XRES, "WIA_IPS_OPTICAL_XRES", L"Horizontal Optical Resolution", kReadOnly,
                kOpticalResolution),
        LongRow(WIA_IPS_OPTICAL_YRES, "WIA_IPS_OPTICAL_YRES", L"Vertical Optical Resolution", kReadOnly,
                kOpticalResolution),
        ListRow(WIA_IPS_XRES, "WIA_IPS_XRES", L"Horizontal Resolution", kRwListCached, resolutionList.front(),
                resolutionList),
        ListRow(WIA_IPS_YRES, "WIA_IPS_YRES", L"Vertical Resolution", kRwListCached, resolutionList.front(),
                resolutionList),
        RangeRow(WIA_IPS_XSCALING, "WIA_IPS_XSCALING", L"Horizontal Scaling", kRwRangeCached, 100, 100, 100,
                 0),
        RangeRow(WIA_IPS_YSCALING, "WIA_IPS_YSCALING", L"Vertical Scaling", kRwRangeCached, 100, 100, 100, 0),
        LongRow(WIA_IPS_MAX_HORIZONTAL_SIZE, "WIA_IPS_MAX_HORIZONTAL_SIZE", L"Maximum Horizontal Scan Size",
                kReadOnly, kMaxWidth),
        LongRow(WIA_IPS_MAX_VERTICAL_SIZE, "WIA_IPS_MAX_VERTICAL_SIZE", L"Maximum Vertical Scan Size",
                kReadOnly, kMaxHeight),
        LongRow(WIA_IPS_MIN_HORIZONTAL_SIZE, "WIA_IPS_MIN_HORIZONTAL_SIZE", L"Minimum Horizontal Scan Size",
                kReadOnly, kMinWidth),
        LongRow(WIA_IPS_MIN_VERTICAL_SIZE, "WIA_IPS_MIN_VERTICAL_SIZE", L"Minimum Vertical Scan Size",
                kReadOnly, kMinHeight),
        RangeRow(WIA_IPS_XPOS, "WIA_IPS_XPOS", L"Horizontal Start Position", kRwRangeCached, 0, 0,
                 maxW - minW, 1),
        RangeRow(WIA_IPS_YPOS, "WIA_IPS_YPOS", L"Vertical Start Position", kRwRangeCached, 0, 0, maxH - minH,
                 1),
        RangeRow(WIA_IPS_XEXTENT, "WIA_IPS_XEXTENT", L"Horizontal Extent", kRwRangeCached, maxW, minW, maxW,
                 1),
        RangeRow(WIA_IPS_YEXTENT, "WIA_IPS_YEXTENT", L"Vertical Extent", kRwRangeCached, maxH, minH, maxH, 1),
        RangeRow(WIA_IPS_BRIGHTNESS, "WIA_IPS_BRIGHTNESS", L"Brightness", kRwRangeCached, 0, -1000, 1000, 1),
        RangeRow(WIA_IPS_CONTRAST, "WIA_IPS_CONTRAST", L"Contrast", kRwRangeCached, 0, -1000, 1000, 1),
        ListRow(WIA_IPS_ROTATION, "WIA_IPS_ROTATION", L"Rotation", kRwListCached, rotations.front(),
                rotations),
        RangeRow(WIA_IPS_THRESHOLD, "WIA_IPS_THRESHOLD", L"Threshold", kRwRangeCached, 128, 128, 128, 0),
        ListRow(WIA_IPS_PREVIEW, "WIA_IPS_PREVIEW", L"Preview", kRwList, 0, {0, 1}),
        LongRow(WIA_IPS_SHOW_PREVIEW_CONTROL, "WIA_IPS_SHOW_PREVIEW_CONTROL", L"Show preview control",
                kReadOnly, 0),
        LongRow(WIA_IPS_SUPPORTS_CHILD_ITEM_CREATION, "WIA_IPS_SUPPORTS_CHILD_ITEM_CREATION",
                L"Supports Child Item Creation", kReadOnly, 0),
        ListRow(WIA_IPS_PHOTOMETRIC_INTERP, "WIA_IPS_PHOTOMETRIC_INTERP", L"Photometric Interpretation",
                kRwList, 0, {0}),
        LongRow(WIA_IPA_PIXELS_PER_LINE, "WIA_IPA_PIXELS_PER_LINE", L"Pixels Per Line", kReadOnly, maxW),
        LongRow(WIA_IPA_NUMBER_OF_LINES, "WIA_IPA_NUMBER_OF_LINES", L"Number of Lines", kReadOnly, maxH),
        LongRow(WIA_IPA_BYTES_PER_LINE, "WIA_IPA_BYTES_PER_LINE", L"Bytes Per Line", kReadOnly, 2552),
        LongRow(WIA_IPA_BUFFER_SIZE, "WIA_IPA_BUFFER_SIZE", L"Buffer Size", kReadOnly, 65536),
        ListRow(WIA_IPS_AUTO_CROP, "WIA_IPS_AUTO_CROP", L"Auto-Crop", kRwList, 0, {0, 1}),
        ListRow(WIA_IPS_OVER_SCAN, "WIA_IPS_OVER_SCAN", L"Overscan", kRwList, 0, {0, 1, 2, 3}),
        RangeRow(WIA_IPS_OVER_SCAN_LEFT, "WIA_IPS_OVER_SCAN_LEFT", L"Overscan Left", kRwRangeCached, 0, 0,
                 1000, 1, PropertyRow::UnsignedRange),
        RangeRow(WIA_IPS_OVER_SCAN_RIGHT, "WIA_IPS_OVER_SCAN_RIGHT", L"Overscan Right", kRwRangeCached, 0, 0,
                 1000, 1, PropertyRow::UnsignedRange),
        RangeRow(WIA_IPS_OVER_SCAN_TOP, "WIA_IPS_OVER_SCAN_TOP", L"Overscan Top", kRwRangeCached, 0, 0, 1000,
                 1, PropertyRow::UnsignedRange),
        RangeRow(WIA_IPS_OVER_SCAN_BOTTOM, "WIA_IPS_OVER_SCAN_BOTTOM", L"Overscan Bottom", kRwRangeCached, 0,
                 0, 1000, 1, PropertyRow::UnsignedRange),
        ListRow(WIA_IPS_COLOR_DROP, "WIA_IPS_COLOR_DROP", L"Color Drop", kRwList, 0, {0, 1, 2, 3, 4}),
        LongRow(WIA_IPS_COLOR_DROP_MULTI, "WIA_IPS_COLOR_DROP_MULTI", L"Color Drop Multiple", kReadOnly, 3),
        VectorRow(WIA_IPS_COLOR_DROP_RED, "WIA_IPS_COLOR_DROP_RED", L"Color Drop Red", kReadWrite,
                  kColorDropNone, 3),
        VectorRow(WIA_IPS_COLOR_DROP_GREEN, "WIA_IPS_COLOR_DROP_GREEN", L"Color Drop Green", kReadWrite,
                  kColorDropNone, 3),
        VectorRow(WIA_IPS_COLOR_DROP_BLUE, "WIA_IPS_COLOR_DROP_BLUE", L"Color Drop Blue", kReadWrite,
                  kColorDropNone, 3),
    };
    // The item kind goes into the failure text, because flatbed and feeder share this table and
    // the method name alone would not tell them apart.
    hr = AddRows(manager, rows, where, itemKind, ItemInLog::Yes);
    if (SUCCEEDED(hr))
    {
        // Hands over the complete set, and only after every row was accepted.
        hr = manager.SetItemProperties(context);
        if (FAILED(hr))
            WIAS_ERROR(where,
                       "CWIAPropertyManager::SetItemProperties failed to set WIA item properties for item "
                       "%u, hr = 0x%08X",
                       itemKind, HRX(hr));
    }
    // Success and late failures both leave through here; the early returns above log their own
    // result line, so each call ends with one.
    WIAS_RESULT(where, hr);
    return hr;
}

// Builds the properties that concern paper handling, in the same steps as the image set. It takes
// no item kind, since the set belongs to the feeder alone.
HRESULT CWiaDriver::InitializeFeederSpecificProperties(BYTE* context, const std::shared_ptr<Server>& server)
{
    const char* where = "CWiaDriver::InitializeFeederSpecificProperties";
    WIAS_ENTRY(where);
    HRESULT hr = S_OK;
    if (!context)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR(where, "CWiaDriver::InitializeFeederSpecificProperties, invalid parameter, hr = 0x%08X",
                   HRX(hr));
        WIAS_RESULT(where, hr);
        return hr;
    }
    // The sources and sides come from the scanner, so without a capability the call fails before
    // any row is built.
    const std::shared_ptr<ScannerCapability> capability = CapabilityOf(server);
    if (!capability)
    {
        hr = E_FAIL;
        WIAS_ERROR(where, "The server reports no scanner capability, hr = 0x%08X", HRX(hr));
        WIAS_RESULT(where, hr);
        return hr;
    }
    const std::vector<ScannerAttribute> sources = capability->GetScanSources();
    const std::vector<ScannerAttribute> sides = capability->GetSidesToScan();
    LONG nominal = 0, validBits = 0;
    for (const ScannerAttribute& source : sources)
    {
        if (source.value == wxS("PLATEN"))
            nominal = FRONT_ONLY;
        else if (source.value == wxS("ADF"))
        {
            // The valid bits depend on the ADF source: front only, plus duplex if the sides
            // include SCAN_DOUBLE_SIDE. With no ADF in the list they stay 0. A repeated ADF entry
            // gives the same mask again.
            validBits = FRONT_ONLY;
            for (const ScannerAttribute& side : sides)
            {
                if (side.value == wxS("SCAN_DOUBLE_SIDE"))
                    validBits |= DUPLEX;
            }
        }
    }
    // Copies the member's page sizes into the vector type that ListRow takes. The member has to be
    // filled before this call, or the page size property gets an empty list.
    std::vector<LONG> pageSizes(m_ValidPageSizes.Data(), m_ValidPageSizes.Data() + m_ValidPageSizes.Size());

    CWIAPropertyManager manager;
    // Pages starts at 1 and may go from 0 up to 2147483647, the largest signed 32-bit value. Page
    // width and height repeat the scan-size limits in thousandths of an inch. Both sensitivities
    // run from 1 to 10 and start at 5. Apart from the handling bits and page sizes, these rows are
    // fixed and do not depend on the connected scanner.
    const std::vector<PropertyRow> rows = {
        FlagRow(WIA_IPS_DOCUMENT_HANDLING_SELECT, "WIA_IPS_DOCUMENT_HANDLING_SELECT",
                L"Document Handling Select", kRwFlag, nominal, validBits),
        LongRow(WIA_IPS_SHEET_FEEDER_REGISTRATION, "WIA_IPS_SHEET_FEEDER_REGISTRATION",
                L"Sheet Feeder Registration", kReadOnly, 0),
        RangeRow(WIA_IPS_PAGES, "WIA_IPS_PAGES", L"Pages", kRwRange, 1, 0, 2147483647, 1),
        ListRow(WIA_IPS_PAGE_SIZE, "WIA_IPS_PAGE_SIZE", L"Page Size", kRwList, WIA_PAGE_CUSTOM, pageSizes),
        ListRow(WIA_IPS_ORIENTATION, "WIA_IPS_ORIENTATION", L"Orientation", kRwList, 0, {0}),
        LongRow(WIA_IPS_PAGE_WIDTH, "WIA_IPS_PAGE_WIDTH", L"Page Width", kReadOnly, kMaxWidth),
        LongRow(WIA_IPS_PAGE_HEIGHT, "WIA_IPS_PAGE_HEIGHT", L"Page Height", kReadOnly, kMaxHeight),
        ListRow(WIA_IPS_JOB_SEPARATORS, "WIA_IPS_JOB_SEPARATORS", L"Job Separators", kRwList, 0,
                {0, 1, 2, 3, 4}),
        ListRow(WIA_IPS_LONG_DOCUMENT, "WIA_IPS_LONG_DOCUMENT", L"Long Document", kRwList, 0, {0, 1, 2}),
        ListRow(WIA_IPS_BLANK_PAGES, "WIA_IPS_BLANK_PAGES", L"Blank Pages", kRwList, 0, {0, 1, 2}),
        RangeRow(WIA_IPS_BLANK_PAGES_SENSITIVITY, "WIA_IPS_BLANK_PAGES_SENSITIVITY",
                 L"Blank Pages Sensitivity", kRwRange, 5, 1, 10, 1),
        ListRow(WIA_IPS_MULTI_FEED, "WIA_IPS_MULTI_FEED", L"Multi-Feed", kRwList, 0, {0, 1, 2, 3}),
        RangeRow(WIA_IPS_MULTI_FEED_SENSITIVITY, "WIA_IPS_MULTI_FEED_SENSITIVITY", L"Multi-Feed Sensitivity",
                 kRwRange, 5, 1, 10, 1),
        ListRow(WIA_IPS_ALARM, "WIA_IPS_ALARM", L"Alarm", kRwList, 0, {0, 1}),
        ListRow(WIA_IPS_SCAN_AHEAD, "WIA_IPS_SCAN_AHEAD", L"Scan Ahead", kRwList, 0, {0, 1}),
        UnsignedRow(WIA_IPS_SCAN_AHEAD_CAPACITY, "WIA_IPS_SCAN_AHEAD_CAPACITY", L"Scan Ahead Capacity",
                    kReadOnly, 0),
        ListRow(WIA_IPS_FEEDER_CONTROL, "WIA_IPS_FEEDER_CONTROL", L"Feeder Control", kRwList,
                WIA_FEEDER_CONTROL_AUTO, {WIA_FEEDER_CONTROL_AUTO, WIA_FEEDER_CONTROL_MANUAL}),
    };
    // The item kind is passed but left out of the log text, as the method name already says
    // feeder.
    hr = AddRows(manager, rows, where, kItemKindFeeder, ItemInLog::No);
    if (SUCCEEDED(hr))
    {
        // As in the image set, nothing is written to the item unless all rows were added.
        hr = manager.SetItemProperties(context);
        if (FAILED(hr))
            WIAS_ERROR(where,
                       "CWIAPropertyManager::SetItemProperties failed to set WIA item properties for feeder, "
                       "hr = 0x%08X",
                       HRX(hr));
    }
    WIAS_RESULT(where, hr);
    return hr;
}

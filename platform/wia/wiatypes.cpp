/*
 * Defines the identifiers declared in the header and translates between them and their names.
 * Categories and image formats are written out in full, while events and commands are composed by
 * Own from a kind and a running number. One table of address and text pairs serves both directions
 * of the lookup, so the two cannot disagree.
 */
#include "platform/com/guid.h"
#include "platform/wia/wiatypes.h"

#include <utility>

// Values of the categories, EXIF and the formats near it follow the
// published ones; the rest are this suite's own.
const GUID WIA_CATEGORY_ROOT = {0xF193526F, 0x59B8, 0x4A26, {0x98, 0x88, 0xE1, 0x6E, 0x4F, 0x97, 0xCE, 0x10}};
// The first three fields are integers and the braced part is bytes in written order. In memory on
// a little-endian machine the first field therefore appears reversed: 0xFB607B1F as 1F 7B 60 FB.
const GUID WIA_CATEGORY_FLATBED = {
    0xFB607B1F, 0x43F3, 0x488B, {0x85, 0x5B, 0xFB, 0x70, 0x3E, 0xC3, 0x42, 0xA6}};
const GUID WIA_CATEGORY_FEEDER = {
    0xFE131934, 0xF84C, 0x42AD, {0x8D, 0xA4, 0x61, 0x29, 0xCD, 0xDD, 0x72, 0x88}};
const GUID WIA_CATEGORY_AUTO = {0xDEFE5FD8, 0x6C97, 0x4DDE, {0xB1, 0x1E, 0xCB, 0x50, 0x9B, 0x27, 0x0E, 0x11}};
const GUID WIA_CATEGORY_FILM = {0xFCF65BE7, 0x3CE3, 0x4473, {0xAF, 0x85, 0xF5, 0xD3, 0x7D, 0x21, 0xB6, 0x8A}};
const GUID WIA_CATEGORY_FINISHED_FILE = {
    0xFF2B77CA, 0xCF84, 0x432B, {0xA7, 0x35, 0x3A, 0x13, 0x0D, 0xDE, 0x2A, 0x88}};

// UNDEFINED, MEMORYBMP, BMP, JPEG, PNG, GIF, TIFF and EXIF differ only in the first field, from
// B96B3CA9 to B96B3CB2. One changed digit there turns one format into another.
const GUID WiaImgFmt_UNDEFINED = {
    0xB96B3CA9, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const GUID WiaImgFmt_RAW = {0x6F120719, 0xF1A8, 0x4E07, {0x9A, 0xDE, 0x9B, 0x64, 0xC6, 0x3A, 0x3D, 0xCC}};
const GUID WiaImgFmt_MEMORYBMP = {
    0xB96B3CAA, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const GUID WiaImgFmt_BMP = {0xB96B3CAB, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const GUID WiaImgFmt_JPEG = {0xB96B3CAE, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const GUID WiaImgFmt_PNG = {0xB96B3CAF, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const GUID WiaImgFmt_GIF = {0xB96B3CB0, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const GUID WiaImgFmt_TIFF = {0xB96B3CB1, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const GUID WiaImgFmt_EXIF = {0xB96B3CB2, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
const GUID WiaImgFmt_JPEG2K = {0x344EE2B2, 0x39DB, 0x4DDE, {0x81, 0x73, 0xC4, 0xB7, 0x5F, 0x8F, 0x1E, 0x49}};
const GUID WiaImgFmt_JPEG2KX = {0x43E14614, 0xC80A, 0x4850, {0xBA, 0xF3, 0x4B, 0x15, 0x2D, 0xC8, 0xDA, 0x27}};
const GUID WiaImgFmt_PDFA = {0x9980BD5B, 0x3463, 0x43C7, {0xBD, 0xCA, 0x3C, 0xAA, 0x14, 0x6F, 0x22, 0x9F}};
const GUID WiaImgFmt_XPS = {0x700B4A0F, 0x2011, 0x411C, {0xB4, 0x30, 0xD1, 0xE0, 0xB2, 0xE1, 0x0B, 0x28}};

namespace
{

// One family of this suite's own identifiers: {4B56xxxx-57A1-4E76-...}.
constexpr GUID Own(std::uint32_t kind, std::uint16_t number)
{
    // The kind is merged into the low half of the first field and the number fills the last two
    // bytes, high byte first: Own(0xE, 10) is {4B56000E-57A1-4E76-9C1D-520B3A61000A}. A kind must
    // fit in 16 bits, or it would alter the 4B56 prefix.
    return GUID{0x4B560000u | kind,
                0x57A1,
                0x4E76,
                {0x9C, 0x1D, 0x52, 0x0B, 0x3A, 0x61, static_cast<std::uint8_t>(number >> 8),
                 static_cast<std::uint8_t>(number)}};
}

} // namespace

// Events are kind 0xE, numbered 1 to 17. The number is part of the identifier, so a new event
// takes 18; renumbering or reusing one would change what stored identifiers mean.
const GUID WIA_EVENT_DEVICE_CONNECTED = Own(0xE, 1);
const GUID WIA_EVENT_DEVICE_DISCONNECTED = Own(0xE, 2);
const GUID WIA_EVENT_ITEM_CREATED = Own(0xE, 3);
const GUID WIA_EVENT_ITEM_DELETED = Own(0xE, 4);
const GUID WIA_EVENT_POWER_SUSPEND = Own(0xE, 5);
const GUID WIA_EVENT_POWER_RESUME = Own(0xE, 6);
const GUID WIA_EVENT_TREE_UPDATED = Own(0xE, 7);
const GUID WIA_EVENT_SCAN_IMAGE = Own(0xE, 8);
const GUID WIA_EVENT_DEVICE_NOT_READY = Own(0xE, 9);
const GUID WIA_EVENT_DEVICE_READY = Own(0xE, 10);
const GUID WIA_EVENT_FLATBED_LID_OPEN = Own(0xE, 11);
const GUID WIA_EVENT_FLATBED_LID_CLOSED = Own(0xE, 12);
const GUID WIA_EVENT_FEEDER_LOADED = Own(0xE, 13);
const GUID WIA_EVENT_FEEDER_EMPTIED = Own(0xE, 14);
const GUID WIA_EVENT_COVER_OPEN = Own(0xE, 15);
const GUID WIA_EVENT_COVER_CLOSED = Own(0xE, 16);
const GUID WIA_EVENT_CANCEL_IO = Own(0xE, 17);

// Commands count from 1 again; only the kind keeps them apart from events. WIA_CMD_SYNCHRONIZE
// begins with 4B56000C, WIA_EVENT_DEVICE_CONNECTED with 4B56000E, and the rest of the two is
// equal.
const GUID WIA_CMD_SYNCHRONIZE = Own(0xC, 1);
const GUID WIA_CMD_TAKE_PICTURE = Own(0xC, 2);
const GUID WIA_CMD_DELETE_DEVICE_TREE = Own(0xC, 3);
const GUID WIA_CMD_BUILD_DEVICE_TREE = Own(0xC, 4);
const GUID WIA_CMD_START_FEEDER = Own(0xC, 5);
const GUID WIA_CMD_STOP_FEEDER = Own(0xC, 6);

namespace
{

// An identifier is found in either direction only if it has a row here. Values and names are both
// unique within the table, so the order of rows does not affect a result. The texts are what
// WiaGuidFromName accepts, so changing one breaks callers that kept the old name.
const std::pair<const GUID*, const char*> kNames[] = {
    {&WIA_CATEGORY_ROOT, "WIA_CATEGORY_ROOT"},
    {&WIA_CATEGORY_FLATBED, "WIA_CATEGORY_FLATBED"},
    {&WIA_CATEGORY_FEEDER, "WIA_CATEGORY_FEEDER"},
    {&WIA_CATEGORY_AUTO, "WIA_CATEGORY_AUTO"},
    {&WIA_CATEGORY_FILM, "WIA_CATEGORY_FILM"},
    {&WIA_CATEGORY_FINISHED_FILE, "WIA_CATEGORY_FINISHED_FILE"},
    {&WiaImgFmt_UNDEFINED, "WiaImgFmt_UNDEFINED"},
    {&WiaImgFmt_RAW, "WiaImgFmt_RAW"},
    {&WiaImgFmt_MEMORYBMP, "WiaImgFmt_MEMORYBMP"},
    {&WiaImgFmt_BMP, "WiaImgFmt_BMP"},
    {&WiaImgFmt_JPEG, "WiaImgFmt_JPEG"},
    {&WiaImgFmt_PNG, "WiaImgFmt_PNG"},
    {&WiaImgFmt_GIF, "WiaImgFmt_GIF"},
    {&WiaImgFmt_TIFF, "WiaImgFmt_TIFF"},
    {&WiaImgFmt_EXIF, "WiaImgFmt_EXIF"},
    {&WiaImgFmt_PDFA, "WiaImgFmt_PDFA"},
    {&WiaImgFmt_XPS, "WiaImgFmt_XPS"},
    {&WIA_EVENT_DEVICE_CONNECTED, "WIA_EVENT_DEVICE_CONNECTED"},
    {&WIA_EVENT_DEVICE_DISCONNECTED, "WIA_EVENT_DEVICE_DISCONNECTED"},
    {&WIA_EVENT_ITEM_CREATED, "WIA_EVENT_ITEM_CREATED"},
    {&WIA_EVENT_ITEM_DELETED, "WIA_EVENT_ITEM_DELETED"},
    {&WIA_EVENT_POWER_SUSPEND, "WIA_EVENT_POWER_SUSPEND"},
    {&WIA_EVENT_POWER_RESUME, "WIA_EVENT_POWER_RESUME"},
    {&WIA_EVENT_TREE_UPDATED, "WIA_EVENT_TREE_UPDATED"},
    {&WIA_EVENT_SCAN_IMAGE, "WIA_EVENT_SCAN_IMAGE"},
    {&WIA_EVENT_DEVICE_NOT_READY, "WIA_EVENT_DEVICE_NOT_READY"},
    {&WIA_EVENT_DEVICE_READY, "WIA_EVENT_DEVICE_READY"},
    {&WIA_EVENT_FLATBED_LID_OPEN, "WIA_EVENT_FLATBED_LID_OPEN"},
    {&WIA_EVENT_FLATBED_LID_CLOSED, "WIA_EVENT_FLATBED_LID_CLOSED"},
    {&WIA_EVENT_FEEDER_LOADED, "WIA_EVENT_FEEDER_LOADED"},
    {&WIA_EVENT_FEEDER_EMPTIED, "WIA_EVENT_FEEDER_EMPTIED"},
    {&WIA_EVENT_COVER_OPEN, "WIA_EVENT_COVER_OPEN"},
    {&WIA_EVENT_COVER_CLOSED, "WIA_EVENT_COVER_CLOSED"},
    {&WIA_EVENT_CANCEL_IO, "WIA_EVENT_CANCEL_IO"},
    {&WIA_CMD_SYNCHRONIZE, "WIA_CMD_SYNCHRONIZE"},
    {&WIA_CMD_TAKE_PICTURE, "WIA_CMD_TAKE_PICTURE"},
    {&WIA_CMD_DELETE_DEVICE_TREE, "WIA_CMD_DELETE_DEVICE_TREE"},
    {&WIA_CMD_BUILD_DEVICE_TREE, "WIA_CMD_BUILD_DEVICE_TREE"},
    {&WIA_CMD_START_FEEDER, "WIA_CMD_START_FEEDER"},
    {&WIA_CMD_STOP_FEEDER, "WIA_CMD_STOP_FEEDER"},
};

} // namespace

// Compares values, not addresses, so a copy received from elsewhere is recognised as well.
std::string WiaGuidName(REFGUID guid)
{
    for (const auto& entry : kNames)
    {
        if (*entry.first == guid)
            return entry.second;
    }
    // No row has an empty name, so an empty result can only mean that the identifier was not
    // found.
    return {};
}

// The match is exact and case-sensitive: "WIA_CMD_STOP_FEEDER" gives Own(0xC, 6),
// "wia_cmd_stop_feeder" gives false. The braced text form of a GUID is not parsed.
bool WiaGuidFromName(const std::string& name, GUID& guid)
{
    for (const auto& entry : kNames)
    {
        if (name == entry.second)
        {
            guid = *entry.first;
            return true;
        }
    }
    // guid still has the value the caller put there, so the result must be checked before using
    // it.
    return false;
}

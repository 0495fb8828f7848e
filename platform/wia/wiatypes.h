/*
 * Supplies the shared vocabulary of the imaging code: flags and ids as compile-time constants,
 * GUIDs that are declared here and defined in wiatypes.cpp, and plain records exchanged by layout.
 * A property id names a value, and a WIA_PROPERTY_INFO says how it may be accessed and which
 * values it takes. The records have no constructors or destructors, so whoever fills one also
 * looks after the memory it points to.
 */
#pragma once

// Identifiers, property ids, flags and records shared by imaging device
// drivers, the imaging service and its applications. Values are this
// suite's own and fixed: stored property ids and identifiers depend on them.

#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/propvariant.h"

// Item flags (WIA_IPA_ITEM_FLAGS).
constexpr LONG WiaItemTypeFree = 0x00000000;
// The non-zero item flags are single bits, joined with | and tested with &: a root that is also a
// folder is 0x04 | 0x08 = 0x0C. WiaItemTypeFree is 0, so testing it with & can never succeed.
constexpr LONG WiaItemTypeImage = 0x00000001;
constexpr LONG WiaItemTypeFile = 0x00000002;
// AddItemToFolder accepts a parent only if this bit is set.
constexpr LONG WiaItemTypeFolder = 0x00000004;
// Makes the WiaServiceItem constructor register the item for CurrentRoot. It does not imply the
// folder bit, so a root that takes children needs both.
constexpr LONG WiaItemTypeRoot = 0x00000008;
constexpr LONG WiaItemTypeAnalyze = 0x00000010;
constexpr LONG WiaItemTypeAudio = 0x00000020;
constexpr LONG WiaItemTypeDevice = 0x00000040;
constexpr LONG WiaItemTypeDeleted = 0x00000080;
// A folder with this bit takes no new children, and CurrentRoot passes over a root that has it.
constexpr LONG WiaItemTypeDisconnected = 0x00000100;
constexpr LONG WiaItemTypeHPanorama = 0x00000200;
constexpr LONG WiaItemTypeVPanorama = 0x00000400;
constexpr LONG WiaItemTypeBurst = 0x00000800;
constexpr LONG WiaItemTypeStorage = 0x00001000;
constexpr LONG WiaItemTypeTransfer = 0x00002000;
constexpr LONG WiaItemTypeGenerated = 0x00004000;
constexpr LONG WiaItemTypeHasAttachments = 0x00008000;
constexpr LONG WiaItemTypeVideo = 0x00010000;
// Stands out of numeric order and is the top bit of a 32-bit value. Where LONG is 32 bits wide the
// constant is negative, so test it with & against 0 and not with > 0.
constexpr LONG WiaItemTypeRemoved = 0x80000000;
constexpr LONG WiaItemTypeDocument = 0x00040000;
constexpr LONG WiaItemTypeProgrammableDataSource = 0x00080000;

// Property access flags and kinds of valid values.
constexpr ULONG WIA_PROP_READ = 0x01;
// Access bits share one word with the kind of valid values: a readable and writable property with
// a list is 0x03 | 0x20 = 0x23.
constexpr ULONG WIA_PROP_WRITE = 0x02;
constexpr ULONG WIA_PROP_RW = WIA_PROP_READ | WIA_PROP_WRITE;
constexpr ULONG WIA_PROP_SYNC_REQUIRED = 0x04;
// First of the four kind bits. "No restriction" has a bit of its own, so it differs from a word in
// which no kind was set.
constexpr ULONG WIA_PROP_NONE = 0x08;
constexpr ULONG WIA_PROP_RANGE = 0x10;
constexpr ULONG WIA_PROP_LIST = 0x20;
constexpr ULONG WIA_PROP_FLAG = 0x40;
// Not a kind: masking with 0x78, the sum of NONE, RANGE, LIST and FLAG, leaves the kind alone.
constexpr ULONG WIA_PROP_CACHEABLE = 0x10000;

// Valid values of a property. The kind follows the access flags (range,
// list, flag); for VT_CLSID properties the list is a GUID list.
struct WIA_PROPERTY_INFO
{
    // To be read before ValidVal, as the union itself does not record which member was filled.
    ULONG lAccessFlags;
    // Needed beside the flags to choose the member: Range and RangeFloat both go with
    // WIA_PROP_RANGE and differ only in the value type.
    VARTYPE vt;
    union
    {
        // Same field order as RangeFloat but other offsets: with a 32-bit LONG, Nom is at byte 4
        // here and at byte 8 there, so reading the wrong member yields nonsense.
        struct
        {
            LONG Min;
            LONG Nom;
            LONG Max;
            LONG Inc;
        } Range;
        struct
        {
            double Min;
            double Nom;
            double Max;
            double Inc;
        } RangeFloat;
        // pList is a bare byte pointer and must be cast to the element type before indexing;
        // otherwise pList[1] is the second byte, not the second element.
        struct
        {
            LONG cNumList;
            LONG Nom;
            BYTE* pList;
        } List;
        struct
        {
            LONG cNumList;
            double Nom;
            BYTE* pList;
        } ListFloat;
        // Only the pointer is part of the record. Copying the record shares the array, which has
        // to outlive every copy.
        struct
        {
            LONG cNumList;
            GUID Nom;
            GUID* pList;
        } ListGuid;
        // Nom and the elements are BSTRs that nothing here frees; their owner must release them as
        // well as the array.
        struct
        {
            LONG cNumList;
            BSTR Nom;
            BSTR* pList;
        } ListBStr;
        // ValidBits is a mask. With FEEDER | FLATBED | DUPLEX = 0x07, the value 0x05 fits, while
        // 0x08 has a bit outside it.
        struct
        {
            LONG Nom;
            LONG ValidBits;
        } Flag;
        struct
        {
            LONG Dummy;
        } None;
    } ValidVal;
};

// Device property ids (root item).
constexpr PROPID WIA_DIP_DEV_ID = 2;
constexpr PROPID WIA_DIP_VEND_DESC = 3;
constexpr PROPID WIA_DIP_DEV_DESC = 4;
constexpr PROPID WIA_DIP_DEV_TYPE = 5;
constexpr PROPID WIA_DIP_PORT_NAME = 6;
constexpr PROPID WIA_DIP_DEV_NAME = 7;
constexpr PROPID WIA_DIP_SERVER_NAME = 8;
constexpr PROPID WIA_DIP_UI_CLSID = 10;
constexpr PROPID WIA_DIP_WIA_VERSION = 14;
constexpr PROPID WIA_DIP_DRIVER_VERSION = 15;
constexpr PROPID WIA_DPA_CONNECT_STATUS = 1027;

// Scanner device properties.
constexpr PROPID WIA_DPS_HORIZONTAL_BED_SIZE = 3074;
constexpr PROPID WIA_DPS_VERTICAL_BED_SIZE = 3075;
// The prefix does not tell the number range: WIA_IPS_ ids occur here, from 4165 and again from
// 6146. Look for a free id by number, across all groups.
constexpr PROPID WIA_IPS_SHEET_FEEDER_REGISTRATION = 3078;
constexpr PROPID WIA_DPS_DOCUMENT_HANDLING_CAPABILITIES = 3086;
constexpr PROPID WIA_DPS_DOCUMENT_HANDLING_STATUS = 3087;
constexpr PROPID WIA_IPS_DOCUMENT_HANDLING_SELECT = 3088;
constexpr PROPID WIA_IPS_OPTICAL_XRES = 3090;
constexpr PROPID WIA_IPS_OPTICAL_YRES = 3091;
constexpr PROPID WIA_IPS_PAGES = 3096;
constexpr PROPID WIA_IPS_PAGE_SIZE = 3097;
constexpr PROPID WIA_IPS_PAGE_WIDTH = 3098;
constexpr PROPID WIA_IPS_PAGE_HEIGHT = 3099;
constexpr PROPID WIA_IPS_PREVIEW = 3100;
constexpr PROPID WIA_IPS_SHOW_PREVIEW_CONTROL = 3103;
constexpr PROPID WIA_IPS_SUPPORTS_CHILD_ITEM_CREATION = 3108;
constexpr PROPID WIA_IPS_XSCALING = 3109;
constexpr PROPID WIA_IPS_YSCALING = 3110;
constexpr PROPID WIA_DPS_SCAN_AVAILABLE_ITEM = 3116;

// Item properties.
constexpr PROPID WIA_IPA_ITEM_NAME = 4098;
constexpr PROPID WIA_IPA_FULL_ITEM_NAME = 4099;
constexpr PROPID WIA_IPA_ITEM_TIME = 4100;
constexpr PROPID WIA_IPA_ITEM_FLAGS = 4101;
constexpr PROPID WIA_IPA_ACCESS_RIGHTS = 4102;
constexpr PROPID WIA_IPA_DATATYPE = 4103;
constexpr PROPID WIA_IPA_DEPTH = 4104;
constexpr PROPID WIA_IPA_PREFERRED_FORMAT = 4105;
constexpr PROPID WIA_IPA_FORMAT = 4106;
constexpr PROPID WIA_IPA_COMPRESSION = 4107;
constexpr PROPID WIA_IPA_TYMED = 4108;
constexpr PROPID WIA_IPA_CHANNELS_PER_PIXEL = 4109;
constexpr PROPID WIA_IPA_BITS_PER_CHANNEL = 4110;
constexpr PROPID WIA_IPA_PLANAR = 4111;
constexpr PROPID WIA_IPA_PIXELS_PER_LINE = 4112;
constexpr PROPID WIA_IPA_BYTES_PER_LINE = 4113;
constexpr PROPID WIA_IPA_NUMBER_OF_LINES = 4114;
constexpr PROPID WIA_IPA_ITEM_SIZE = 4116;
constexpr PROPID WIA_IPA_MIN_BUFFER_SIZE = 4118;
// Second name for id 4118. Both names reach the same property, and a switch cannot have a case for
// each.
constexpr PROPID WIA_IPA_BUFFER_SIZE = 4118;
constexpr PROPID WIA_IPA_FILENAME_EXTENSION = 4123;
constexpr PROPID WIA_IPA_ITEM_CATEGORY = 4125;
constexpr PROPID WIA_IPS_JOB_SEPARATORS = 4165;
constexpr PROPID WIA_IPS_LONG_DOCUMENT = 4166;
constexpr PROPID WIA_IPS_BLANK_PAGES = 4167;
constexpr PROPID WIA_IPS_MULTI_FEED = 4168;
constexpr PROPID WIA_IPS_MULTI_FEED_SENSITIVITY = 4169;
constexpr PROPID WIA_IPS_AUTO_CROP = 4170;
constexpr PROPID WIA_IPS_OVER_SCAN = 4171;
constexpr PROPID WIA_IPS_OVER_SCAN_LEFT = 4172;
constexpr PROPID WIA_IPS_OVER_SCAN_RIGHT = 4173;
constexpr PROPID WIA_IPS_OVER_SCAN_TOP = 4174;
constexpr PROPID WIA_IPS_OVER_SCAN_BOTTOM = 4175;
constexpr PROPID WIA_IPS_COLOR_DROP = 4176;
constexpr PROPID WIA_IPS_COLOR_DROP_RED = 4177;
constexpr PROPID WIA_IPS_COLOR_DROP_GREEN = 4178;
constexpr PROPID WIA_IPS_COLOR_DROP_BLUE = 4179;
constexpr PROPID WIA_IPS_SCAN_AHEAD = 4180;
constexpr PROPID WIA_IPS_SCAN_AHEAD_CAPACITY = 4181;
constexpr PROPID WIA_IPS_FEEDER_CONTROL = 4182;
constexpr PROPID WIA_IPS_ALARM = 4185;
constexpr PROPID WIA_IPS_COLOR_DROP_MULTI = 4191;
constexpr PROPID WIA_IPS_BLANK_PAGES_SENSITIVITY = 4192;
constexpr PROPID WIA_IPS_CUR_INTENT = 6146;
constexpr PROPID WIA_IPS_XRES = 6147;
constexpr PROPID WIA_IPS_YRES = 6148;
constexpr PROPID WIA_IPS_XPOS = 6149;
constexpr PROPID WIA_IPS_YPOS = 6150;
constexpr PROPID WIA_IPS_XEXTENT = 6151;
constexpr PROPID WIA_IPS_YEXTENT = 6152;
constexpr PROPID WIA_IPS_PHOTOMETRIC_INTERP = 6153;
constexpr PROPID WIA_IPS_BRIGHTNESS = 6154;
constexpr PROPID WIA_IPS_CONTRAST = 6155;
constexpr PROPID WIA_IPS_ORIENTATION = 6156;
constexpr PROPID WIA_IPS_ROTATION = 6157;
constexpr PROPID WIA_IPS_THRESHOLD = 6159;
constexpr PROPID WIA_IPS_MAX_HORIZONTAL_SIZE = 6165;
constexpr PROPID WIA_IPS_MAX_VERTICAL_SIZE = 6166;
constexpr PROPID WIA_IPS_MIN_HORIZONTAL_SIZE = 6167;
constexpr PROPID WIA_IPS_MIN_VERTICAL_SIZE = 6168;

// Values.
constexpr LONG WIA_ITEM_READ = 1;
// The WIA_ITEM_ rights are bits: an item that can be read, written and deleted has 1 | 2 | 4 = 7.
constexpr LONG WIA_ITEM_WRITE = 2;
constexpr LONG WIA_ITEM_CAN_BE_DELETED = 4;
constexpr LONG WIA_DEVICE_NOT_CONNECTED = 0;
constexpr LONG WIA_DEVICE_CONNECTED = 1;
// From here to BACK_ONLY the values are bits that combine: both sides from the feeder is FEEDER |
// DUPLEX = 0x005.
constexpr LONG FEEDER = 0x001;
constexpr LONG FLATBED = 0x002;
constexpr LONG DUPLEX = 0x004;
constexpr LONG FRONT_FIRST = 0x008;
constexpr LONG BACK_FIRST = 0x010;
constexpr LONG FRONT_ONLY = 0x020;
constexpr LONG BACK_ONLY = 0x040;
// The ready bits have the same numbers as FEEDER, FLATBED and DUPLEX but belong to the status, not
// the selection. The compiler will not notice a mix-up, since all are LONG.
constexpr LONG FEED_READY = 0x001;
constexpr LONG FLAT_READY = 0x002;
constexpr LONG DUP_READY = 0x004;
constexpr LONG WIA_FEEDER_CONTROL_AUTO = 0;
constexpr LONG WIA_FEEDER_CONTROL_MANUAL = 1;
constexpr LONG WIA_PAGE_A4 = 0;
constexpr LONG WIA_PAGE_LETTER = 1;
constexpr LONG WIA_PAGE_CUSTOM = 2;
constexpr LONG WIA_PAGE_AUTO = 100;
// The data types are alternatives, not bits. Compare with ==, because WIA_DATA_COLOR (3) would
// also pass an & test for dither (1) or grayscale (2).
constexpr LONG WIA_DATA_THRESHOLD = 0;
constexpr LONG WIA_DATA_DITHER = 1;
constexpr LONG WIA_DATA_GRAYSCALE = 2;
constexpr LONG WIA_DATA_COLOR = 3;
constexpr LONG WIA_INTENT_NONE = 0x00000000;
constexpr LONG WIA_INTENT_IMAGE_TYPE_COLOR = 0x00000001;
constexpr LONG WIA_INTENT_IMAGE_TYPE_GRAYSCALE = 0x00000002;
constexpr LONG WIA_INTENT_IMAGE_TYPE_TEXT = 0x00000004;
// Separates the image type from the size and quality bits: 0x00020002 & 0x0F leaves 0x02,
// grayscale, and drops WIA_INTENT_MAXIMIZE_QUALITY.
constexpr LONG WIA_INTENT_IMAGE_TYPE_MASK = 0x0000000F;
constexpr LONG WIA_INTENT_MINIMIZE_SIZE = 0x00010000;
constexpr LONG WIA_INTENT_MAXIMIZE_QUALITY = 0x00020000;
constexpr LONG TYMED_CALLBACK = 128;
constexpr LONG TYMED_MULTIPAGE_CALLBACK = 512;
// The medium WiaAcquireItem enters in the transfer context of its downloads.
constexpr LONG TYMED_FILE = 2;
constexpr LONG TYMED_MULTIPAGE_FILE = 256;
constexpr LONG WIA_COMPRESSION_NONE = 0;
constexpr LONG WIA_COMPRESSION_JPEG = 5;
constexpr LONG WIA_COMPRESSION_AUTO = 100;

// drvGetCapabilities flags and capability kinds.
constexpr LONG WIA_DEVICE_COMMANDS = 1;
// Commands and events are separate bits, so asking for both is 1 | 2 = 3.
constexpr LONG WIA_DEVICE_EVENTS = 2;
constexpr ULONG WIA_NOTIFICATION_EVENT = 1;
constexpr ULONG WIA_ACTION_EVENT = 2;

// Item categories.
extern const GUID WIA_CATEGORY_ROOT;
// The extern matters: a const at namespace scope is otherwise private to its source file.
// wiatypes.cpp has to include this header so that its definitions become visible to the linker.
extern const GUID WIA_CATEGORY_FLATBED;
extern const GUID WIA_CATEGORY_FEEDER;
extern const GUID WIA_CATEGORY_AUTO;
extern const GUID WIA_CATEGORY_FILM;
extern const GUID WIA_CATEGORY_FINISHED_FILE;

// Image formats.
extern const GUID WiaImgFmt_UNDEFINED;
extern const GUID WiaImgFmt_RAW;
extern const GUID WiaImgFmt_MEMORYBMP;
extern const GUID WiaImgFmt_BMP;
extern const GUID WiaImgFmt_JPEG;
extern const GUID WiaImgFmt_PNG;
extern const GUID WiaImgFmt_GIF;
extern const GUID WiaImgFmt_TIFF;
extern const GUID WiaImgFmt_EXIF;
extern const GUID WiaImgFmt_JPEG2K;
extern const GUID WiaImgFmt_JPEG2KX;
extern const GUID WiaImgFmt_PDFA;
extern const GUID WiaImgFmt_XPS;

// Events.
extern const GUID WIA_EVENT_DEVICE_CONNECTED;
extern const GUID WIA_EVENT_DEVICE_DISCONNECTED;
extern const GUID WIA_EVENT_ITEM_CREATED;
extern const GUID WIA_EVENT_ITEM_DELETED;
extern const GUID WIA_EVENT_POWER_SUSPEND;
extern const GUID WIA_EVENT_POWER_RESUME;
extern const GUID WIA_EVENT_TREE_UPDATED;
extern const GUID WIA_EVENT_SCAN_IMAGE;
extern const GUID WIA_EVENT_DEVICE_NOT_READY;
extern const GUID WIA_EVENT_DEVICE_READY;
extern const GUID WIA_EVENT_FLATBED_LID_OPEN;
extern const GUID WIA_EVENT_FLATBED_LID_CLOSED;
extern const GUID WIA_EVENT_FEEDER_LOADED;
extern const GUID WIA_EVENT_FEEDER_EMPTIED;
extern const GUID WIA_EVENT_COVER_OPEN;
extern const GUID WIA_EVENT_COVER_CLOSED;
extern const GUID WIA_EVENT_CANCEL_IO;

// Commands.
extern const GUID WIA_CMD_SYNCHRONIZE;
extern const GUID WIA_CMD_TAKE_PICTURE;
extern const GUID WIA_CMD_DELETE_DEVICE_TREE;
extern const GUID WIA_CMD_BUILD_DEVICE_TREE;
extern const GUID WIA_CMD_START_FEEDER;
extern const GUID WIA_CMD_STOP_FEEDER;

// A transfer format and the medium it is delivered on.
struct WIA_FORMAT_INFO
{
    // Each record pairs one format with one medium, so a format offered on two media takes two
    // records.
    GUID guidFormatID;
    LONG lTymed;
};

// One event or command a driver offers. The strings are wide, at most
// 260 characters with the terminator.
struct WIA_DEV_CAP_DRV
{
    // Points to the identifier instead of holding it, so the GUID must outlive the record. The
    // constants above are const and do not convert to this pointer type without a cast.
    GUID* guid;
    ULONG ulFlags;
    // The three texts are borrowed pointers too; copying the record does not copy them.
    LPOLESTR wszName;
    LPOLESTR wszDescription;
    LPOLESTR wszIcon;
};

// Readable names of the identifiers above ("WIA_CMD_SYNCHRONIZE"), and back;
// empty text or false for identifiers without a name.
std::string WiaGuidName(REFGUID guid);
// Undoes WiaGuidName: a name obtained there leads back to an equal GUID.
bool WiaGuidFromName(const std::string& name, GUID& guid);

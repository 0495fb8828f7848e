// Item properties: the root set, the common child set with the private
// hand-over properties, the transfer formats, the page sizes and the
// scan-available item name. The image and feeder sets are in
// wiaimageproperties.cpp.

#include "wiadriver/wiaitemproperties.h"

#include "wiadriver/cwiadriver.h"
#include "wiadriver/cwiapropertymanager.h"
#include "wiadriver/wiadriverlog.h"

#include "kvndatasource/server.h"

#include "platform/com/traceformat.h"

// Fills in the WIA properties of the root item and the common ones of the flatbed and feeder
// items, and supplies the transfer formats and page sizes on offer. The root set and the common
// child set are each gathered in a local CWIAPropertyManager, where the first failure skips the
// remaining steps, and are handed to the item context by one SetItemProperties call at the end.
// The scan-available name is state shared between threads, so its string is replaced and copied
// under m_csScanAvailable. Root initialization makes sure that a name exists before it publishes
// one.
const PageSize PageSizeTable[53] = {
    {0, 8267, 11692},   {1, 8500, 11000},   {3, 8500, 14000},    {4, 11000, 17000},  {5, 5500, 8500},
    {6, 3543, 2165},    {7, 33110, 46811},  {8, 23385, 33110},   {9, 16535, 23385},  {10, 11692, 16535},
    {11, 5826, 8267},   {12, 4133, 5826},   {13, 2913, 4133},    {14, 2047, 2913},   {15, 1456, 2047},
    {16, 1023, 1456},   {17, 39370, 55669}, {18, 27834, 39370},  {19, 19685, 27834}, {20, 13897, 19685},
    {21, 9842, 13897},  {22, 6929, 9842},   {23, 4921, 6929},    {24, 3464, 4921},   {25, 2440, 3464},
    {26, 1732, 2440},   {27, 1220, 1732},   {28, 36102, 51062},  {29, 25511, 36102}, {30, 18031, 25511},
    {31, 12755, 18031}, {32, 9015, 12755},  {33, 6377, 9015},    {34, 4488, 6377},   {35, 3188, 4488},
    {36, 2244, 3188},   {37, 1574, 2244},   {38, 1102, 1574},    {39, 40551, 57322}, {40, 28661, 40551},
    {41, 20275, 28661}, {42, 14330, 20275}, {43, 10118, 14330},  {44, 7165, 10118},  {45, 5039, 7165},
    {46, 3582, 5039},   {47, 2519, 3582},   {48, 1771, 2519},    {49, 1259, 1771},   {50, 46811, 66220},
    {51, 66220, 93622}, {52, 55669, 78740}, {53, 78740, 111338},
};

// Both entries use file transfer, which agrees with the single media type and the two formats that
// InitializeCommonChildProperties lists. A format added or dropped here has to be changed there as
// well.
HRESULT CWiaDriver::InitializeFormatInfoArray()
{
    // Emptied and refilled in place: callers may hold the array's address.
    m_WiaFormatInfoArray.RemoveAll();
    m_WiaFormatInfoArray.Append(WIA_FORMAT_INFO{WiaImgFmt_EXIF, TYMED_FILE});
    m_WiaFormatInfoArray.Append(WIA_FORMAT_INFO{WiaImgFmt_TIFF, TYMED_FILE});
    return S_OK;
}

// Appends the id of each table entry that lies within the limits, bounds included, and returns the
// size of the whole array, counting ids it held before the call. With an empty array, a maximum of
// 8500 x 11700 and a minimum of 8000 x 10000, ids 0 (8267 x 11692) and 1 (8500 x 11000) pass, id 3
// fails on its height of 14000, and the result is 2.
int CWiaDriver::AddSupportedPageSizes(LONG maxWidth, LONG maxHeight, LONG minWidth, LONG minHeight,
                                      GrowableArray<LONG>& pageSizes)
{
    // An id is not an index: the table has no id 2, so id 3 sits at index 2.
    for (const PageSize& size : PageSizeTable)
    {
        // Sizes are compared as stored and never turned, so limits of 11692 x 8267 leave out id 0.
        // The Find test keeps an id from being listed twice when the array already holds it.
        if (size.width <= maxWidth && size.height <= maxHeight && size.width >= minWidth &&
            size.height >= minHeight && pageSizes.Find(size.id) < 0)
            pageSizes.Append(size.id);
    }
    return pageSizes.Size();
}

// Replaces the held name with a copy, so the caller keeps its own string. A null name is stored as
// an empty string, which means the member is non-null after any successful call.
HRESULT CWiaDriver::UpdateScanAvailableItemName(LPCWSTR name)
{
    // The copy is made before the lock is taken and before the old name is freed, so running out
    // of memory leaves the previous name in place.
    BSTR copy = SysAllocString(name ? name : L"");
    if (!copy)
    {
        WIAS_ERROR("CWiaDriver::UpdateScanAvailableItemName",
                   "Failed to update the scan available item name, out of memory, hr = 0x%08X",
                   HRX(E_OUTOFMEMORY));
        return E_OUTOFMEMORY;
    }
    std::lock_guard<std::mutex> lock(m_csScanAvailable);
    // Freeing and replacing happen under one lock; otherwise a reader could copy a string that has
    // just been freed. SysFreeString accepts the null of the first call.
    SysFreeString(m_bstrScanAvailableItem);
    m_bstrScanAvailableItem = copy;
    return S_OK;
}

// Publishes the current name in the root item's WIA_DPS_SCAN_AVAILABLE_ITEM. It writes straight to
// the context, without a property manager, so the property must already have been set up by
// InitializeRootItemProperties.
HRESULT CWiaDriver::UpdateScanAvailableItemProperty(BYTE* context)
{
    if (!context)
    {
        WIAS_ERROR("CWiaDriver::UpdateScanAvailableItemProperty", "Invalid parameter, hr = 0x%08X",
                   HRX(E_INVALIDARG));
        return E_INVALIDARG;
    }
    // A copy taken under the lock: a transfer may replace the name meanwhile.
    BstrHolder name;
    {
        std::lock_guard<std::mutex> lock(m_csScanAvailable);
        // No name has been set yet. The empty string is stored in the member, not just used for
        // this call, so later calls find it there.
        if (!m_bstrScanAvailableItem)
        {
            m_bstrScanAvailableItem = SysAllocString(L"");
            if (!m_bstrScanAvailableItem)
            {
                WIAS_ERROR(
                    "CWiaDriver::UpdateScanAvailableItemProperty",
                    "Failed to initialize an empty string in lieu of a scan available item name, hr = 0x%08X",
                    HRX(E_OUTOFMEMORY));
                return E_OUTOFMEMORY;
            }
        }
        *name.Receive() = SysAllocString(m_bstrScanAvailableItem);
    }
    // Checked after the lock is released; the member is untouched by a failed copy.
    if (!name.Get())
        return E_OUTOFMEMORY;
    // The write uses the private copy with the mutex free, so a slow property call does not block
    // a thread that wants to replace the name.
    const HRESULT hr = wiasWritePropStr(context, WIA_DPS_SCAN_AVAILABLE_ITEM, name.Get());
    if (FAILED(hr))
        WIAS_ERROR("CWiaDriver::UpdateScanAvailableItemProperty",
                   "wiasWritePropStr(WIA_DPS_SCAN_AVAILABLE_ITEM, '%ws') failed, hr = 0x%08X", name.Get(),
                   HRX(hr));
    return hr;
}

// Builds the root set step by step, each step running only if the one before succeeded. The
// context is used only by the final SetItemProperties, so a failed step leaves it without any of
// these properties.
HRESULT CWiaDriver::InitializeRootItemProperties(BYTE* context)
{
    WIAS_ENTRY("CWiaDriver::InitializeRootItemProperties");
    if (!context)
    {
        WIAS_ERROR("CWiaDriver::InitializeRootItemProperties", "Invalid parameter, hr = 0x%08X",
                   HRX(E_INVALIDARG));
        WIAS_RESULT("CWiaDriver::InitializeRootItemProperties", E_INVALIDARG);
        return E_INVALIDARG;
    }
    CWIAPropertyManager manager;
    HRESULT hr = manager.AddGuidProperty(WIA_IPA_ITEM_CATEGORY, L"Item Category",
                                         WIA_PROP_READ | WIA_PROP_NONE, WIA_CATEGORY_ROOT);
    if (FAILED(hr))
        WIAS_ERROR("CWiaDriver::InitializeRootItemProperties",
                   "Failed to initialize WIA_IPA_ITEM_CATEGORY, hr = 0x%08X", HRX(hr));
    if (SUCCEEDED(hr))
    {
        hr = manager.AddFlagProperty(WIA_IPA_ACCESS_RIGHTS, L"Access Rights", WIA_PROP_READ | WIA_PROP_FLAG,
                                     WIA_ITEM_READ, WIA_ITEM_READ);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::InitializeRootItemProperties",
                       "Failed to initialize WIA_IPA_ACCESS_RIGHTS, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        // The capabilities are fixed bits, 1 | 2 | 4 = 7, and are not read from a device. The
        // status and connect status below are constants in the same way.
        hr =
            manager.AddLongProperty(WIA_DPS_DOCUMENT_HANDLING_CAPABILITIES, L"Document Handling Capabilities",
                                    WIA_PROP_READ | WIA_PROP_NONE, FEEDER | FLATBED | DUPLEX);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::InitializeRootItemProperties",
                       "Failed to initialize WIA_DPS_DOCUMENT_HANDLING_CAPABILITIES, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        // Flag fields kept although the access names no flag kind.
        hr = manager.AddFlagProperty(WIA_DPS_DOCUMENT_HANDLING_STATUS, L"Document Handling Status",
                                     WIA_PROP_READ | WIA_PROP_NONE, FEED_READY | FLAT_READY | DUP_READY,
                                     0xE3F);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::InitializeRootItemProperties",
                       "Failed to initialize WIA_DPS_DOCUMENT_HANDLING_STATUS, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        hr = manager.AddLongProperty(WIA_DPA_CONNECT_STATUS, L"Connect Status", WIA_PROP_READ | WIA_PROP_NONE,
                                     WIA_DEVICE_CONNECTED);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::InitializeRootItemProperties",
                       "Failed to initialize WIA_DPA_CONNECT_STATUS, hr = 0x%08X", HRX(hr));
    }
    std::wstring scanAvailable;
    if (SUCCEEDED(hr))
    {
        // Only the pointer test is done under the lock. The mutex must be free again before
        // UpdateScanAvailableItemName runs, because that method locks the same non-recursive
        // std::mutex and would otherwise deadlock.
        bool held = false;
        {
            std::lock_guard<std::mutex> lock(m_csScanAvailable);
            held = m_bstrScanAvailableItem != nullptr;
        }
        if (!held)
        {
            // Null stores an empty name. A name already held is kept, so initializing the root
            // item again does not lose it.
            hr = UpdateScanAvailableItemName(nullptr);
            if (FAILED(hr))
                WIAS_ERROR("CWiaDriver::InitializeRootItemProperties",
                           "Failed to initialize the scan available item name, hr = 0x%08X", HRX(hr));
        }
        else
        {
            WIAS_TRACE("Scan available from %ws", ScanAvailableItemName().c_str());
        }
        // Held in a local string so that the pointer from c_str() stays valid through the add
        // below.
        scanAvailable = ScanAvailableItemName();
    }
    if (SUCCEEDED(hr))
    {
        hr = manager.AddStringProperty(WIA_DPS_SCAN_AVAILABLE_ITEM, L"Scan Available Item",
                                       WIA_PROP_READ | WIA_PROP_NONE, scanAvailable.c_str());
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::InitializeRootItemProperties",
                       "Failed to initialize WIA_DPS_SCAN_AVAILABLE_ITEM, hr = 0x%08X", HRX(hr));
    }
    if (SUCCEEDED(hr))
    {
        hr = manager.SetItemProperties(context);
        if (FAILED(hr))
            WIAS_ERROR(
                "CWiaDriver::InitializeRootItemProperties",
                "CWIAPropertyManager::SetItemProperties failed to set WIA root item properties, hr = 0x%08X",
                HRX(hr));
    }
    WIAS_RESULT("CWiaDriver::InitializeRootItemProperties", hr);
    return hr;
}

// Runs the property stages from general to specific: a flatbed gets the common and the shared
// flatbed/feeder sets, a feeder gets its own set on top. The common stage writes to the context
// itself, so a failure in a later stage does not take back what it wrote.
HRESULT CWiaDriver::InitializeChildItemProperties(BYTE* context, LONG itemKind,
                                                  std::shared_ptr<Server> server)
{
    WIAS_ENTRY("CWiaDriver::InitializeChildItemProperties");
    // This stage also validates the arguments: a null context or an unknown kind comes back as
    // E_INVALIDARG and stops the later stages.
    HRESULT hr = InitializeCommonChildProperties(context, itemKind, server);
    if (SUCCEEDED(hr) && (itemKind == kItemKindFeeder || itemKind == kItemKindFlatbed))
        hr = InitializeFlatbedFeederProperties(context, itemKind, server);
    if (SUCCEEDED(hr) && itemKind == kItemKindFeeder)
        hr = InitializeFeederSpecificProperties(context, server);
    WIAS_RESULT("CWiaDriver::InitializeChildItemProperties", hr);
    return hr;
}

// Sets what both child kinds share, including the private properties through which the
// user-interface extension hands over a job. The server may be null; the context and the kind are
// checked first.
HRESULT CWiaDriver::InitializeCommonChildProperties(BYTE* context, LONG itemKind,
                                                    const std::shared_ptr<Server>& server)
{
    WIAS_ENTRY("CWiaDriver::InitializeCommonChildProperties");
    HRESULT hr = S_OK;
    if (!context)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::InitializeCommonChildProperties",
                   "CWiaDriver::InitializeCommonChildProperties, invalid item context parameter, hr = 0x%08X",
                   HRX(hr));
    }
    else if (itemKind != kItemKindFeeder && itemKind != kItemKindFlatbed)
    {
        hr = E_INVALIDARG;
        WIAS_ERROR("CWiaDriver::InitializeCommonChildProperties",
                   "CWiaDriver::InitializeCommonChildProperties, invalid item (%u) parameter, hr = 0x%08X",
                   static_cast<unsigned>(itemKind), HRX(hr));
    }
    if (FAILED(hr))
    {
        WIAS_RESULT("CWiaDriver::InitializeCommonChildProperties", hr);
        return hr;
    }
    const unsigned kind = static_cast<unsigned>(itemKind);
    CWIAPropertyManager manager;
    // The element counts passed along with these arrays below are literals (2, 1 and 3), so they
    // must change together with the arrays.
    const GUID formats[] = {WiaImgFmt_TIFF, WiaImgFmt_EXIF};
    static const LONG kTymed[] = {TYMED_FILE};
    static const LONG kCompression[] = {WIA_COMPRESSION_NONE, WIA_COMPRESSION_JPEG, WIA_COMPRESSION_AUTO};
    // Without a server the address starts empty. It is only a starting value, since the extension
    // writes its own address over it when it hands back a job.
    const std::wstring serverIp = server ? server->GetIP().ToStdWstring() : std::wstring();

    // A failed add ends the batch; its line names the property.
    const auto check = [kind](HRESULT result, const char* constant, bool perItem)
    {
        // Logs a failure and passes the result through unchanged, so an add can be wrapped in it
        // directly. The perItem flag adds the item kind to the message; the private properties go
        // without it.
        if (FAILED(result))
        {
            WIAS_ERROR("CWiaDriver::InitializeCommonChildProperties",
                       "Failed to initialize %s%s, hr = 0x%08X", constant,
                       perItem ? FormatTrace(" for item %u", kind).c_str() : "", HRX(result));
        }
        return result;
    };

    // The kind check above leaves only two values, so anything that is not the flatbed is the
    // feeder.
    hr = check(
        manager.AddGuidProperty(WIA_IPA_ITEM_CATEGORY, L"Item Category", WIA_PROP_READ | WIA_PROP_NONE,
                                itemKind == kItemKindFlatbed ? WIA_CATEGORY_FLATBED : WIA_CATEGORY_FEEDER),
        "WIA_IPA_ITEM_CATEGORY", true);
    if (SUCCEEDED(hr))
        hr = check(manager.AddFlagProperty(WIA_IPA_ACCESS_RIGHTS, L"Access Rights",
                                           WIA_PROP_READ | WIA_PROP_FLAG, WIA_ITEM_READ, WIA_ITEM_READ),
                   "WIA_IPA_ACCESS_RIGHTS", true);
    // TIFF is the starting format and also appears in the list, as a list property's value must.
    // The read-only preferred format below names TIFF too, so the two should be changed together.
    if (SUCCEEDED(hr))
        hr = check(manager.AddGuidListProperty(WIA_IPA_FORMAT, L"Format", WIA_PROP_RW | WIA_PROP_LIST,
                                               WiaImgFmt_TIFF, WiaImgFmt_TIFF, 2, formats),
                   "WIA_IPA_FORMAT", true);
    if (SUCCEEDED(hr))
        hr = check(manager.AddListProperty(WIA_IPA_TYMED, L"Media Type", WIA_PROP_RW | WIA_PROP_LIST,
                                           TYMED_FILE, TYMED_FILE, 1, kTymed),
                   "WIA_IPA_TYMED", true);
    if (SUCCEEDED(hr))
        hr = check(manager.AddGuidProperty(WIA_IPA_PREFERRED_FORMAT, L"Preferred Format",
                                           WIA_PROP_READ | WIA_PROP_NONE, WiaImgFmt_TIFF),
                   "WIA_IPA_PREFERRED_FORMAT", true);
    if (SUCCEEDED(hr))
    {
        // Out of memory gets a message of its own. For other results check only logs, and its
        // return value can be dropped because hr already holds the same code.
        hr = manager.AddStringProperty(WIA_IPA_FILENAME_EXTENSION, L"Filename extension",
                                       WIA_PROP_READ | WIA_PROP_NONE, L"TIFF");
        if (hr == E_OUTOFMEMORY)
            WIAS_ERROR("CWiaDriver::InitializeCommonChildProperties",
                       "Could not allocate the file name extension property value, hr = 0x%08X", HRX(hr));
        else
            check(hr, "WIA_IPA_FILENAME_EXTENSION", true);
    }
    if (SUCCEEDED(hr))
        hr = check(manager.AddListProperty(WIA_IPA_COMPRESSION, L"Compression", WIA_PROP_RW | WIA_PROP_LIST,
                                           WIA_COMPRESSION_NONE, WIA_COMPRESSION_NONE, 3, kCompression),
                   "WIA_IPA_COMPRESSION", true);
    // Starts at 0. The extension sets it to 1 in the same WriteMultiple call that supplies the
    // address, mailbox, password and job, so it needs write access, as they do.
    if (SUCCEEDED(hr))
        hr = check(manager.AddLongProperty(WIA_KVN_UI, L"KVN UI", WIA_PROP_RW | WIA_PROP_NONE, 0),
                   "WIA_KVN_UI", false);
    if (SUCCEEDED(hr))
        hr = check(manager.AddStringProperty(WIA_KVN_SERVER_IP, L"Server IP Address",
                                             WIA_PROP_RW | WIA_PROP_NONE, serverIp.c_str()),
                   "WIA_KVN_SERVER_IP", false);
    if (SUCCEEDED(hr))
        hr = check(manager.AddStringProperty(WIA_KVN_MAILBOX_NAME, L"Mailbox Name",
                                             WIA_PROP_RW | WIA_PROP_NONE, L""),
                   "WIA_KVN_MAILBOX_NAME", false);
    if (SUCCEEDED(hr))
        hr = check(manager.AddStringProperty(WIA_KVN_MAILBOX_PASSWORD, L"Mailbox Password",
                                             WIA_PROP_RW | WIA_PROP_NONE, L""),
                   "WIA_KVN_MAILBOX_PASSWORD", false);
    if (SUCCEEDED(hr))
        hr = check(manager.AddStringProperty(WIA_KVN_JOB_ID, L"Job ID", WIA_PROP_RW | WIA_PROP_NONE, L"0"),
                   "WIA_KVN_JOB_ID", false);
    if (SUCCEEDED(hr))
    {
        // The single point where the gathered set reaches the item; after any failed add it is
        // skipped.
        hr = manager.SetItemProperties(context);
        if (FAILED(hr))
            WIAS_ERROR("CWiaDriver::InitializeCommonChildProperties",
                       "CWIAPropertyManager::SetItemProperties failed to set WIA item properties for item "
                       "%u, hr = 0x%08X",
                       kind, HRX(hr));
    }
    WIAS_RESULT("CWiaDriver::InitializeCommonChildProperties", hr);
    return hr;
}

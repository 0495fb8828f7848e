#pragma once

// The applications' side of the imaging service: items as an application
// sees them, their property storage, the stream-based download with its
// callback, and the user-interface extension a device may name, with the
// record its device dialog reads and fills.

#include "platform/com/bstr.h"
#include "platform/com/propvariant.h"
#include "platform/com/stream.h"
#include "platform/wia/wiadriverinterfaces.h"

extern const IID IID_IWiaItem2;
extern const IID IID_IEnumWiaItem2;
extern const IID IID_IWiaPropertyStorage;
extern const IID IID_IWiaTransfer;
extern const IID IID_IWiaTransferCallback;
extern const IID IID_IWiaUIExtension2;

class IEnumWiaItem2;

class IWiaPropertyStorage : public IUnknown
{
public:
    // values[i] gets a copy the caller clears; an id the item lacks is VT_EMPTY.
    virtual HRESULT ReadMultiple(ULONG count, const PROPSPEC* specs, PROPVARIANT* values) = 0;
    // All values in one write: the item takes all of them or none.
    virtual HRESULT WriteMultiple(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values,
                                  PROPID firstAutoId) = 0;

protected:
    ~IWiaPropertyStorage() = default;
};

class IWiaItem2 : public IUnknown
{
public:
    // The item's children; category null: all of them, else those whose
    // WIA_IPA_ITEM_CATEGORY equals *category.
    virtual HRESULT EnumChildItems(const GUID* category, IEnumWiaItem2** items) = 0;
    virtual HRESULT GetItemType(LONG* itemType) = 0;

protected:
    ~IWiaItem2() = default;
};

class IEnumWiaItem2 : public IUnknown
{
public:
    // S_OK when count items were delivered, S_FALSE when fewer (the end).
    virtual HRESULT Next(ULONG count, IWiaItem2** items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT GetCount(ULONG* count) = 0;

protected:
    ~IEnumWiaItem2() = default;
};

// What an application hears during a download; the status messages are
// those of the driver's transfer (WIA_TRANSFER_MSG_*).
class IWiaTransferCallback : public IUnknown
{
public:
    // S_OK to go on, S_FALSE to cancel.
    virtual HRESULT TransferCallback(LONG flags, WiaTransferParams* params) = 0;
    // The stream the next file goes to; it carries a reference for the caller.
    virtual HRESULT GetNextStream(LONG flags, BSTR itemName, BSTR fullItemName, IStream** stream) = 0;

protected:
    ~IWiaTransferCallback() = default;
};

class IWiaTransfer : public IUnknown
{
public:
    // Runs the item's acquisition into the streams the callback hands out;
    // returns when it has ended.
    virtual HRESULT Download(LONG flags, IWiaTransferCallback* callback) = 0;

protected:
    ~IWiaTransfer() = default;
};

// The record a device dialog reads (root item, folder, file name) and fills
// (files written, the item they came from).
struct DEVICEDIALOGDATA2
{
    DWORD cbSize;
    IWiaItem2* pIWiaItemRoot;
    DWORD dwFlags;
    void* hwndParent;
    BSTR bstrFolderName;
    BSTR bstrFilename;
    LONG lNumFiles;
    BSTR* pbstrFilePaths; // task memory, lNumFiles BSTRs
    IWiaItem2* pWiaItem;  // one reference for the caller
};

class IWiaUIExtension2 : public IUnknown
{
public:
    virtual HRESULT DeviceDialog(DEVICEDIALOGDATA2* data) = 0;
    virtual HRESULT GetDeviceIcon(BSTR deviceId, void** icon, ULONG size) = 0;

protected:
    ~IWiaUIExtension2() = default;
};

// Releases what a device dialog returned in data and clears those fields.
void FreeDeviceDialogResults(DEVICEDIALOGDATA2& data);

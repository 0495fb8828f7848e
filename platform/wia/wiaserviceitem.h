#pragma once

// An item of a device as the service keeps it: the driver's item (name,
// full name, flags, the driver's context bytes, parent and children) and the
// application's item (its property store) in one object. Its address is the
// item context handed to the driver.
//
// References: the creator holds one; a parent holds one on each child; the
// service holds one on every item it shows to applications. Unlinking a
// tree marks every item disconnected and drops the parents' references.

#include "platform/com/refcounted.h"
#include "platform/wia/wiadriverinterfaces.h"
#include "platform/wia/wiapropertystore.h"
#include "platform/wia/wiaservice.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class WIASERVICE_API WiaServiceItem final : public RefCounted<IWiaDrvItem>
{
public:
    WiaServiceItem(LONG flags, const std::wstring& name, const std::wstring& fullName, IWiaMiniDrv* driver,
                   LONG contextSize);

    static WiaServiceItem* FromContext(BYTE* context);
    BYTE* Context();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;

    HRESULT GetItemFlags(LONG* flags) override;
    HRESULT GetDeviceSpecContext(BYTE** context) override;
    HRESULT GetFullItemName(BSTR* name) override;
    HRESULT GetItemName(BSTR* name) override;
    HRESULT AddItemToFolder(IWiaDrvItem* parent) override;
    HRESULT UnlinkItemTree(LONG reason) override;
    HRESULT RemoveItemFromFolder(LONG reason) override;
    HRESULT FindChildItemByName(BSTR name, IWiaDrvItem** item) override;
    HRESULT GetParentItem(IWiaDrvItem** parent) override;
    HRESULT GetFirstChildItem(IWiaDrvItem** child) override;
    HRESULT GetNextSiblingItem(IWiaDrvItem** sibling) override;

    const std::wstring& Name() const { return m_name; }
    const std::wstring& FullName() const { return m_fullName; }
    LONG Flags() const { return m_flags.load(); }
    IWiaMiniDrv* Driver() const { return m_driver; }
    WiaPropertyStore& Properties() { return m_properties; }
    // The parent, without a reference; null for a root or a detached item.
    WiaServiceItem* Parent();
    WiaServiceItem* Root();
    // The children, each with a new reference the caller releases.
    std::vector<WiaServiceItem*> Children();

    // The newest root the driver made that is still connected, with a new
    // reference; null when there is none.
    static WiaServiceItem* CurrentRoot(IWiaMiniDrv* driver);
    // How many items of all drivers are alive (tests, leak checks).
    static std::size_t LiveItems();

private:
    ~WiaServiceItem() override;
    void Unlink(LONG reason);

    std::atomic<LONG> m_flags;
    std::wstring m_name;
    std::wstring m_fullName;
    IWiaMiniDrv* m_driver;
    std::vector<BYTE> m_context;
    WiaPropertyStore m_properties;

    // Tree links, guarded by the process-wide tree mutex.
    WiaServiceItem* m_parent = nullptr;
    std::vector<WiaServiceItem*> m_children;
};

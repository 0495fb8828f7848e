#pragma once

// One device as the imaging service runs it: loads the driver library by
// name, creates the driver aggregated through its class object, initialises
// it, connects clients, keeps the item tree it shows with every item's
// properties, and carries out reads, validated writes (rolled back when the
// driver refuses them), commands and capability requests.
//
// Every call into the driver runs under the device lock, so calls on one
// item never overlap; an acquisition holds the same lock for its length.

#include "platform/wia/wiadriverinterfaces.h"
#include "platform/wia/wiapropertystore.h"
#include "platform/wia/wiaservice.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct WiaDeviceRegistration
{
    std::string deviceId; // "KVN0000"
    std::string friendlyName;
    std::string driverLibrary; // path or name for the loader
    CLSID driverClsid;
    std::string uiExtensionLibrary;
    CLSID uiExtensionClsid;
    std::string portName;
};

struct WiaItemInfo
{
    std::string name;
    std::string fullName;
    LONG flags;
};

struct WiaCapabilityInfo
{
    GUID guid;
    ULONG flags;
    std::string name;
    std::string description;
    std::string icon;
};

class WiaServiceItem;

class WIASERVICE_API WiaDeviceHost
{
public:
    WiaDeviceHost();
    ~WiaDeviceHost(); // Close()
    WiaDeviceHost(const WiaDeviceHost&) = delete;
    WiaDeviceHost& operator=(const WiaDeviceHost&) = delete;

    // Loads and initialises the driver; error gets a readable reason.
    HRESULT Open(const WiaDeviceRegistration& registration, std::string& error);
    // Releases the driver and unloads its library when it allows it.
    void Close();
    bool IsOpen() const { return m_driver != nullptr; }
    const WiaDeviceRegistration& Registration() const { return m_registration; }

    // A client arrives (drvInitializeWia) or leaves (drvUnInitializeWia).
    HRESULT ConnectClient();
    HRESULT DisconnectClient();

    HRESULT ListItems(std::vector<WiaItemInfo>& items);
    // The item's properties after the driver's read hook; ids empty: all.
    HRESULT ReadProperties(const std::string& fullName, const std::vector<PROPID>& ids,
                           std::vector<WiaStoredProperty>& properties);
    // Checked by the access rules, written, validated by the driver; the
    // item's properties are restored when the driver refuses.
    HRESULT WriteProperties(const std::string& fullName, ULONG count, const PROPSPEC* specs,
                            const PROPVARIANT* values);
    // A command on an item; while the device has no tree (after
    // WIA_CMD_DELETE_DEVICE_TREE) a command on the root's full name goes to
    // the driver on a stand-in root item, so that it can build the tree.
    HRESULT DeviceCommand(const std::string& fullName, const GUID& command);
    // Whether a call on fullName reaches the driver: an item shown, or the
    // root's name while there is no tree.
    bool HasItem(const std::string& fullName);
    // The root's full item name given to the driver: "DEVICEID\Root".
    std::string RootFullName() const;
    HRESULT GetCapabilities(LONG flags, std::vector<WiaCapabilityInfo>& capabilities);
    HRESULT GetFormats(const std::string& fullName, std::vector<WIA_FORMAT_INFO>& formats);

    // An acquisition of an item: the service's device lock for its whole
    // length, and the driver's own lock (drvLockWiaDevice) around the
    // driver's transfer. The caller fills the transfer context (format,
    // medium, callback).
    HRESULT AcquireItem(const std::string& fullName, LONG flags, MINIDRV_TRANSFER_CONTEXT& transfer);

    // For the acquisition: the device lock, the driver and an item's context
    // (null when no such item is shown).
    std::recursive_mutex& DeviceLock() { return m_deviceLock; }
    IWiaMiniDrv* Driver() { return m_driver; }
    IStiUSD* StiDriver() { return m_sti; }
    BYTE* ItemContext(const std::string& fullName);
    // The driver library's answer to whether it may be unloaded.
    HRESULT CanUnloadNow();

private:
    class Outer;
    class DeviceControl;

    // Follows the driver's current tree: takes references on its items and
    // initialises their properties when the tree is a new one.
    void SyncTree();
    void ReleaseItems();
    WiaServiceItem* FindItem(const std::string& fullName);
    // An item standing in for the root while the driver has none, with the
    // device's properties; one reference for the caller.
    HRESULT MakeStandInRoot(WiaServiceItem** item);

    WiaDeviceRegistration m_registration;
    void* m_library = nullptr;
    Outer* m_outer = nullptr;
    IUnknown* m_inner = nullptr;
    IStiUSD* m_sti = nullptr;
    IWiaMiniDrv* m_driver = nullptr;
    DeviceControl* m_control = nullptr;
    std::recursive_mutex m_deviceLock;
    WiaServiceItem* m_root = nullptr;
    std::vector<WiaServiceItem*> m_items;
};

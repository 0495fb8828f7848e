/*
 * Presents the service's items as COM objects that turn each method into a JSON request over one
 * shared WiaClient. CreateWiaRootItem asks for the device's flat item list and wraps the root;
 * EnumChildItems asks for the list again and picks out the direct children by their names. An item
 * keeps just its device, full name and flags, so property reads and writes go to the service every
 * time. Downloads are passed on to DownloadWiaItem over the same connection.
 */
#include "hosts/wiaservice/wiaclientitem.h"

#include "hosts/wiaservice/wiaclienttransfer.h"
#include "hosts/wiaservice/wiaprotocol.h"
#include "platform/com/comptr.h"
#include "platform/com/refcounted.h"
#include "platform/wia/wiatypes.h"

#include <new>
#include <vector>

namespace
{

// An answer marked "ok" gives S_OK whatever else it holds; the protocol's own mapping is consulted
// for the others alone.
HRESULT AnswerResult(const Json::Value& answer)
{
    return answer["ok"].asBool() ? S_OK : wiaprotocol::AnswerResult(answer);
}

// An item of an "items" answer; false for an entry of another shape.
bool ItemEntry(const Json::Value& entry, std::string& fullName, LONG& flags)
{
    // The types are checked before the conversions because the entry comes from the service;
    // fullName and flags stay untouched when it is refused.
    if (!entry.isObject() || !entry["fullName"].isString() || !entry["flags"].isInt())
        return false;
    fullName = entry["fullName"].asString();
    flags = entry["flags"].asInt();
    return true;
}

class ClientItem;

// Walks a list of children fixed when the enumerator was made. It holds a reference to each of
// them, so they outlive the item they were listed from, and later changes on the service do not
// show up here.
class ClientItemEnum final : public RefCounted<IEnumWiaItem2>
{
public:
    explicit ClientItemEnum(std::vector<ComPtr<IWiaItem2>> items) : m_items(std::move(items)) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryInterfaceFromTable(riid, ppv, {{IID_IEnumWiaItem2, static_cast<IEnumWiaItem2*>(this)}});
    }
    HRESULT Next(ULONG count, IWiaItem2** items, ULONG* fetched) override
    {
        if (!items)
            return E_POINTER;
        ULONG given = 0;
        // Hands out what is left, up to count. With three items, Next(2) gives two and S_OK; a
        // second Next(2) gives one and S_FALSE.
        for (; given < count && m_next < m_items.size(); ++given, ++m_next)
        {
            items[given] = m_items[m_next].Get();
            // The caller releases what it receives, while m_items keeps its own reference for a
            // later Reset.
            items[given]->AddRef();
        }
        if (fetched)
            *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override
    {
        m_next = std::min<std::size_t>(m_items.size(), m_next + count);
        return m_next < m_items.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override
    {
        m_next = 0;
        return S_OK;
    }
    HRESULT GetCount(ULONG* count) override
    {
        if (!count)
            return E_POINTER;
        *count = static_cast<ULONG>(m_items.size());
        return S_OK;
    }

private:
    std::vector<ComPtr<IWiaItem2>> m_items;
    // Index of the next item to hand out, between 0 and m_items.size(); Skip clamps it to the end.
    std::size_t m_next = 0;
};

// One object answers for the item, its properties and its transfer, so all three interfaces share
// one reference count. The shared client keeps the connection object alive as long as any item
// made from it exists.
class ClientItem final : public RefCounted<IWiaItem2, IWiaPropertyStorage, IWiaTransfer>
{
public:
    ClientItem(std::shared_ptr<WiaClient> client, std::string device, std::string fullName, LONG flags)
        : m_client(std::move(client)), m_device(std::move(device)), m_fullName(std::move(fullName)),
          m_flags(flags)
    {
    }

    const std::string& FullName() const { return m_fullName; }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryInterfaceFromTable(riid, ppv,
                                       {{IID_IWiaItem2, static_cast<IWiaItem2*>(this)},
                                        {IID_IWiaPropertyStorage, static_cast<IWiaPropertyStorage*>(this)},
                                        {IID_IWiaTransfer, static_cast<IWiaTransfer*>(this)}});
    }

    // The service lists all items of the device in one flat array, so the tree is rebuilt from the
    // names. A null category accepts every direct child; otherwise each one costs a further "read"
    // request. An item without children gives an empty enumerator, not an error.
    HRESULT EnumChildItems(const GUID* category, IEnumWiaItem2** items) override
    {
        if (!items)
            return E_POINTER;
        *items = nullptr;
        Json::Value request(Json::objectValue);
        request["device"] = m_device;
        const Json::Value answer = m_client->Call("items", request);
        if (!answer["ok"].asBool())
            return AnswerResult(answer);
        std::vector<ComPtr<IWiaItem2>> children;
        // The trailing backslash keeps out the item itself and siblings whose names merely begin
        // alike. For "KVN0000\Root", the entry "KVN0000\Root\Flatbed" is a child, while
        // "KVN0000\Root\Flatbed\A" is dropped because another backslash follows the prefix.
        const std::string prefix = m_fullName + "\\";
        for (const Json::Value& entry : answer["items"])
        {
            std::string name;
            LONG flags = 0;
            if (!ItemEntry(entry, name, flags) || name.compare(0, prefix.size(), prefix) != 0 ||
                name.find('\\', prefix.size()) != std::string::npos)
                continue;
            auto* child = new ClientItem(m_client, m_device, name, flags);
            // Takes over the new object's first reference, so a child turned down by the category
            // test below is freed by the continue.
            ComPtr<IWiaItem2> held = ComPtr<IWiaItem2>::Attach(child);
            if (category && !child->HasCategory(*category))
                continue;
            children.push_back(held);
        }
        *items = new (std::nothrow) ClientItemEnum(std::move(children));
        return *items ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT GetItemType(LONG* itemType) override
    {
        if (!itemType)
            return E_POINTER;
        *itemType = m_flags;
        return S_OK;
    }

    // Fetches all the properties in one request. Nothing is written to values until the service
    // has answered with "ok", so a caller must not expect them to be initialized after a failure.
    HRESULT ReadMultiple(ULONG count, const PROPSPEC* specs, PROPVARIANT* values) override
    {
        if (!specs || !values)
            return E_POINTER;
        Json::Value request(Json::objectValue);
        request["device"] = m_device;
        request["item"] = m_fullName;
        request["ids"] = Json::Value(Json::arrayValue);
        for (ULONG i = 0; i < count; ++i)
        {
            // Properties can be asked for by number only; one given by name refuses the whole call
            // before anything is sent.
            if (specs[i].ulKind != PRSPEC_PROPID)
                return E_INVALIDARG;
            request["ids"].append(specs[i].propid);
        }
        const Json::Value answer = m_client->Call("read", request);
        if (!answer["ok"].asBool())
            return AnswerResult(answer);
        for (ULONG i = 0; i < count; ++i)
        {
            // Answers are matched by id, not by position, so the service may return them in any
            // order. An id missing from the answer leaves its slot VT_EMPTY while the call still
            // gives S_OK, so callers check vt.
            PropVariantInit(&values[i]);
            for (const Json::Value& property : answer["properties"])
            {
                if (property.isObject() && property["id"].isUInt() &&
                    property["id"].asUInt() == specs[i].propid)
                {
                    wiaprotocol::ValueFromJson(property, values[i]);
                    break;
                }
            }
        }
        return S_OK;
    }

    // Sends all values in one request; a single specification that is not a number stops the call
    // before any of them is written.
    HRESULT WriteMultiple(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values, PROPID) override
    {
        if (!specs || !values)
            return E_POINTER;
        Json::Value request(Json::objectValue);
        request["device"] = m_device;
        request["item"] = m_fullName;
        request["values"] = Json::Value(Json::arrayValue);
        for (ULONG i = 0; i < count; ++i)
        {
            if (specs[i].ulKind != PRSPEC_PROPID)
                return E_INVALIDARG;
            Json::Value value(Json::objectValue);
            value["id"] = specs[i].propid;
            // The type travels beside the value because a JSON number alone cannot tell one
            // integer variant type from another.
            value["type"] = wiaprotocol::TypeName(values[i].vt);
            value["value"] = wiaprotocol::ValueToJson(values[i]);
            request["values"].append(value);
        }
        return AnswerResult(m_client->Call("write", request));
    }

    HRESULT Download(LONG flags, IWiaTransferCallback* callback) override
    {
        if (!callback)
            return E_INVALIDARG;
        return DownloadWiaItem(*m_client, m_device, m_fullName, flags, callback);
    }

    // Asks the service for the item's category; a failed read counts as no match, which drops the
    // child from a filtered listing.
    bool HasCategory(const GUID& category)
    {
        PROPSPEC propSpec{};
        propSpec.ulKind = PRSPEC_PROPID;
        propSpec.propid = WIA_IPA_ITEM_CATEGORY;
        PropVariantHolder value;
        if (ReadMultiple(1, &propSpec, &value) != S_OK)
            return false;
        // vt is tested first because puuid shares its storage with the other members of the
        // variant.
        return value.Get().vt == VT_CLSID && value.Get().puuid && *value.Get().puuid == category;
    }

private:
    std::shared_ptr<WiaClient> m_client;
    std::string m_device;
    std::string m_fullName;
    LONG m_flags;
};

} // namespace

// The caller owns the reference placed in root, which is null after any later failure. The first
// listed entry with the root flag is taken. error is filled when the service refuses the request
// or lists no root, and is left alone otherwise.
HRESULT CreateWiaRootItem(std::shared_ptr<WiaClient> client, const std::string& device, IWiaItem2** root,
                          std::string* error)
{
    if (!root)
        return E_POINTER;
    *root = nullptr;
    if (!client)
        return E_INVALIDARG;
    Json::Value request(Json::objectValue);
    request["device"] = device;
    const Json::Value answer = client->Call("items", request);
    if (!answer["ok"].asBool())
    {
        if (error)
            *error = answer["error"].asString();
        return AnswerResult(answer);
    }
    for (const Json::Value& entry : answer["items"])
    {
        std::string name;
        LONG flags = 0;
        if (ItemEntry(entry, name, flags) && (flags & WiaItemTypeRoot))
        {
            *root = new ClientItem(client, device, name, flags);
            return S_OK;
        }
    }
    if (error)
        *error = "the device " + device + " has no root item";
    return E_FAIL;
}

// Reads the name through the property interface, so for an item made here it costs a "read"
// request and comes back empty when the service cannot be reached.
std::string WiaClientItemName(IWiaItem2* item)
{
    ComPtr<IWiaPropertyStorage> storage;
    if (!item || FAILED(item->QueryInterface(IID_IWiaPropertyStorage, storage.ReceiveVoid())))
        return std::string();
    PROPSPEC propSpec{};
    propSpec.ulKind = PRSPEC_PROPID;
    propSpec.propid = WIA_IPA_FULL_ITEM_NAME;
    PropVariantHolder value;
    if (storage->ReadMultiple(1, &propSpec, &value) != S_OK || value.Get().vt != VT_BSTR)
        return std::string();
    return BstrToUtf8(value.Get().bstrVal);
}

// A device item of the test's own, as an imaging application would hand it
// to the extension: it records property writes and delivers a download as
// the test says.

#pragma once

#include "platform/com/comptr.h"
#include "platform/com/refcounted.h"
#include "platform/wia/wiaappinterfaces.h"
#include "platform/wia/wiatypes.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace wiauitest
{

struct WrittenValue
{
    VARTYPE vt = VT_EMPTY;
    LONG number = 0;
    std::string text;
    GUID guid{};
};

// Owned by the test: Release never deletes it.
class FakeItem final : public ScopedRefCounted<IWiaItem2, IWiaPropertyStorage, IWiaTransfer>
{
public:
    explicit FakeItem(const GUID& category = WIA_CATEGORY_FLATBED) : m_category(category) {}

    // What the download writes into the stream it asks for, and its result.
    std::string payload = "II*\0 fake tiff";
    HRESULT downloadResult = S_OK;
    // Runs when the download has written the first half of the payload.
    std::function<void()> midway;
    HRESULT writeResult = S_OK;
    bool offerTransfer = true;
    std::vector<ComPtr<IWiaItem2>> children;

    // Every WriteMultiple call: property id -> value.
    std::vector<std::map<PROPID, WrittenValue>> writes;
    int downloads = 0;

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        // Without the transfer interface: a table of the item interface alone.
        if (!offerTransfer && riid == IID_IWiaTransfer)
            return QueryInterfaceFromTable(riid, ppv, {{IID_IWiaItem2, static_cast<IWiaItem2*>(this)}});
        return QueryInterfaceFromTable(riid, ppv,
                                       {{IID_IWiaItem2, static_cast<IWiaItem2*>(this)},
                                        {IID_IWiaPropertyStorage, static_cast<IWiaPropertyStorage*>(this)},
                                        {IID_IWiaTransfer, static_cast<IWiaTransfer*>(this)}});
    }
    HRESULT EnumChildItems(const GUID* category, IEnumWiaItem2** items) override;
    HRESULT GetItemType(LONG* type) override
    {
        *type = WiaItemTypeImage;
        return S_OK;
    }
    HRESULT ReadMultiple(ULONG, const PROPSPEC*, PROPVARIANT*) override { return E_NOTIMPL; }
    HRESULT WriteMultiple(ULONG count, const PROPSPEC* specs, const PROPVARIANT* values, PROPID) override
    {
        std::map<PROPID, WrittenValue> written;
        for (ULONG i = 0; i < count; ++i)
        {
            WrittenValue value;
            value.vt = values[i].vt;
            if (values[i].vt == VT_I4)
                value.number = values[i].lVal;
            else if (values[i].vt == VT_BSTR)
                value.text = BstrToUtf8(values[i].bstrVal);
            else if (values[i].vt == VT_CLSID && values[i].puuid)
                value.guid = *values[i].puuid;
            written[specs[i].propid] = value;
        }
        writes.push_back(written);
        return writeResult;
    }
    HRESULT Download(LONG, IWiaTransferCallback* callback) override
    {
        ++downloads;
        IStream* stream = nullptr;
        const HRESULT hr = callback->GetNextStream(0, nullptr, nullptr, &stream);
        if (hr != S_OK)
            return hr;
        // Like a driver that does not look at what its writes answer.
        ULONG written = 0;
        const ULONG half = static_cast<ULONG>(payload.size() / 2);
        stream->Write(payload.data(), half, &written);
        if (midway)
            midway();
        stream->Write(payload.data() + half, static_cast<ULONG>(payload.size()) - half, &written);
        stream->Release();
        return downloadResult;
    }

    const GUID& Category() const { return m_category; }

private:
    GUID m_category;
};

class FakeEnum final : public RefCounted<IEnumWiaItem2>
{
public:
    explicit FakeEnum(std::vector<ComPtr<IWiaItem2>> items) : m_items(std::move(items)) {}
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT Next(ULONG count, IWiaItem2** items, ULONG* fetched) override
    {
        ULONG given = 0;
        for (; given < count && m_next < m_items.size(); ++given, ++m_next)
        {
            items[given] = m_items[m_next].Get();
            items[given]->AddRef();
        }
        *fetched = given;
        return given == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT Reset() override { return S_OK; }
    HRESULT GetCount(ULONG* count) override
    {
        *count = static_cast<ULONG>(m_items.size());
        return S_OK;
    }

private:
    std::vector<ComPtr<IWiaItem2>> m_items;
    std::size_t m_next = 0;
};

inline HRESULT FakeItem::EnumChildItems(const GUID* category, IEnumWiaItem2** items)
{
    std::vector<ComPtr<IWiaItem2>> chosen;
    for (const ComPtr<IWiaItem2>& child : children)
    {
        if (!category || static_cast<FakeItem*>(child.Get())->Category() == *category)
            chosen.push_back(child);
    }
    *items = new FakeEnum(std::move(chosen));
    return S_OK;
}

} // namespace wiauitest

/*
 * Keeps the trees of driver items: nodes joined by an uncounted parent pointer and a list of
 * counted children, with a per-driver registry of roots beside them. The constructor registers
 * roots, AddItemToFolder links an item under a folder, and UnlinkItemTree detaches a branch, flags
 * it and gives back the parents' references. Links, registry and live count share one recursive
 * mutex, because releasing a child under the lock may run its destructor, which locks again. The
 * interface lookups hand out a new reference, whereas Parent and Root return bare pointers.
 */
#include "platform/wia/wiaserviceitem.h"

#include <algorithm>
#include <map>

namespace
{

// One mutex for every tree's links: trees are small and change rarely.
std::recursive_mutex& TreeMutex()
{
    static auto* mutex = new std::recursive_mutex(); // items may outlive the statics
    return *mutex;
}

// Plain integer, so it is read and changed only under TreeMutex.
std::size_t g_liveItems = 0;

// Roots in creation order, per driver.
std::multimap<IWiaMiniDrv*, WiaServiceItem*>& Roots()
{
    static auto* roots = new std::multimap<IWiaMiniDrv*, WiaServiceItem*>();
    return *roots;
}

} // namespace

// A zero or negative contextSize gives an item without context bytes; otherwise the bytes start as
// zeros.
WiaServiceItem::WiaServiceItem(LONG flags, const std::wstring& name, const std::wstring& fullName,
                               IWiaMiniDrv* driver, LONG contextSize)
    : m_flags(flags), m_name(name), m_fullName(fullName), m_driver(driver),
      m_context(static_cast<std::size_t>(contextSize > 0 ? contextSize : 0), 0)
{
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    ++g_liveItems;
    // The registry holds no reference: it does not keep a root alive, and the destructor has to
    // take the entry out again.
    if (flags & WiaItemTypeRoot)
        Roots().emplace(driver, this);
}

WiaServiceItem::~WiaServiceItem()
{
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    --g_liveItems;
    // Searches by address through every driver's roots; an item that was never registered matches
    // nothing.
    for (auto it = Roots().begin(); it != Roots().end();)
    {
        if (it->second == this)
            it = Roots().erase(it);
        else
            ++it;
    }
    for (WiaServiceItem* child : m_children)
    {
        // A child that others still hold outlives this item, so its back pointer is cleared before
        // the reference goes.
        child->m_parent = nullptr;
        child->Release();
    }
}

WiaServiceItem* WiaServiceItem::FromContext(BYTE* context)
{
    // Plain inverse of Context: the pointer is the object's own address, not the m_context bytes
    // that GetDeviceSpecContext returns, and nothing here can tell the two apart.
    return reinterpret_cast<WiaServiceItem*>(context);
}

BYTE* WiaServiceItem::Context()
{
    return reinterpret_cast<BYTE*>(this);
}

HRESULT WiaServiceItem::QueryInterface(REFIID riid, void** ppv)
{
    return QueryInterfaceFromTable(riid, ppv, {{IID_IWiaDrvItem, static_cast<IWiaDrvItem*>(this)}});
}

HRESULT WiaServiceItem::GetItemFlags(LONG* flags)
{
    if (!flags)
        return E_INVALIDARG;
    *flags = m_flags.load();
    return S_OK;
}

// The item keeps ownership of the bytes, and their address holds for as long as the item lives,
// since the vector is not resized after construction. Without context bytes the answer is null
// with S_OK.
HRESULT WiaServiceItem::GetDeviceSpecContext(BYTE** context)
{
    if (!context)
        return E_INVALIDARG;
    *context = m_context.empty() ? nullptr : m_context.data();
    return S_OK;
}

// The caller owns the string and frees it with SysFreeString.
HRESULT WiaServiceItem::GetFullItemName(BSTR* name)
{
    if (!name)
        return E_INVALIDARG;
    *name = SysAllocString(m_fullName.c_str());
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT WiaServiceItem::GetItemName(BSTR* name)
{
    if (!name)
        return E_INVALIDARG;
    *name = SysAllocString(m_name.c_str());
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT WiaServiceItem::AddItemToFolder(IWiaDrvItem* parent)
{
    // The cast yields null for a null parent and for any IWiaDrvItem that is not a WiaServiceItem.
    auto* folder = dynamic_cast<WiaServiceItem*>(parent);
    if (!folder || folder == this)
        return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    // An item has at most one parent, so moving it means unlinking it first.
    if (m_parent || !(folder->Flags() & WiaItemTypeFolder) || (folder->Flags() & WiaItemTypeDisconnected))
        return E_INVALIDARG;
    m_parent = folder;
    folder->m_children.push_back(this);
    // The parent's reference, given back by Unlink, UnlinkItemTree or the parent's destructor.
    AddRef();
    return S_OK;
}

void WiaServiceItem::Unlink(LONG reason)
{
    // Adds bits and clears none: a root folder 0x0C unlinked with reason 0x100 becomes 0x10C.
    m_flags |= reason;
    std::vector<WiaServiceItem*> children;
    // Emptying m_children first means that a child destroyed or unlinked in the loop cannot
    // disturb the iteration.
    children.swap(m_children);
    for (WiaServiceItem* child : children)
    {
        child->m_parent = nullptr;
        child->Unlink(reason);
        child->Release();
    }
}

HRESULT WiaServiceItem::UnlinkItemTree(LONG reason)
{
    AddRef();
    {
        std::lock_guard<std::recursive_mutex> lock(TreeMutex());
        if (m_parent)
        {
            auto& siblings = m_parent->m_children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
            m_parent = nullptr;
            Release(); // the parent's reference; ours keeps the item alive
        }
        Unlink(reason);
    }
    // May be the last reference, so no member is touched after it.
    Release();
    return S_OK;
}

// Takes the whole branch below the item along, not just the item.
HRESULT WiaServiceItem::RemoveItemFromFolder(LONG reason)
{
    return UnlinkItemTree(reason);
}

// Looks at direct children only and compares the short name exactly; among duplicates the one
// added first wins. S_FALSE passes SUCCEEDED, so test for S_OK or a null item.
HRESULT WiaServiceItem::FindChildItemByName(BSTR name, IWiaDrvItem** item)
{
    if (!name || !item)
        return E_INVALIDARG;
    *item = nullptr;
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    for (WiaServiceItem* child : m_children)
    {
        if (child->m_name == name)
        {
            child->AddRef();
            *item = child;
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT WiaServiceItem::GetParentItem(IWiaDrvItem** parent)
{
    if (!parent)
        return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    *parent = m_parent;
    if (!m_parent)
        return S_FALSE;
    m_parent->AddRef();
    return S_OK;
}

HRESULT WiaServiceItem::GetFirstChildItem(IWiaDrvItem** child)
{
    if (!child)
        return E_INVALIDARG;
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    *child = m_children.empty() ? nullptr : m_children.front();
    if (!*child)
        return S_FALSE;
    (*child)->AddRef();
    return S_OK;
}

HRESULT WiaServiceItem::GetNextSiblingItem(IWiaDrvItem** sibling)
{
    if (!sibling)
        return E_INVALIDARG;
    *sibling = nullptr;
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    if (!m_parent)
        return S_FALSE;
    // Siblings stand in the order they were added.
    const auto& siblings = m_parent->m_children;
    const auto it = std::find(siblings.begin(), siblings.end(), this);
    if (it == siblings.end() || it + 1 == siblings.end())
        return S_FALSE;
    *sibling = *(it + 1);
    (*sibling)->AddRef();
    return S_OK;
}

WiaServiceItem* WiaServiceItem::Parent()
{
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    return m_parent;
}

WiaServiceItem* WiaServiceItem::Root()
{
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    WiaServiceItem* item = this;
    while (item->m_parent)
        item = item->m_parent;
    return item;
}

std::vector<WiaServiceItem*> WiaServiceItem::Children()
{
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    for (WiaServiceItem* child : m_children)
        child->AddRef();
    return m_children;
}

WiaServiceItem* WiaServiceItem::CurrentRoot(IWiaMiniDrv* driver)
{
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    WiaServiceItem* found = nullptr;
    // A multimap keeps equal keys in insertion order, so the last match is the newest: of roots A,
    // B and C with C disconnected, B is found.
    const auto range = Roots().equal_range(driver);
    for (auto it = range.first; it != range.second; ++it)
    {
        if (!(it->second->Flags() & WiaItemTypeDisconnected))
            found = it->second;
    }
    // A root whose last reference is going is no longer current.
    if (found && !found->TryAddRef())
        found = nullptr;
    return found;
}

std::size_t WiaServiceItem::LiveItems()
{
    std::lock_guard<std::recursive_mutex> lock(TreeMutex());
    return g_liveItems;
}

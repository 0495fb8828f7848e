#pragma once

// Reference counting for component objects, written once.
//
// RefCount is the count itself: atomic, so that AddRef and Release may come
// from any thread, and answering with the new count as AddRef and Release
// do. An object whose count is not the usual one (the non-delegating unknown
// of an aggregatable object) keeps one and says what its last release does.
//
// RefCounted<Interfaces...> implements AddRef and Release of every interface
// it derives from for an object made with new: it starts with one reference,
// the creator's, and deletes the object when the last one goes, exactly once,
// whichever thread drops it. Its destructor is virtual and protected, so the
// class built on it may keep its own destructor private. QueryInterface is
// left to that class.
//
// ScopedRefCounted<Interfaces...> counts in the same way for an object whose
// life is its owner's (on the stack, a member, a test's fake): the count
// shows what callers took and gave back, and Release never deletes.

#include "platform/com/comtypes.h"

#include <atomic>

class RefCount
{
public:
    explicit RefCount(ULONG initial = 1) : m_count(initial) {}
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;

    // Both return the new count.
    ULONG Add() { return ++m_count; }
    ULONG Drop() { return --m_count; }
    // Adds a reference only while the count is not 0, for an object found
    // through a list that does not hold a reference: at 0 its last release
    // has happened and it is going. Returns the new count, 0 when none was
    // added.
    ULONG AddUnlessZero()
    {
        ULONG count = m_count.load();
        while (count != 0 && !m_count.compare_exchange_weak(count, count + 1))
        {
        }
        return count == 0 ? 0 : count + 1;
    }
    // Drops one reference; the one call that drops the last runs onLast.
    template <class OnLast>
    ULONG Release(OnLast&& onLast)
    {
        const ULONG count = Drop();
        if (count == 0)
            onLast();
        return count;
    }
    ULONG Value() const { return m_count.load(); }

private:
    std::atomic<ULONG> m_count;
};

namespace refcounted_detail
{

template <bool DeleteAtZero, class... Interfaces>
class Counted : public Interfaces...
{
public:
    ULONG AddRef() final { return m_refs.Add(); }
    ULONG Release() final
    {
        if constexpr (DeleteAtZero)
            return m_refs.Release([this] { delete this; });
        else
            return m_refs.Drop();
    }
    // The current count (tests, leak checks).
    ULONG References() const { return m_refs.Value(); }

protected:
    explicit Counted(ULONG initial = 1) : m_refs(initial) {}
    virtual ~Counted() = default;
    // A new reference, unless the last one is already gone (see RefCount).
    bool TryAddRef() { return m_refs.AddUnlessZero() != 0; }

private:
    RefCount m_refs;
};

} // namespace refcounted_detail

template <class... Interfaces>
using RefCounted = refcounted_detail::Counted<true, Interfaces...>;

template <class... Interfaces>
using ScopedRefCounted = refcounted_detail::Counted<false, Interfaces...>;

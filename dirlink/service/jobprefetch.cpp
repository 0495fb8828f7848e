/*
 * Fetches the first blocks of upcoming jobs on a helper thread and hands them to the queue thread
 * when it gets to those jobs. Want lines up requests as slots and starts the helper, Run fetches
 * them in order, and Take swaps the front block out or drops everything. One mutex and one
 * condition variable serve both threads, but a slot in state Running is used by the helper without
 * the lock. Slots are added and removed only by the caller's side, so Want, Take and Stop belong
 * on one thread.
 */
#include "dirlink/service/jobprefetch.h"

#include "dirlink/commonsources/velkorawrapper.h"

#include <exception>

namespace
{

// Order counts: the same pairs in another sequence are a different destination. The comparison is
// by text, although one side holds plain char pointers.
bool SameDestination(const std::vector<std::pair<std::string, std::string>>& a,
                     const JobPrefetch::Destination& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
    {
        if (a[i].first != b[i].first || a[i].second != b[i].second)
            return false;
    }
    return true;
}

// Wrappers are compared by identity, so an equal request through another wrapper object does not
// match.
bool SameRequest(const JobPrefetch::Request& a, const JobPrefetch::Request& b)
{
    return a.wrapper == b.wrapper && a.mailbox == b.mailbox && a.password == b.password &&
           a.jobId == b.jobId && a.destination == b.destination;
}

} // namespace

void JobPrefetch::Want(std::vector<Request> upcoming)
{
    // Declared outside the locked block so that the last reference to a wrapper may go only after
    // the mutex is released.
    std::vector<std::shared_ptr<VelkoraWrapper>> dropped;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (upcoming.size() > kDepth)
            upcoming.resize(kDepth);
        // Only a matching run from the front is kept. After Take removed job 5, slots [6] against
        // upcoming [6, 7] keep 6 and add 7; against [7, 8] they keep nothing.
        size_t kept = 0;
        auto slot = m_slots.begin();
        while (kept < upcoming.size() && slot != m_slots.end() && SameRequest(slot->request, upcoming[kept]))
        {
            ++kept;
            ++slot;
        }
        if (slot != m_slots.end())
            DropFromLocked(lock, kept, dropped);
        for (size_t i = kept; i < upcoming.size(); ++i)
        {
            Slot added;
            added.request = std::move(upcoming[i]);
            if (!m_spare.empty())
            {
                added.block = std::move(m_spare.back());
                m_spare.pop_back();
            }
            m_slots.push_back(std::move(added));
        }
        // The thread starts with the first request and again after Stop, which leaves it
        // unjoinable. If it cannot start, the slots must go, or Take would wait for a Done that
        // nobody sets.
        if (!m_slots.empty() && !m_thread.joinable())
        {
            m_stop = false;
            try
            {
                m_thread = std::thread([this] { Run(); });
            }
            catch (const std::exception&)
            {
                // No helper: the downloads ask the server themselves.
                DropFromLocked(lock, 0, dropped);
            }
        }
    }
    m_cond.notify_all();
}

bool JobPrefetch::Take(const VelkoraWrapper* wrapper, const char* mailbox, const char* password, int jobId,
                       const Destination& destination, std::vector<unsigned char>& buffer, int& length)
{
    std::vector<std::shared_ptr<VelkoraWrapper>> dropped;
    bool taken = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_slots.empty())
            return false;
        Slot& first = m_slots.front();
        // The front slot has nothing ahead of it, so the helper can always run it and this wait
        // ends. The reference stays valid because only this thread removes slots.
        m_cond.wait(lock, [&] { return first.state == State::Done || m_stop; });
        const bool same = first.request.wrapper.get() == wrapper && first.request.mailbox == mailbox &&
                          first.request.password == password && first.request.jobId == jobId &&
                          SameDestination(first.request.destination, destination);
        if (first.state == State::Done && same && first.result == 0 && first.length > 0 &&
            first.length <= m_blockSize && first.block.size() == static_cast<size_t>(m_blockSize))
        {
            // The caller's old buffer comes back through the swap and goes to the spares for a
            // later request.
            buffer.swap(first.block);
            length = first.length;
            taken = true;
            dropped.push_back(std::move(first.request.wrapper));
            if (m_spare.size() <= kDepth)
                m_spare.push_back(std::move(first.block));
            m_slots.pop_front();
            // The queue thread fetches the rest of this job itself: nothing
            // else is asked for meanwhile.
            if (length >= m_blockSize)
                DropFromLocked(lock, 0, dropped);
        }
        else
        {
            DropFromLocked(lock, 0, dropped);
        }
    }
    m_cond.notify_all();
    return taken;
}

void JobPrefetch::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // The join is done without the mutex, which the helper needs in order to finish its slot and
    // see m_stop.
    m_cond.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    std::vector<std::shared_ptr<VelkoraWrapper>> dropped;
    std::unique_lock<std::mutex> lock(m_mutex);
    DropFromLocked(lock, 0, dropped);
    lock.unlock();
}

void JobPrefetch::DropFromLocked(std::unique_lock<std::mutex>& lock, size_t from,
                                 std::vector<std::shared_ptr<VelkoraWrapper>>& dropped)
{
    // Only this (the queue) thread adds or removes slots, so the list stays
    // as it is while the helper finishes.
    auto inFlight = [&]
    {
        size_t index = 0;
        for (const Slot& slot : m_slots)
        {
            if (index++ >= from && slot.state == State::Running)
                return true;
        }
        return false;
    };
    // The helper writes into a Running slot's block without the lock, so erasing it now would free
    // memory in use. The wait also covers a later slot that the helper starts in the meantime.
    m_cond.wait(lock, [&] { return !inFlight(); });
    auto slot = m_slots.begin();
    for (size_t index = 0; index < from && slot != m_slots.end(); ++index)
        ++slot;
    while (slot != m_slots.end())
    {
        dropped.push_back(std::move(slot->request.wrapper));
        if (m_spare.size() <= kDepth && !slot->block.empty())
            m_spare.push_back(std::move(slot->block));
        slot = m_slots.erase(slot);
    }
}

// Walks from the front and passes only slots that are Done with a result of 0 and a length from 1
// to m_blockSize - 1. With the first Done and short, the second may run; with the first exactly
// full, it may not.
JobPrefetch::Slot* JobPrefetch::NextToRunLocked()
{
    for (Slot& slot : m_slots)
    {
        if (slot.state == State::Queued)
            return &slot;
        if (slot.state == State::Running)
            return nullptr;
        // A job ahead that did not come whole in one block (or failed) is
        // still being fetched by the queue thread: wait for it.
        if (slot.result != 0 || slot.length <= 0 || slot.length >= m_blockSize)
            return nullptr;
    }
    return nullptr;
}

void JobPrefetch::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Carried from one round to the next, so a follow-up job starts without another wait. The
    // pointer holds because list elements do not move and the lock is kept from choosing the slot
    // to marking it Running.
    Slot* slot = nullptr;
    for (;;)
    {
        if (!slot)
        {
            m_cond.wait(lock, [&] { return m_stop || (slot = NextToRunLocked()) != nullptr; });
            if (m_stop)
                return;
        }
        slot->state = State::Running;
        lock.unlock();
        // Wakes whoever waits for the job done before this one. The slot is
        // this thread's alone while Running.
        m_cond.notify_all();
        const int result = Fetch(*slot);
        lock.lock();
        slot->result = result;
        slot->state = State::Done;
        // The next request goes out before the taker is woken.
        slot = m_stop ? nullptr : NextToRunLocked();
        if (!slot)
            m_cond.notify_all();
    }
}

int JobPrefetch::Fetch(Slot& slot)
{
    // Any failure here only means the download asks for itself.
    constexpr int kNotFetched = -1;
    const Request& request = slot.request;
    slot.length = 0;
    if (!request.wrapper)
        return kNotFetched;
    VelkoraWrapper& wrapper = *request.wrapper;
    VelkoraAttributes* list = nullptr;
    int result = kNotFetched;
    try
    {
        // Take accepts only a block of exactly this size, and a spare swapped in from a caller may
        // have another.
        if (slot.block.size() != static_cast<size_t>(m_blockSize))
            slot.block.resize(static_cast<size_t>(m_blockSize));
        list = wrapper.AllocateNameValueList(static_cast<int32_t>(request.destination.size()), VELK_HERE);
        for (size_t i = 0; list && i < request.destination.size(); ++i)
        {
            list->names[i] = wrapper.DuplicateString(request.destination[i].first.c_str(), VELK_HERE);
            list->values[i] = wrapper.DuplicateString(request.destination[i].second.c_str(), VELK_HERE);
        }
        // Passed in as the room in the block and read back as the length received. Without a list
        // no call is made, and result stays kNotFetched.
        int length = m_blockSize;
        if (list)
            result = wrapper.GetDataInMailbox(request.mailbox.c_str(), request.password.c_str(),
                                              request.jobId, list, 0, slot.block.data(), &length);
        slot.length = length;
    }
    catch (const std::exception&)
    {
        // An exception leaving the helper's thread function would end the process, so it becomes a
        // failed result, which Take turns down.
        result = kNotFetched;
    }
    // Reached after success and after an exception alike, so the list is released either way.
    if (list)
        wrapper.FreeNameValueList(list, true);
    return result;
}

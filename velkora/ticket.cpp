/*
 * Delivers a request's callbacks and lets another thread stop them and wait for a running one to
 * finish. Callbacks pass through Invoke, which counts them under the mutex; Cancel blocks new ones
 * and WaitIdle waits for the count to reach zero. Call Cancel before WaitIdle, or a new callback
 * may start after the wait.
 */
#include "ticket.h"

namespace velkora
{

void Ticket::Invoke(const std::function<void()>& fn)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cancelled)
            return;
        ++m_running;
        m_runningThread = std::this_thread::get_id();
    }
    // Called without the lock, so fn may itself call Cancel or WaitIdle on this ticket.
    fn();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_running == 0)
            m_runningThread = std::thread::id();
    }
    m_cv.notify_all();
}

void Ticket::Cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
}

bool Ticket::Cancelled() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cancelled;
}

void Ticket::WaitIdle()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // From inside the ticket's own callback there is nothing to wait for: the
    // callback returns after this call does.
    m_cv.wait(lock, [this] { return m_running == 0 || m_runningThread == std::this_thread::get_id(); });
}

bool Ticket::Register(VelkoraTicketCallback fn, void* context)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_registered = fn;
    m_registeredContext = context;
    return m_ended;
}

void Ticket::Fire()
{
    VelkoraTicketCallback fn;
    void* context;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fired || !m_registered)
            return;
        // Set before the call, so two racing threads cannot both make it. On a cancelled ticket
        // the one call is used up without running.
        m_fired = true;
        fn = m_registered;
        context = m_registeredContext;
    }
    Invoke([fn, context] { fn(context); });
}

void Ticket::SetEnded()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
}

bool Ticket::Ended() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ended;
}

} // namespace velkora

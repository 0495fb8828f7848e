#include "platform/namedevent.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <semaphore.h>

namespace kvnplatform
{

namespace
{

// FNV-1a: a short, stable tag for the scope.
std::uint32_t Fnv1a(const std::string& text)
{
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text)
    {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

sem_t* AsSem(void* p)
{
    return static_cast<sem_t*>(p);
}

} // namespace

std::string NamedEvent::SystemName(const std::string& name)
{
    const char* drive = std::getenv("SYSTEMDRIVE");
    char scope[16];
    std::snprintf(scope, sizeof scope, "%08x", Fnv1a(drive ? drive : ""));
    // Only portable characters; a '\' (as in "Global\...") becomes '.'.
    std::string clean;
    for (char c : name)
    {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-';
        clean += plain ? c : '.';
        if (clean.size() >= 200)
            break;
    }
    return std::string("/kvnevt-") + scope + "-" + clean;
}

NamedEvent::NamedEvent(const std::string& name) : m_sem(nullptr)
{
    sem_t* sem = sem_open(SystemName(name).c_str(), O_CREAT, 0666, 0);
    if (sem != SEM_FAILED)
        m_sem = sem;
}

NamedEvent::~NamedEvent()
{
    if (m_sem)
        sem_close(AsSem(m_sem));
}

bool NamedEvent::IsOk() const
{
    return m_sem != nullptr;
}

bool NamedEvent::Set()
{
    if (!m_sem)
        return false;
    int value = 0;
    // Keeps the count at most 1: an auto-reset event has no count. Two
    // setters racing may leave 2, which a waiter drains below.
    if (sem_getvalue(AsSem(m_sem), &value) == 0 && value > 0)
        return true;
    return sem_post(AsSem(m_sem)) == 0;
}

bool NamedEvent::Wait(int timeoutMs)
{
    if (!m_sem)
        return false;
    int rc;
    if (timeoutMs < 0)
    {
        do
            rc = sem_wait(AsSem(m_sem));
        while (rc != 0 && errno == EINTR);
    }
    else
    {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += timeoutMs / 1000;
        until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L)
        {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        do
            rc = sem_timedwait(AsSem(m_sem), &until);
        while (rc != 0 && errno == EINTR);
    }
    if (rc != 0)
        return false;
    // Auto-reset: whatever extra count a race left is consumed too.
    while (sem_trywait(AsSem(m_sem)) == 0)
    {
    }
    return true;
}

void NamedEvent::Unlink(const std::string& name)
{
    sem_unlink(SystemName(name).c_str());
}

} // namespace kvnplatform

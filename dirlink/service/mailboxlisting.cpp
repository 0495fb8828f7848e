/*
 * Indexes one mailbox's job list by id, then parses a single entry on each lookup. The index holds
 * only positions, so the list stays allocated until destruction.
 */
#include "dirlink/service/mailboxlisting.h"

#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/enginestate.h"
#include "dirlink/service/jobattributes.h"

MailboxListing::MailboxListing(std::shared_ptr<VelkoraWrapper> wrapper, VelkoraJobList* list, uint64_t covers)
    : m_wrapper(std::move(wrapper)), m_list(list), m_covers(covers)
{
    // A null or empty list leaves the index empty, so Find returns before it would dereference the
    // list.
    if (!m_list || !m_list->entries || m_list->count <= 0)
        return;
    m_index.reserve(static_cast<size_t>(m_list->count));
    for (int32_t i = 0; i < m_list->count; ++i)
        m_index.emplace(m_list->entries[i].jobId, i);
}

MailboxListing::~MailboxListing()
{
    if (m_list && m_wrapper)
        m_wrapper->FreeScanJobList(m_list);
}

bool MailboxListing::Find(int jobId, KnownJob& job) const
{
    auto it = m_index.find(jobId);
    if (it == m_index.end())
        return false;
    ParseJobEntry(m_list->entries[it->second], job);
    return true;
}

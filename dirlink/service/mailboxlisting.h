#pragma once

// One listing of a mailbox, kept while the job queue resolves a run of
// new-job events: every event that was queued before the listing was asked
// for finds its job in it (when the job is in that mailbox). Entries are
// read only when an event asks for them, so a run of one event costs no
// more than a lookup in a listing did.

#include <velkora/velkora.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

class VelkoraWrapper;
struct KnownJob;

class MailboxListing
{
public:
    // Takes the list; it is given back through the wrapper that made it.
    MailboxListing(std::shared_ptr<VelkoraWrapper> wrapper, VelkoraJobList* list, uint64_t covers);
    ~MailboxListing();
    MailboxListing(const MailboxListing&) = delete;
    MailboxListing& operator=(const MailboxListing&) = delete;

    // The newest queued event the listing answers for.
    uint64_t Covers() const { return m_covers; }

    // The listed job's details; false when the listing does not hold it.
    bool Find(int jobId, KnownJob& job) const;

private:
    std::shared_ptr<VelkoraWrapper> m_wrapper;
    VelkoraJobList* m_list;
    uint64_t m_covers;
    std::unordered_map<int, int32_t> m_index; // job id -> entry (the first one listed)
};

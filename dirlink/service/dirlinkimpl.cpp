#include "dirlink/service/dirlinkimpl.h"

#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/folderwatcher.h"
#include "dirlink/service/jobnames.h"
#include "dirlink/service/serverconnectionthread.h"
#include "dirlink/service/logthrottle.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"

#include <algorithm>
#include <chrono>

namespace
{

// Downloads that fail while their folder stays writable come back a few
// times; a later pass of the connection thread picks up whatever is still
// missing.
constexpr int kMaxDownloadAttempts = 8;

} // namespace

DirlinkImpl::DirlinkImpl() = default;

DirlinkImpl::~DirlinkImpl()
{
    // The threads are stopped by StopDirlink; a process that ends without
    // a stop must not leave them running past the objects they use.
    if (m_connectionThread)
        m_connectionThread->Delete();
    jobQueue.StopThread();
    // No scan event reaches a part of the engine that is going.
    ScanEventRouter::UnregisterAll(this);
}

void DirlinkImpl::SetWrapperFactory(WrapperFactory factory)
{
    std::lock_guard<std::mutex> lock(m_factoryMutex);
    m_wrapperFactory = std::move(factory);
}

WrapperPtr DirlinkImpl::CreateWrapper()
{
    {
        std::lock_guard<std::mutex> lock(m_factoryMutex);
        if (m_wrapperFactory)
            return m_wrapperFactory();
    }
    return std::make_shared<VelkoraWrapper>();
}

void DirlinkImpl::StartDirlink()
{
    m_stopped = false;
    m_downloader.RetestStaging();
    m_state.Placed().Open(PlacedFilesRecord(KVNServicesUtil::GetConfigDirectory()));
    m_connectionControl.Reset();
    FolderWatcher::Instance().SetListener(this);
    jobQueue.StartThread([this] { ProcessJobQueue(); });
    m_connectionThread = std::make_unique<ServerConnectionThread>(this, m_connectionControl);
    if (!m_connectionThread->Run())
        m_connectionThread.reset();
    KVN_LOG_DEBUG << "Dirlink started";
}

void DirlinkImpl::StopDirlink()
{
    m_stopped = true;
    FolderWatcher::Instance().SetListener(nullptr);
    if (m_connectionThread)
    {
        m_connectionThread->Delete();
        m_connectionThread.reset();
    }
    jobQueue.StopThread();

    std::map<wxString, WrapperPtr> closing = m_wrappers.TakeAll();
    // Both workers have ended, so these are the last holders: each wrapper
    // closes its sessions and connection here.
    closing.clear();
    velkora_unload();
    KVN_LOG_DEBUG << " Dirlink stopped";
}

void DirlinkImpl::ProcessJobEvent(const VelkoraScanEventEx& event)
{
    if (m_paused || m_stopped)
    {
        KVN_LOG_REPEATED(SeverityLevel::Error, "event dropped",
                         "Job Event received but folder mapping is either paused or in stop state");
        return;
    }
    if (event.type != VELKORA_SCAN_EVENT_CREATED && event.type != VELKORA_SCAN_EVENT_DELETED)
        return;
    // Which server sent it is found on the queue thread: the wrapper map's
    // lock is not taken on an API thread.
    JobEvent queued;
    queued.jobId = event.scanId;
    queued.kind = event.type == VELKORA_SCAN_EVENT_CREATED ? kJobNew : kJobDeleted;
    queued.fromServerEvent = true;
    queued.connection = event.connection;
    jobQueue.Push(queued);
}

void DirlinkImpl::QueueNewJob(int jobId, const wxString& server, bool fromServerEvent)
{
    JobEvent event;
    event.jobId = jobId;
    event.kind = kJobNew;
    event.serverName = server;
    event.fromServerEvent = fromServerEvent;
    jobQueue.Push(event);
}

void DirlinkImpl::QueueDeletedJob(int jobId, const wxString& server)
{
    JobEvent event;
    event.jobId = jobId;
    event.kind = kJobDeleted;
    event.serverName = server;
    event.fromServerEvent = true;
    jobQueue.Push(event);
}

namespace
{

// The server whose wrapper owns the connection an event came on.
wxString ServerOfConnection(DirlinkImpl& engine, VelkoraConnection connection)
{
    return engine.Wrappers().FindServer([connection](const VelkoraWrapper& wrapper)
                                        { return wrapper.IsSameConnection(connection); });
}

} // namespace

int DirlinkImpl::ProcessJobQueue()
{
    JobDownloader::EnterQueueThread();
    for (;;)
    {
        jobQueue.Wait();
        jobQueue.ReleaseDueEvents();
        while (!jobQueue.IsEmpty() && !jobQueue.TestDestroy())
        {
            JobEvent event = jobQueue.Front();
            if (event.serverName.empty() && event.connection)
                event.serverName = ServerOfConnection(*this, event.connection);
            if (event.serverName.empty())
            {
                KVN_LOG_REPEATED(SeverityLevel::Error, "no server", "ServerName is Empty");
                jobQueue.Pop();
                continue;
            }

            // Blocks fetched ahead serve only a run of known jobs; any other
            // event ends it before it talks to the server itself.
            if (event.fromServerEvent || event.kind != kJobNew)
                m_downloader.DropPrefetch();

            wxString mailboxId;
            KnownJob job;
            ResolveJobEvent(event, mailboxId, job);

            if (event.kind == kJobDeleted && event.jobId != -1)
            {
                if (!m_deleter.DeleteJobFromFolder(job, mailboxId, event.serverName, event.jobId))
                    FolderDisConnected(event.serverName, mailboxId);
            }
            else if (event.kind == kJobDeleted)
            {
                m_deleter.DeleteAllJobs(event.serverName);
            }
            else if (event.kind == kJobNew)
            {
                // A retry is made only for a job the server still lists.
                const bool listed =
                    event.attempt == 0 || mailboxId.empty() || RefreshListedJob(event, mailboxId, job);
                if (listed &&
                    !m_downloader.DownloadJobToFolder(event.jobId, job, mailboxId, event.serverName))
                {
                    const bool folderLost = FolderDisConnected(event.serverName, mailboxId);
                    if (!folderLost && !mailboxId.empty())
                        ScheduleRetry(event, m_downloader.LastEndedEarly());
                }
            }
            jobQueue.Pop();
        }
        EndOfRun();
        if (jobQueue.TestDestroy())
        {
            // No fetch of this thread outlives it.
            m_downloader.StopPrefetch();
            return 0;
        }
    }
}

void DirlinkImpl::ScheduleRetry(const JobEvent& event, bool endedEarly)
{
    // A job whose data ended before its listed size is still being written
    // or was changed since it was listed: it is tried again, at the longest
    // pause once the first tries are spent, for as long as the server lists
    // it (each retry lists it again), as the record of the failure says.
    if (jobQueue.TestDestroy() || (event.attempt + 1 >= kMaxDownloadAttempts && !endedEarly))
        return;
    JobEvent again = event;
    again.attempt = std::min(event.attempt + 1, kMaxDownloadAttempts);
    // The job is known now: the retry takes its details from the record.
    again.fromServerEvent = false;
    auto pause = m_firstRetryPause * (1 << std::min(event.attempt, 10));
    if (pause > m_longestRetryPause)
        pause = m_longestRetryPause;
    jobQueue.PushLater(again, pause);
}

bool DirlinkImpl::RefreshListedJob(const JobEvent& event, const wxString& mailboxId, KnownJob& job)
{
    WrapperPtr wrapper = GetWrapper(event.serverName);
    wxString password;
    wxString folder;
    if (!wrapper || !m_state.GetMailboxMapping(event.serverName, mailboxId, password, folder))
        return true; // the download fails as it would have, and says why
    // A listing made after the retry was queued answers for it: retries that
    // come due together cost one listing.
    const auto listingKey = std::make_pair(event.serverName, mailboxId);
    auto listing = m_listings.find(listingKey);
    if (listing == m_listings.end() || event.sequence > listing->second->Covers())
    {
        std::unique_ptr<MailboxListing> fresh = ListMailbox(wrapper, mailboxId, password);
        if (!fresh)
            return true; // tried against the size known; ListMailbox recorded the failure
        listing = m_listings.insert_or_assign(listingKey, std::move(fresh)).first;
    }
    KnownJob listed;
    if (!listing->second->Find(event.jobId, listed))
    {
        KVN_LOG_DEBUG << "Job " << event.jobId << " of mailbox " << mailboxId << " on server "
                      << event.serverName << " is no longer listed: it is not fetched again";
        return false;
    }
    // The job keeps the name and format it is stored under; a job listed in
    // another format now is fetched as it was recorded.
    if (listed.fileFormat != job.fileFormat)
        return true;
    const bool beyondReach =
        job.beyondReach || listed.beyondReach; // a download that hit the limit stays refused
    if (listed.listedSize == job.listedSize && listed.pageCount == job.pageCount &&
        listed.firstFormat == job.firstFormat && listed.firstNumberedFormat == job.firstNumberedFormat &&
        beyondReach == job.beyondReach)
        return true;
    job.listedSize = listed.listedSize;
    job.pageCount = listed.pageCount;
    job.firstFormat = listed.firstFormat;
    job.firstNumberedFormat = listed.firstNumberedFormat;
    job.beyondReach = beyondReach;
    // The record too, if it is still the one of this job and name.
    m_state.ChangeKnownJobs(
        [&](KnownJobs& known)
        {
            auto mailboxes = known.find(event.serverName);
            if (mailboxes == known.end())
                return;
            auto jobs = mailboxes->second.find(mailboxId);
            if (jobs == mailboxes->second.end())
                return;
            auto record = jobs->second.find(event.jobId);
            if (record == jobs->second.end() || record->second.fileName != job.fileName ||
                record->second.fileFormat != job.fileFormat)
                return;
            KnownJob& kept = record->second;
            kept.listedSize = job.listedSize;
            kept.pageCount = job.pageCount;
            kept.firstFormat = job.firstFormat;
            kept.firstNumberedFormat = job.firstNumberedFormat;
            kept.beyondReach = kept.beyondReach || job.beyondReach;
        });
    return true;
}

std::unique_ptr<MailboxListing> DirlinkImpl::ListMailbox(const WrapperPtr& wrapper, const wxString& mailboxId,
                                                         const wxString& password)
{
    // Taken before the listing is asked for: events queued up to here are
    // for jobs that exist by now.
    const uint64_t covers = jobQueue.LastSequence();
    VelkoraJobList* list = nullptr;
    const int rc =
        wrapper->GetJobListInMailbox(mailboxId.utf8_str().data(), password.utf8_str().data(), &list);
    if (rc == 0 && list)
        return std::make_unique<MailboxListing>(wrapper, list, covers);
    if (list)
        wrapper->FreeScanJobList(list);
    KVN_LOG_REPEATED(SeverityLevel::Error, "list " + mailboxId,
                     "Failed to get job list from mail box" << mailboxId << ", Velkora error code - " << rc);
    return nullptr;
}

void DirlinkImpl::EndOfRun()
{
    m_listings.clear();
    m_folderNames.clear();
}

std::set<wxString>& DirlinkImpl::FolderNames(const wxString& folder)
{
    FolderNameSet& slot = m_folderNames[folder];
    const uint64_t generation = m_state.KnownJobsGeneration();
    if (slot.generation != generation)
    {
        slot.names = m_state.LocalNamesInFolder(folder);
        slot.generation = generation;
    }
    return slot.names;
}

void DirlinkImpl::ResolveJobEvent(JobEvent& event, wxString& mailboxId, KnownJob& job)
{
    mailboxId.clear();
    job = KnownJob{};
    if (!event.fromServerEvent)
    {
        m_state.FindKnownJob(event.serverName, event.jobId, mailboxId, job, false);
        return;
    }
    if (event.kind != kJobNew)
    {
        m_state.FindKnownJob(event.serverName, event.jobId, mailboxId, job, true);
        return;
    }

    WrapperPtr wrapper = GetWrapper(event.serverName);
    if (!wrapper)
        return;

    // The server's mailboxes are copied under the lock; folders and the
    // server are asked without it, and the job is recorded under the locks
    // only if its mailbox still maps the folder it was looked up for.
    std::map<wxString, MailboxEntry> mailboxes;
    if (!m_state.MailboxesOf(event.serverName, mailboxes))
        return;
    for (const auto& mailbox : mailboxes)
    {
        const MailboxEntry& entry = mailbox.second;
        if (entry.state == kMailboxFolderNotAccessible)
            continue;
        if (!IsFolderWritable(entry.folder))
        {
            MarkFolderNotAccessible(event.serverName, mailbox.first, entry.folder);
            continue;
        }
        // A listing made after this event was queued holds its job when the
        // job is in this mailbox: a run of new jobs costs one listing.
        const auto listingKey = std::make_pair(event.serverName, mailbox.first);
        auto listing = m_listings.find(listingKey);
        if (listing == m_listings.end() || event.sequence == 0 || event.sequence > listing->second->Covers())
        {
            const wxScopedCharBuffer id = mailbox.first.utf8_str();
            const wxScopedCharBuffer password = entry.password.utf8_str();
            bool found = false;
            if (wrapper->IsJobInMailbox(id.data(), password.data(), event.jobId, &found) != 0 || !found)
                continue;
            std::unique_ptr<MailboxListing> fresh = ListMailbox(wrapper, mailbox.first, entry.password);
            if (!fresh)
                continue;
            listing = m_listings.insert_or_assign(listingKey, std::move(fresh)).first;
        }
        KnownJob details;
        if (!listing->second->Find(event.jobId, details))
            continue;

        // Found once per folder, without the locks.
        const FolderNaming naming = NamingOfFolder(entry.folder);
        ChosenName chosen;
        const bool recorded = m_state.RecordJob(
            event.serverName, mailbox.first, entry.folder, event.jobId, details,
            [&](KnownJob& fresh)
            {
                std::set<wxString>& used = FolderNames(entry.folder);
                chosen = ChooseNewJobName(m_state.Placed(), entry.folder,
                                          JobFileTag(event.serverName, mailbox.first, event.jobId),
                                          fresh.listedName, fresh.fileFormat, IsPagedJob(fresh), event.jobId,
                                          naming, [&](const wxString& key) { return used.count(key) != 0; });
                fresh.fileName = chosen.name;
                used.insert(LocalEntryKey(fresh, naming));
            });
        if (!recorded)
            continue;
        ReportChosenName(chosen, details.fileFormat, event.jobId, mailbox.first, event.serverName);
        mailboxId = mailbox.first;
        job = details;
        return;
    }
}

void DirlinkImpl::MarkFolderNotAccessible(const wxString& server, const wxString& mailboxId,
                                          const wxString& folder)
{
    if (m_state.MarkFolderNotAccessible(server, mailboxId, folder))
        m_connectionControl.ServerOrFolderDisconnected();
}

void DirlinkImpl::ServerDisconnected(const wxString& server)
{
    for (const wxString& folder : m_state.MarkServerLost(server))
        ChangeFolderIcon(folder, true);
    m_connectionControl.ServerOrFolderDisconnected();
}

bool DirlinkImpl::FolderDisConnected(const wxString& server, const wxString& mailboxId)
{
    // The folder is tested without the lock; the mark is set only if the
    // mapping still names that folder.
    wxString password;
    wxString folder;
    if (!m_state.GetMailboxMapping(server, mailboxId, password, folder) || IsFolderWritable(folder))
        return false;
    if (!m_state.MarkFolderNotAccessible(server, mailboxId, folder))
        return false;
    KVN_LOG_DEBUG << "Folder " << folder << " got disconnected";
    m_connectionControl.ServerOrFolderDisconnected();
    return true;
}

void DirlinkImpl::DirlinkModified()
{
    m_connectionControl.DirlinkModified();
}

void DirlinkImpl::ApplyLostServers()
{
    for (const wxString& server : m_monitor.TakeLostServers())
        ServerDisconnected(server);
}

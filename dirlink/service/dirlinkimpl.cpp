#include "dirlink/service/dirlinkimpl.h"

#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/folderwatcher.h"
#include "dirlink/service/serverconnectionthread.h"
#include "dirlink/service/logthrottle.h"
#include "kvnservices/kvnlogger.h"

#include <algorithm>
#include <chrono>

namespace
{

// Downloads that fail while their folder stays writable come back after
// 1 s, 2 s, 4 s ... up to a minute, a few times; a later pass of the
// connection thread picks up whatever is still missing.
constexpr int kMaxDownloadAttempts = 8;
constexpr std::chrono::milliseconds kFirstRetryPause{1000};
constexpr std::chrono::milliseconds kLongestRetryPause{60000};

void ScanEventCallback(VelkoraScanEventEx* event)
{
    if (!event || event->type >= 10)
        return;
    DirlinkImpl::Instance()->ProcessJobEvent(*event);
}

} // namespace

// The API's scan-event callback, as the connection thread subscribes it.
VelkoraScanEventCallback GetScanEventCallback()
{
    return &ScanEventCallback;
}

std::vector<ServerEntry> ToServerEntries(const std::vector<ServerSettings>& settings)
{
    std::vector<ServerEntry> entries;
    entries.reserve(settings.size());
    for (const ServerSettings& server : settings)
    {
        ServerEntry entry;
        entry.nameIP = server.m_strNameIP;
        entry.displayName = server.m_strDisplayName;
        entry.state = server.m_nStatus;
        for (const auto& mapped : server.m_mapMappedFolders)
        {
            MailboxEntry mailbox;
            mailbox.mailboxName = mapped.second.m_strMailboxName;
            mailbox.password = mapped.second.m_strPassword;
            mailbox.folder = NormaliseFolder(mapped.second.m_strFolder);
            mailbox.state = mapped.second.m_nStatus;
            entry.mailboxes[mapped.first] = mailbox;
        }
        entries.push_back(entry);
    }
    return entries;
}

wxString NormaliseFolder(const wxString& folder)
{
    wxString result = folder;
    while (result.length() > 1 && (result.EndsWith("/") || result.EndsWith("\\")))
        result.RemoveLast();
    return result;
}

DirlinkImpl::DirlinkImpl() = default;

DirlinkImpl::~DirlinkImpl()
{
    // The threads are stopped by StopDirlink; a process that ends without
    // a stop must not leave them running past the objects they use.
    if (m_connectionThread)
        m_connectionThread->Delete();
    jobQueue.StopThread();
}

DirlinkImpl* DirlinkImpl::Instance()
{
    static DirlinkImpl* instance = new DirlinkImpl();
    return instance;
}

std::vector<ServerEntry> DirlinkImpl::Servers()
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    return servers;
}

void DirlinkImpl::SetServers(std::vector<ServerEntry> list)
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    servers = std::move(list);
}

void DirlinkImpl::ChangeServers(const std::function<void(std::vector<ServerEntry>&)>& change)
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    change(servers);
}

void DirlinkImpl::ChangeKnownJobs(const std::function<void(KnownJobs&)>& change)
{
    std::lock_guard<std::recursive_mutex> lock(knownJobLock);
    change(knownJobs);
    NoteKnownJobsChanged();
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

WrapperPtr DirlinkImpl::GetWrapper(const wxString& server)
{
    return m_wrappers.Get(server);
}

void DirlinkImpl::StartDirlink()
{
    m_stopped = false;
    m_stagingWritable = false;
    m_connectionControl.Reset();
    FolderWatcher::Instance().SetListener(this);
    jobQueue.StartThread(this);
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

thread_local bool DirlinkImpl::s_onQueueThread = false;

int DirlinkImpl::ProcessJobQueue()
{
    s_onQueueThread = true;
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
                m_prefetch.Want({});

            wxString mailboxId;
            KnownJob job;
            ResolveJobEvent(event, mailboxId, job);

            if (event.kind == kJobDeleted && event.jobId != -1)
            {
                if (!DeleteJobFromFolder(job, mailboxId, event.serverName))
                    FolderDisConnected(event.serverName, mailboxId);
            }
            else if (event.kind == kJobDeleted)
            {
                DeleteAllJobs(event.serverName);
            }
            else if (event.kind == kJobNew)
            {
                if (!DownloadJobToFolder(event.jobId, job, mailboxId, event.serverName))
                {
                    const bool folderLost = FolderDisConnected(event.serverName, mailboxId);
                    if (!folderLost && !mailboxId.empty())
                        ScheduleRetry(event);
                }
            }
            jobQueue.Pop();
        }
        EndOfRun();
        if (jobQueue.TestDestroy())
        {
            // No fetch of this thread outlives it.
            m_prefetch.Stop();
            return 0;
        }
    }
}

void DirlinkImpl::ScheduleRetry(const JobEvent& event)
{
    if (jobQueue.TestDestroy() || event.attempt + 1 >= kMaxDownloadAttempts)
        return;
    JobEvent again = event;
    again.attempt = event.attempt + 1;
    // The job is known now: the retry takes its details from the record.
    again.fromServerEvent = false;
    auto pause = kFirstRetryPause * (1 << std::min(event.attempt, 10));
    if (pause > kLongestRetryPause)
        pause = kLongestRetryPause;
    jobQueue.PushLater(again, pause);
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
    const uint64_t generation = m_knownJobsGeneration;
    if (slot.generation != generation)
    {
        slot.names = LocalNamesInFolder(folder);
        slot.generation = generation;
    }
    return slot.names;
}

std::set<wxString> DirlinkImpl::LocalNamesInFolder(const wxString& folder)
{
    std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
    std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
    std::set<wxString> used;
    for (const ServerEntry& server : servers)
    {
        auto known = knownJobs.find(server.nameIP);
        if (known == knownJobs.end())
            continue;
        for (const auto& mailbox : server.mailboxes)
        {
            if (mailbox.second.folder != folder)
                continue;
            auto jobs = known->second.find(mailbox.first);
            if (jobs == known->second.end())
                continue;
            for (const auto& job : jobs->second)
                used.insert(LocalNameKey(job.second.fileName, job.second.fileFormat));
        }
    }
    return used;
}

wxString LocalNameKey(const wxString& name, const wxString& format)
{
    // Paged JPEG jobs and single files can clash on the name alone, so the
    // name is the key whatever the format.
    return name + "\n" + format.Upper();
}

wxString UniqueLocalName(const wxString& name, const wxString& format, int jobId,
                         const std::set<wxString>& used)
{
    // A name that cannot name a file stays as it is, so that it is refused:
    // a suffix must not turn an empty name into " (ID)".
    if (!IsSafeJobName(name) || !used.count(LocalNameKey(name, format)))
        return name;
    return name + wxString::Format(" (%d)", jobId);
}

void DirlinkImpl::ResolveJobEvent(JobEvent& event, wxString& mailboxId, KnownJob& job)
{
    mailboxId.clear();
    job = KnownJob{};
    if (!event.fromServerEvent)
    {
        FindKnownJob(event.serverName, event.jobId, mailboxId, job, false);
        return;
    }
    if (event.kind != kJobNew)
    {
        FindKnownJob(event.serverName, event.jobId, mailboxId, job, true);
        return;
    }

    WrapperPtr wrapper = GetWrapper(event.serverName);
    if (!wrapper)
        return;

    // The server's mailboxes are copied under the lock; folders and the
    // server are asked without it, and the job is recorded under the locks
    // only if its mailbox still maps the folder it was looked up for.
    std::map<wxString, MailboxEntry> mailboxes;
    {
        std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
        auto server =
            std::find_if(servers.begin(), servers.end(),
                         [&](const ServerEntry& entry) { return entry.nameIP == event.serverName; });
        if (server == servers.end())
            return;
        mailboxes = server->mailboxes;
    }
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

        std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
        if (!IsMappedTo(event.serverName, mailbox.first, entry.folder))
            continue;
        std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
        JobMap& known = knownJobs[event.serverName][mailbox.first];
        auto earlier = known.find(event.jobId);
        if (earlier != known.end())
        {
            details.fileName = earlier->second.fileName; // keeps the name it is stored under
        }
        else
        {
            std::set<wxString>& used = FolderNames(entry.folder);
            details.fileName = UniqueLocalName(details.fileName, details.fileFormat, event.jobId, used);
            used.insert(LocalNameKey(details.fileName, details.fileFormat));
        }
        known[event.jobId] = details;
        mailboxId = mailbox.first;
        job = details;
        return;
    }
}

bool DirlinkImpl::IsMappedTo(const wxString& server, const wxString& mailboxId, const wxString& folder)
{
    std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
    for (const ServerEntry& entry : servers)
    {
        if (entry.nameIP != server)
            continue;
        auto mailbox = entry.mailboxes.find(mailboxId);
        return mailbox != entry.mailboxes.end() && mailbox->second.folder == folder;
    }
    return false;
}

void DirlinkImpl::MarkFolderNotAccessible(const wxString& server, const wxString& mailboxId,
                                          const wxString& folder)
{
    {
        std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
        for (ServerEntry& entry : servers)
        {
            if (entry.nameIP != server)
                continue;
            auto mailbox = entry.mailboxes.find(mailboxId);
            if (mailbox == entry.mailboxes.end() || mailbox->second.folder != folder)
                return;
            mailbox->second.state = kMailboxFolderNotAccessible;
            break;
        }
    }
    m_connectionControl.ServerOrFolderDisconnected();
}

bool DirlinkImpl::FindKnownJob(const wxString& server, int jobId, wxString& mailboxId, KnownJob& job,
                               bool erase)
{
    std::lock_guard<std::recursive_mutex> lock(knownJobLock);
    auto known = knownJobs.find(server);
    if (known == knownJobs.end())
        return false;
    for (auto& mailbox : known->second)
    {
        auto it = mailbox.second.find(jobId);
        if (it == mailbox.second.end())
            continue;
        mailboxId = mailbox.first;
        job = it->second;
        if (erase)
        {
            mailbox.second.erase(it);
            NoteKnownJobsChanged();
        }
        return true;
    }
    return false;
}

void DirlinkImpl::DirlinkModified()
{
    m_connectionControl.DirlinkModified();
}

void DirlinkImpl::NoteServerLost(const wxString& server)
{
    {
        std::lock_guard<std::mutex> lock(m_lostMutex);
        m_lostServers.insert(server);
    }
    m_connectionControl.ServerOrFolderDisconnected();
}

void DirlinkImpl::ApplyLostServers()
{
    std::set<wxString> lost;
    {
        std::lock_guard<std::mutex> lock(m_lostMutex);
        lost.swap(m_lostServers);
    }
    for (const wxString& server : lost)
        ServerDisconnected(server);
}

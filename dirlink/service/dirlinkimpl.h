#pragma once

// The folder engine: built by the service's entry points (a test may build
// several), it owns the engine's parts and its two worker threads, and
// drains the job queue.
//
// Its parts: the engine state (servers, mailboxes, known jobs, with their
// locks), the wrappers' registry, the downloader, the deleter and the link
// monitor. Each keeps its own data; the engine builds them and hands each
// the parts it works with by reference.
//
// Lock order: the server-list lock first; the known-job lock and the
// wrapper registry's lock only after it (or alone); the two together only
// under it. No engine lock is held across a call to a server: what is
// needed is copied under the lock and the result applied under it again, if
// still current. Letting go of a wrapper is such a call (the last release
// closes its sessions and connection): a wrapper replaced or removed under
// a lock is kept aside and let go of after the lock.
// The job queue's lock and the watcher's lock are held alone. Callbacks of
// the server-access API take no engine lock: they only queue work or set
// flags, so releasing a ticket under a lock can never wait on them.

#include "dirlink/service/connectioncontrol.h"
#include "dirlink/service/enginestate.h"
#include "dirlink/service/folderwatcher.h"
#include "dirlink/service/jobattributes.h"
#include "dirlink/service/jobdeleter.h"
#include "dirlink/service/jobdownloader.h"
#include "dirlink/service/jobeventqueue.h"
#include "dirlink/service/localjobfiles.h"
#include "dirlink/service/mailboxlisting.h"
#include "dirlink/service/scaneventrouter.h"
#include "dirlink/service/servermonitor.h"
#include "dirlink/service/wrapperregistry.h"

#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class VelkoraWrapper;
class ServerConnectionThread;

class DirlinkImpl : public FolderChangeListener, public ScanEventSink
{
public:
    DirlinkImpl();
    ~DirlinkImpl() override;
    DirlinkImpl(const DirlinkImpl&) = delete;
    DirlinkImpl& operator=(const DirlinkImpl&) = delete;

    void StartDirlink();
    void StopDirlink();
    void Pause() { m_paused = true; }
    void Resume() { m_paused = false; }
    bool IsPaused() const { return m_paused; }
    bool IsStopped() const { return m_stopped; }

    // Job queue and events.
    void ProcessJobEvent(const VelkoraScanEventEx& event) override;
    int ProcessJobQueue();
    void ResolveJobEvent(JobEvent& event, wxString& mailboxId, KnownJob& job);
    void QueueNewJob(int jobId, const wxString& server, bool fromServerEvent);
    void QueueDeletedJob(int jobId, const wxString& server);

    // Disconnections: both have the connection thread run a pass.
    void ServerDisconnected(const wxString& server);
    // True when the mailbox was marked "folder not accessible".
    bool FolderDisConnected(const wxString& server, const wxString& mailboxId);
    void DirlinkModified();

    // What the folder watcher reports.
    void MappingChanged() override { DirlinkModified(); }
    void LocalEntryRemoved(const wxString& folder, const wxString& name) override
    {
        m_deleter.DeleteJobOnServer(folder, name);
    }

    // On the connection thread: the servers whose links were reported lost
    // are marked to reconnect.
    void ApplyLostServers();

    // The engine's parts.
    EngineState& State() { return m_state; }
    WrapperRegistry& Wrappers() { return m_wrappers; }
    JobDownloader& Downloader() { return m_downloader; }
    JobDeleter& Deleter() { return m_deleter; }
    ServerMonitor& Monitor() { return m_monitor; }
    ConnectionControl& GetConnectionControl() { return m_connectionControl; }
    WrapperPtr GetWrapper(const wxString& server) { return m_wrappers.Get(server); }

    // Makes the wrappers the connection thread creates (tests give their own).
    using WrapperFactory = std::function<WrapperPtr()>;
    void SetWrapperFactory(WrapperFactory factory);
    WrapperPtr CreateWrapper();

    // The job queue thread, on its own (the engine's start runs it too).
    void StartQueue()
    {
        jobQueue.StartThread([this] { ProcessJobQueue(); });
    }
    void StopQueue() { jobQueue.StopThread(); }
    // The pause before a failed download's first retry and the longest one
    // it grows to (tests shorten them; set before the queue starts).
    void SetRetryPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest)
    {
        m_firstRetryPause = first;
        m_longestRetryPause = longest;
    }
    bool IsQueueEmpty() { return jobQueue.IsEmpty(); }
    bool HasRetriesPending() { return jobQueue.DelayedCount() != 0; }

private:
    // Failed downloads come back after a growing pause; endedEarly: the
    // data ended before the job's listed size.
    void ScheduleRetry(const JobEvent& event, bool endedEarly);
    // Before a retry: takes the job's size and pages from a listing made
    // after the retry was queued into its record and `job`. False when the
    // listing no longer holds the job.
    bool RefreshListedJob(const JobEvent& event, const wxString& mailboxId, KnownJob& job);

    // The names in use in a folder, kept up to date while the queue thread
    // resolves a run of new jobs; built again when others changed the known
    // jobs.
    std::set<wxString>& FolderNames(const wxString& folder);
    // Drops what a run of events kept: the listings and the name sets.
    void EndOfRun();
    // Marks a mailbox's folder not accessible when it still maps to it, and
    // has the connection thread run a pass.
    void MarkFolderNotAccessible(const wxString& server, const wxString& mailboxId, const wxString& folder);

    // Lists a mailbox for the run of events queued so far; null on failure.
    std::unique_ptr<MailboxListing> ListMailbox(const WrapperPtr& wrapper, const wxString& mailboxId,
                                                const wxString& password);

    struct FolderNameSet
    {
        uint64_t generation = 0;
        std::set<wxString> names;
    };

    // The monitor goes after every part that holds wrappers: a wrapper's
    // release may still report a lost link to it.
    ConnectionControl m_connectionControl;
    EngineState m_state;
    ServerMonitor m_monitor{m_wrappers, m_connectionControl};
    JobEventQueue jobQueue;
    WrapperRegistry m_wrappers{this};
    JobDownloader m_downloader{m_state, m_wrappers, jobQueue};
    JobDeleter m_deleter{m_state, m_wrappers, jobQueue};

    // A mailbox's listing, reused for the new-job events that were already
    // queued when it was asked for (their jobs are in it if in the mailbox).
    std::map<std::pair<wxString, wxString>, std::unique_ptr<MailboxListing>> m_listings; // queue thread only
    std::map<wxString, FolderNameSet> m_folderNames;                                     // queue thread only

    std::unique_ptr<ServerConnectionThread> m_connectionThread;
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stopped{false};
    std::mutex m_factoryMutex;
    WrapperFactory m_wrapperFactory;
    // Downloads that fail while their folder stays writable come back after
    // 1 s, 2 s, 4 s ... up to a minute.
    std::chrono::milliseconds m_firstRetryPause{1000};
    std::chrono::milliseconds m_longestRetryPause{60000};
};

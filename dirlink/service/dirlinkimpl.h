#pragma once

// The folder engine's process-wide state: the mapped servers and mailboxes as
// last read from the mapping file, the jobs placed (or to be placed) in
// mapped folders, one server-access wrapper per connected server, and the
// two worker threads.
//
// Lock order: the server-list lock first; the known-job lock and the
// wrapper-map lock (the registry's) only after it (or alone); the two
// together only under it. No engine lock is held across a call to a server:
// what is needed is copied under the lock and the result applied under it
// again, if still current.
// The job queue's lock and the watcher's lock are held alone. Callbacks of
// the server-access API take no engine lock: they only queue work or set
// flags, so releasing a ticket under a lock can never wait on them.

#include "dirlink/service/connectioncontrol.h"
#include "dirlink/service/folderwatcher.h"
#include "dirlink/service/jobattributes.h"
#include "dirlink/service/jobeventqueue.h"
#include "dirlink/service/jobprefetch.h"
#include "dirlink/service/mailboxlisting.h"
#include "dirlink/service/wrapperregistry.h"

#include <wx/string.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

class VelkoraWrapper;
class ServerConnectionThread;
struct ServerSettings;

// States of a ServerEntry.
enum ServerState : int
{
    kServerConnected = 5,   // connected; its due mailboxes were brought level
    kServerToConnect = 6,   // to (re)connect
    kServerUnsupported = 7, // refused by the version check
};

// States of a MailboxEntry.
enum MailboxState : int
{
    kMailboxFolderNotAccessible = 2,
    kMailboxToSync = 8,
    kMailboxInStep = 9,
};

struct MailboxEntry
{
    wxString mailboxName;
    wxString password;
    wxString folder;
    int state = 0;
};

struct ServerEntry
{
    wxString nameIP;
    wxString displayName;
    int state = 0;
    std::map<wxString, MailboxEntry> mailboxes;
};

// A job as the engine knows it: fileName is the local name (without
// extension), fileFormat the format fetched and the local extension.
struct KnownJob
{
    wxString fileName;
    wxString fileFormat;
    int pageCount = 0;
};

using JobMap = std::map<int, KnownJob>;
using MailboxJobs = std::map<wxString, JobMap>;
using KnownJobs = std::map<wxString, MailboxJobs>;

// The most pages a job may claim: far above any real job, low enough that a
// loop over pages ends quickly. A listing that claims more (or fewer than
// none) gives the job no page count.
constexpr int kMaxJobPages = 100000;

// Bytes asked for per GetDataInMailbox call, and the size of the one buffer
// a download reuses for every block.
constexpr int kDownloadBlockSize = 1048576;

// Converts the mapping reader's records into the engine's.
std::vector<ServerEntry> ToServerEntries(const std::vector<ServerSettings>& settings);

// A name for a new job that no other job of the folder uses yet: the name
// itself, else the name followed by " (" + job id + ")".
wxString UniqueLocalName(const wxString& name, const wxString& format, int jobId,
                         const std::set<wxString>& used);
// The key under which a local name is reserved ("name.format").
wxString LocalNameKey(const wxString& name, const wxString& format);

// Folder paths as the engine keeps them: without trailing separators.
wxString NormaliseFolder(const wxString& folder);

// Whether the job's local file (or every page of a multi-page JPEG job) exists.
bool LocalJobExists(const wxString& folder, const KnownJob& job);

// Whether the job is stored as a folder of pages (JPEG, two pages or more).
bool IsPagedJob(const KnownJob& job);

// The page number when `name` is one of the job's page files
// (name_N.format, N from 1 to the page count), else 0.
int PageOfJob(const KnownJob& job, const wxString& name);

// The page folder of a multi-page JPEG job: only the job's own page files go,
// then the folder itself when that leaves it empty. Always true.
bool RemoveJobFolder(const wxString& folder, const KnownJob& job);

// Removes a job's local file, or its page folder as above. Only regular
// files are removed. False when there was no file to remove.
bool RemoveLocalJob(const wxString& folder, const KnownJob& job);

class DirlinkImpl : public FolderChangeListener
{
public:
    // The process's engine, the one the service's entry points run and the
    // server-access callbacks report to. Tests build engines of their own.
    static DirlinkImpl* Instance();
    DirlinkImpl();

    void StartDirlink();
    void StopDirlink();
    void Pause() { m_paused = true; }
    void Resume() { m_paused = false; }
    bool IsPaused() const { return m_paused; }
    bool IsStopped() const { return m_stopped; }

    // Job queue and events.
    void ProcessJobEvent(const VelkoraScanEventEx& event);
    int ProcessJobQueue();
    void ResolveJobEvent(JobEvent& event, wxString& mailboxId, KnownJob& job);
    bool FindKnownJob(const wxString& server, int jobId, wxString& mailboxId, KnownJob& job, bool erase);
    void QueueNewJob(int jobId, const wxString& server, bool fromServerEvent);
    void QueueDeletedJob(int jobId, const wxString& server);

    // Downloads.
    int GetAllJobDetailsFromServer(VelkoraWrapper& wrapper, const wxString& mailboxId,
                                   const wxString& password, JobMap& jobs);
    bool GetJobDetailsFromServer(VelkoraWrapper& wrapper, const wxString& mailboxId, const wxString& password,
                                 int jobId, KnownJob& job);
    bool GetMailboxMapping(const wxString& server, const wxString& mailboxId, wxString& password,
                           wxString& folder);
    bool DownloadJobToFolder(int jobId, const KnownJob& job, const wxString& mailboxId,
                             const wxString& server);
    bool DownloadJobToFolderOthers(int jobId, const KnownJob& job, const wxString& mailboxId,
                                   const wxString& server);
    bool SaveJpegJob(int jobId, const KnownJob& job, const wxString& mailboxId, const wxString& server);
    bool SaveOneSingleJpegPageToDisk(int jobId, const wxString& name, const wxString& format,
                                     const wxString& mailboxId, const wxString& server, int page,
                                     const wxString& subFolder);

    // Deletions and disconnections.
    bool DeleteJobFromFolder(const KnownJob& job, const wxString& mailboxId, const wxString& server);
    void DeleteAllJobs(const wxString& server);
    void DeleteJobOnServer(const wxString& folder, const wxString& name);
    int MonitorServer(const wxString& server);
    void ServerDisconnected(const wxString& server);
    // True when the mailbox was marked "folder not accessible".
    bool FolderDisConnected(const wxString& server, const wxString& mailboxId);
    void DirlinkModified();

    // What the folder watcher reports.
    void MappingChanged() override { DirlinkModified(); }
    void LocalEntryRemoved(const wxString& folder, const wxString& name) override
    {
        DeleteJobOnServer(folder, name);
    }

    // Called on an API thread when a server's link is lost: only noted here;
    // the connection thread applies it (ApplyLostServers).
    void NoteServerLost(const wxString& server);
    void ApplyLostServers();

    WrapperPtr GetWrapper(const wxString& server);
    // The connected servers' wrappers.
    WrapperRegistry& Wrappers() { return m_wrappers; }
    ConnectionControl& GetConnectionControl() { return m_connectionControl; }

    // Makes the wrappers the connection thread creates (tests give their own).
    using WrapperFactory = std::function<WrapperPtr()>;
    void SetWrapperFactory(WrapperFactory factory);
    WrapperPtr CreateWrapper();

    // Local names in use by known jobs of every mailbox mapped to a folder;
    // call with the server-list and known-job locks held.
    std::set<wxString> LocalNamesInFolder(const wxString& folder);
    // Called, under the known-job lock, by whoever changes knownJobs other
    // than the queue thread's own event resolution: name sets kept for a
    // run of events are then built again.
    void NoteKnownJobsChanged() { ++m_knownJobsGeneration; }

    // The job queue thread, on its own (the engine's start runs it too).
    void StartQueue() { jobQueue.StartThread(this); }
    void StopQueue() { jobQueue.StopThread(); }
    bool IsQueueEmpty() { return jobQueue.IsEmpty(); }

    // The servers and mailboxes as the engine has them now (a copy).
    std::vector<ServerEntry> Servers();
    // Replaces them, as a reload of the mapping would, or changes them in
    // place; both under the server-list lock.
    void SetServers(std::vector<ServerEntry> list);
    void ChangeServers(const std::function<void(std::vector<ServerEntry>&)>& change);
    // Changes the known jobs under the known-job lock.
    void ChangeKnownJobs(const std::function<void(KnownJobs&)>& change);

    ~DirlinkImpl() override;

private:
    // The connection thread is the part of the engine that reloads the
    // mapping and brings folders level: it works on these records directly.
    friend class ServerConnectionThread;

    // Engine records (guarded as the comments say).
    JobEventQueue jobQueue;
    std::vector<ServerEntry> servers; // server-list lock
    KnownJobs knownJobs;              // known-job lock
    std::recursive_mutex serverListLock;
    std::recursive_mutex knownJobLock;
    // Downloads one file: steps shared by whole jobs and JPEG pages. After a
    // whole job's last block the next job's first block is asked for.
    bool DownloadToFile(VelkoraWrapper& wrapper, int jobId, const wxString& mailboxId,
                        const wxString& password, const wxString& server,
                        const std::vector<std::pair<const char*, std::string>>& destination,
                        const wxString& stagingFile, const wxString& targetFile, bool wholeJob);
    // The staging folder's write test, skipped while it keeps passing.
    bool IsStagingWritable(const wxString& staging);
    // On the queue thread, once the current job's last block is in: has the
    // first blocks of the next queued jobs fetched when they are whole jobs
    // already known, so that their transfer overlaps this job's file work.
    void PrefetchNextJob();
    // Failed downloads come back after a growing pause.
    void ScheduleRetry(const JobEvent& event);

    // The names in use in a folder, kept up to date while the queue thread
    // resolves a run of new jobs; built again when others changed knownJobs.
    std::set<wxString>& FolderNames(const wxString& folder);
    // Drops what a run of events kept: the listings and the name sets.
    void EndOfRun();

    // Under or outside the server-list lock: whether the mailbox still maps
    // to this folder.
    bool IsMappedTo(const wxString& server, const wxString& mailboxId, const wxString& folder);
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
    // A mailbox's listing, reused for the new-job events that were already
    // queued when it was asked for (their jobs are in it if in the mailbox).
    std::map<std::pair<wxString, wxString>, std::unique_ptr<MailboxListing>> m_listings; // queue thread only
    std::map<wxString, FolderNameSet> m_folderNames;                                     // queue thread only
    std::atomic<uint64_t> m_knownJobsGeneration{1};

    std::vector<unsigned char> m_downloadBuffer; // the job queue thread's
    JobPrefetch m_prefetch{kDownloadBlockSize};  // used by the job queue thread only
    static thread_local bool s_onQueueThread;
    std::atomic<bool> m_stagingWritable{false};
    ConnectionControl m_connectionControl;
    std::unique_ptr<ServerConnectionThread> m_connectionThread;
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_stopped{false};
    WrapperRegistry m_wrappers;
    std::mutex m_monitorNamesLock;
    std::vector<std::unique_ptr<wxString>> m_monitorNames; // m_monitorNamesLock
    std::mutex m_lostMutex;
    std::set<wxString> m_lostServers;
    std::mutex m_factoryMutex;
    WrapperFactory m_wrapperFactory;
};

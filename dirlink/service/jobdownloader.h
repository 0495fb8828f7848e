#pragma once

// Bringing a job from a server mailbox into its mapped folder, and reading
// job details from mailbox listings. Downloads run on the job queue thread;
// the listings also serve the connection thread.

#include "dirlink/service/enginestate.h"
#include "dirlink/service/jobprefetch.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class JobEventQueue;
class VelkoraWrapper;
class WrapperRegistry;

// Bytes asked for per GetDataInMailbox call, and the size of the one buffer
// a download reuses for every block.
constexpr int kDownloadBlockSize = 1048576;

class JobDownloader
{
public:
    JobDownloader(EngineState& state, WrapperRegistry& wrappers, JobEventQueue& queue);
    JobDownloader(const JobDownloader&) = delete;
    JobDownloader& operator=(const JobDownloader&) = delete;

    // Every job of a mailbox; 0 or the listing's code.
    int GetAllJobDetailsFromServer(VelkoraWrapper& wrapper, const wxString& mailboxId,
                                   const wxString& password, JobMap& jobs);
    // One job of a mailbox; false when it is not listed or listing fails.
    bool GetJobDetailsFromServer(VelkoraWrapper& wrapper, const wxString& mailboxId, const wxString& password,
                                 int jobId, KnownJob& job);

    // A job into its mapped folder, page by page for JPEG jobs. A job that
    // has more bytes than a download's 32-bit offset reaches is refused
    // before its first byte, with a record that says why.
    bool DownloadJobToFolder(int jobId, const KnownJob& job, const wxString& mailboxId,
                             const wxString& server);
    bool DownloadJobToFolderOthers(int jobId, const KnownJob& job, const wxString& mailboxId,
                                   const wxString& server);
    bool SaveJpegJob(int jobId, const KnownJob& job, const wxString& mailboxId, const wxString& server);
    // expectedBytes: the size the page must reach (0: not known).
    bool SaveOneSingleJpegPageToDisk(int jobId, const wxString& name, const wxString& format,
                                     const wxString& mailboxId, const wxString& server, int page,
                                     const wxString& subFolder, uint64_t expectedBytes = 0);

    // Whether the queue thread's last download failed because the data
    // ended before the job's listed size.
    bool LastEndedEarly() const { return m_lastEndedEarly; }

    // Called by the job queue thread when it starts: only downloads on that
    // thread fetch ahead and give up on a stop request.
    static void EnterQueueThread() { s_onQueueThread = true; }
    // The staging folder is tested again before the next download.
    void RetestStaging() { m_stagingWritable = false; }
    // Blocks fetched ahead are dropped (an event other than a known job's
    // download comes next), or the fetching ends for good (the queue stops).
    void DropPrefetch() { m_prefetch.Want({}); }
    void StopPrefetch() { m_prefetch.Stop(); }

private:
    // Downloads one file: steps shared by whole jobs and JPEG pages. After a
    // whole job's last block the next job's first block is asked for. Data
    // that ends before expectedBytes (0: no size known) is a failure.
    bool DownloadToFile(VelkoraWrapper& wrapper, int jobId, const wxString& mailboxId,
                        const wxString& password, const wxString& server,
                        const std::vector<std::pair<const char*, std::string>>& destination,
                        const wxString& stagingFile, const wxString& targetFile, bool wholeJob,
                        uint64_t expectedBytes);
    // Notes in the job's record that a download cannot fetch it whole.
    void MarkBeyondReach(const wxString& server, const wxString& mailboxId, int jobId);
    // The staging folder's write test, skipped while it keeps passing.
    bool IsStagingWritable(const wxString& staging);
    // The staging folder, looked up (and created when missing) again only
    // after a staging file could not be made there.
    wxString Staging();
    // On the queue thread, once the current job's last block is in: has the
    // first blocks of the next queued jobs fetched when they are whole jobs
    // already known, so that their transfer overlaps this job's file work.
    void PrefetchNextJob();

    EngineState& m_state;
    WrapperRegistry& m_wrappers;
    JobEventQueue& m_queue;
    std::vector<unsigned char> m_downloadBuffer; // the job queue thread's
    bool m_lastEndedEarly = false;               // the job queue thread's
    JobPrefetch m_prefetch{kDownloadBlockSize};  // used by the job queue thread only
    static thread_local bool s_onQueueThread;
    std::atomic<bool> m_stagingWritable{false};
    std::mutex m_stagingLock;
    wxString m_staging; // m_stagingLock
};

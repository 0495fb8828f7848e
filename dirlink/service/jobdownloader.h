#pragma once

// Bringing a job from a server mailbox into its mapped folder, and reading
// job details from mailbox listings. Downloads run on the job queue thread;
// the listings also serve the connection thread.

#include "dirlink/service/enginestate.h"
#include "dirlink/service/jobprefetch.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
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
    // A whole job's file is tagged as the job's (tag not empty) and put into
    // its folder by `place`, which says where it went and whether its bytes
    // were copied there; without `place` it replaces whatever is at targetFile.
    using Placement = std::function<bool(const wxString& staged, wxString& placed, bool& copied)>;
    bool DownloadToFile(VelkoraWrapper& wrapper, int jobId, const wxString& mailboxId,
                        const wxString& password, const wxString& server,
                        const std::vector<std::pair<const char*, std::string>>& destination,
                        const wxString& stagingFile, const wxString& targetFile, bool wholeJob,
                        uint64_t expectedBytes, const std::string& tag = std::string(),
                        const Placement& place = Placement());
    // Puts a whole job's staged file into its folder under the job's name
    // without replacing another file: a name another file holds, or the
    // folder refuses, gives the job another name (the file is not fetched
    // again). A file of that name that holds the job already is replaced.
    bool PlaceJobFile(const wxString& staged, const wxString& folder, const wxString& server,
                      const wxString& mailboxId, int jobId, KnownJob job, const std::string& tag,
                      wxString& placed, bool& copied);
    // Makes the page folder of a job of several pages, or finds it made for
    // the job (or from before tags); another entry of that name gives the
    // job another name, as PlaceJobFile does.
    bool ClaimPageFolder(const wxString& folder, const wxString& server, const wxString& mailboxId, int jobId,
                         KnownJob& job);
    // Names the job again after its name was found held by another entry
    // (error EEXIST; held: the keys so found) or refused by the folder.
    bool NameJobAgain(const wxString& folder, const wxString& server, const wxString& mailboxId, int jobId,
                      const std::set<wxString>& held, int error, const wxString& refused, KnownJob& job);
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

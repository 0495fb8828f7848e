// Bringing a job from a server mailbox into its mapped folder. Every job is
// first written to a staging folder and then moved into the mapped folder,
// so that a mapped folder never holds a half-written job file.

#include "dirlink/service/jobdownloader.h"

#include "dirlink/common/writeall.h"
#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/folderwatcher.h"
#include "dirlink/service/jobattributes.h"
#include "dirlink/service/jobeventqueue.h"
#include "dirlink/service/jobnames.h"
#include "dirlink/service/localjobfiles.h"
#include "dirlink/service/logthrottle.h"
#include "dirlink/service/wrapperregistry.h"
#include "kvnservices/kvnlogger.h"
#include "platform/leftovers.h"

#include <wx/filefn.h>
#include <wx/filename.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr int kBlockSize = kDownloadBlockSize;

// How a download ended, for the one record that says why it failed. The
// server-access library's own codes are kept apart: they share the range of
// small negative numbers.
enum class Ending
{
    Whole,
    ServerError,   // the library's call failed (its code says why)
    NoData,        // the first answer held no byte
    Oversized,     // an answer claimed more bytes than were asked for
    CutShort,      // the data ended before the listed size
    BeyondReach,   // the next block lies past what a 32-bit offset reaches
    StagingFailed, // the staging file could not be opened, written or closed
    Stopped,       // the engine stops (not a failure to record)
};

// The staging folder; the staging files that engines which no longer run
// left there (killed during a download) go when it is first looked for.
wxString StagingFolder()
{
    const wxString folder = GetDownloadTempFolder() + "Downloadfiles" + wxFILE_SEP_PATH;
    if (!wxDirExists(folder))
        wxFileName::Mkdir(folder, 0777, wxPATH_MKDIR_FULL);
    kvnplatform::RemoveFilesOfEndedMakers(std::string(folder.fn_str()), kvnplatform::PartFileMarkAt);
    return folder;
}

// A staging file's name: it carries this process and its start, so that a
// later start tells it from a running engine's, and a counter of its own, so
// that downloads of one name at once never share a file. The job's name
// stays out of it: a name near the folder's limit would not fit the marks.
wxString StagingFileName()
{
    static std::atomic<unsigned> counter{0};
    return wxString::FromUTF8(kvnplatform::PartFileNameFor("job", counter++));
}

int OpenStagingFile(const wxString& path, struct stat& st)
{
    const std::string native(path.fn_str());
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    // Only a leftover is emptied: truncating a new, empty file would make
    // the file system write it out at close.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_size != 0 && ::ftruncate(fd, 0) != 0))
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The destination list of a whole job.
JobPrefetch::Destination WholeJobDestination(const wxString& format)
{
    return {{"N_DEST", "1"}, {"DEST:1", "CALLER"}, {"DEST_FORMAT:1", std::string(format.mb_str())}};
}

// How many names a job's file tries before its move into the folder counts
// as failed: each try after the first follows a name another file held or
// the folder refused.
constexpr int kMaxPlacements = 8;

// A page that keeps failing this many times in a row ends the job's pass
// over its pages: the job is tried again later, whole.
constexpr int kMaxFailedPagesInARow = 16;

// What went wrong, as the failure's record says it; empty for a whole one.
wxString EndingText(Ending ending, int code, uint64_t received, uint64_t expected)
{
    switch (ending)
    {
    case Ending::Whole:
        break;
    case Ending::ServerError:
        return wxString::Format("SCAN_getDataInMailbox failed with Velkora error code %d after %llu bytes",
                                code, static_cast<unsigned long long>(received));
    case Ending::NoData:
        return "the server's first answer held no data";
    case Ending::Oversized:
        return wxString::Format("the server answered more than the %d bytes asked for, after %llu bytes",
                                kBlockSize, static_cast<unsigned long long>(received));
    case Ending::CutShort:
        return wxString::Format("the data ended after %llu of its %llu bytes; it is fetched again later",
                                static_cast<unsigned long long>(received),
                                static_cast<unsigned long long>(expected));
    case Ending::BeyondReach:
        return wxString::Format(
            "the job has more than the %d bytes a download can reach, so it is not fetched", INT32_MAX);
    case Ending::StagingFailed:
        return wxString::Format("the staging file could not be written, after %llu bytes",
                                static_cast<unsigned long long>(received));
    case Ending::Stopped:
        break;
    }
    return wxString();
}

// Records why a download failed: one Error record, at most once a minute
// for the mailbox.
void ReportFailedDownload(Ending ending, int code, uint64_t received, uint64_t expected, int jobId,
                          const wxString& server, const wxString& mailboxId)
{
    if (ending == Ending::Whole || ending == Ending::Stopped)
        return;
    KVN_LOG_REPEATED(SeverityLevel::Error, "read " + server + " " + mailboxId,
                     "Download of job " << jobId << " of mailbox " << mailboxId << " on server " << server
                                        << " failed: " << EndingText(ending, code, received, expected));
}

} // namespace

thread_local bool JobDownloader::s_onQueueThread = false;

JobDownloader::JobDownloader(EngineState& state, WrapperRegistry& wrappers, JobEventQueue& queue)
    : m_state(state), m_wrappers(wrappers), m_queue(queue)
{
}

int JobDownloader::GetAllJobDetailsFromServer(VelkoraWrapper& wrapper, const wxString& mailboxId,
                                              const wxString& password, JobMap& jobs)
{
    VelkoraJobList* list = nullptr;
    const int rc =
        wrapper.GetJobListInMailbox(mailboxId.utf8_str().data(), password.utf8_str().data(), &list);
    if (rc == 0 && list)
    {
        for (int32_t i = 0; list->entries && i < list->count; ++i)
        {
            KnownJob job;
            ParseJobEntry(list->entries[i], job);
            jobs[list->entries[i].jobId] = job;
        }
        wrapper.FreeScanJobList(list);
        // Listing works again: its next failure is told at once.
        LogThrottle::Errors().Forget("list " + mailboxId);
        return 0;
    }
    if (list)
        wrapper.FreeScanJobList(list);
    KVN_LOG_REPEATED(SeverityLevel::Error, "list " + mailboxId,
                     "Either JobList in the mailbox "
                         << mailboxId << " is empty or failed to get Joblist. Velkora error code - " << rc);
    return rc;
}

bool JobDownloader::GetJobDetailsFromServer(VelkoraWrapper& wrapper, const wxString& mailboxId,
                                            const wxString& password, int jobId, KnownJob& job)
{
    VelkoraJobList* list = nullptr;
    const int rc =
        wrapper.GetJobListInMailbox(mailboxId.utf8_str().data(), password.utf8_str().data(), &list);
    if (rc == 0 && list)
    {
        bool found = false;
        for (int32_t i = 0; list->entries && i < list->count; ++i)
        {
            if (list->entries[i].jobId == jobId)
            {
                ParseJobEntry(list->entries[i], job);
                found = true;
                break;
            }
        }
        wrapper.FreeScanJobList(list);
        return found;
    }
    if (list)
        wrapper.FreeScanJobList(list);
    KVN_LOG_REPEATED(SeverityLevel::Error, "list " + mailboxId,
                     "Failed to get job list from mail box" << mailboxId << ", Velkora error code - " << rc);
    return false;
}

bool JobDownloader::DownloadJobToFolder(int jobId, const KnownJob& job, const wxString& mailboxId,
                                        const wxString& server)
{
    if (s_onQueueThread)
        m_lastEndedEarly = false;
    // A job a download cannot fetch whole is refused before its first byte
    // (the pages of a JPEG job are fetched one by one).
    if (job.beyondReach && (!IsJpegFormat(job.fileFormat) || job.pageCount == 1))
    {
        ReportFailedDownload(Ending::BeyondReach, 0, 0, 0, jobId, server, mailboxId);
        return false;
    }
    const bool saved = IsJpegFormat(job.fileFormat)
                           ? SaveJpegJob(jobId, job, mailboxId, server)
                           : DownloadJobToFolderOthers(jobId, job, mailboxId, server);
    if (!saved)
        KVN_LOG_REPEATED(SeverityLevel::Error, "download " + server,
                         "Failed to download Job to Folder from server " << server);
    return saved;
}

bool JobDownloader::IsStagingWritable(const wxString& staging)
{
    // Tested once, and again after a staging file could not be opened.
    if (m_stagingWritable)
        return true;
    m_stagingWritable = IsFolderWritable(staging);
    return m_stagingWritable;
}

wxString JobDownloader::Staging()
{
    std::lock_guard<std::mutex> lock(m_stagingLock);
    if (m_staging.empty() || !m_stagingWritable)
        m_staging = StagingFolder();
    return m_staging;
}

void JobDownloader::PrefetchNextJob()
{
    if (!s_onQueueThread)
        return;
    // The jobs queued right after the current one, as the queue will
    // resolve them: known jobs (not server events) fetched whole. The run
    // ends at the first other event.
    std::vector<JobPrefetch::Request> upcoming;
    for (const JobEvent& next : m_queue.PeekAfterFront(JobPrefetch::kDepth))
    {
        if (next.kind != kJobNew || next.fromServerEvent || next.serverName.empty() || m_queue.TestDestroy())
            break;
        wxString mailboxId;
        KnownJob job;
        if (!m_state.FindKnownJob(next.serverName, next.jobId, mailboxId, job, false) ||
            IsJpegFormat(job.fileFormat) || job.beyondReach || !CanNameLocalFile(job))
            break;
        wxString password;
        wxString folder;
        if (!m_state.GetMailboxMapping(next.serverName, mailboxId, password, folder))
            break;
        JobPrefetch::Request request;
        request.wrapper = m_wrappers.Get(next.serverName);
        if (!request.wrapper)
            break;
        request.mailbox = mailboxId.utf8_str().data();
        request.password = password.utf8_str().data();
        request.jobId = next.jobId;
        for (const auto& entry : WholeJobDestination(job.fileFormat))
            request.destination.emplace_back(entry.first, entry.second);
        upcoming.push_back(std::move(request));
    }
    m_prefetch.Want(std::move(upcoming));
}

bool JobDownloader::DownloadToFile(VelkoraWrapper& wrapper, int jobId, const wxString& mailboxId,
                                   const wxString& password, const wxString& server,
                                   const std::vector<std::pair<const char*, std::string>>& destination,
                                   const wxString& stagingFile, const wxString& targetFile, bool wholeJob,
                                   uint64_t expectedBytes, const std::string& tag, const Placement& place)
{
    bool result = false;
    VelkoraAttributes* list = nullptr;
    try
    {
        list = wrapper.AllocateNameValueList(static_cast<int32_t>(destination.size()), VELK_HERE);
        for (size_t i = 0; list && i < destination.size(); ++i)
        {
            list->names[i] = wrapper.DuplicateString(destination[i].first, VELK_HERE);
            list->values[i] = wrapper.DuplicateString(destination[i].second.c_str(), VELK_HERE);
        }
        // One block buffer, kept for every download of the queue thread.
        if (m_downloadBuffer.size() != static_cast<size_t>(kBlockSize))
            m_downloadBuffer.resize(kBlockSize);
        const wxScopedCharBuffer id = mailboxId.utf8_str();
        const wxScopedCharBuffer secret = password.utf8_str();

        int offset = 0;
        int length = kBlockSize;
        int rc = 0;
        Ending ending = Ending::Whole;
        uint64_t received = 0;
        // The first block may already be here (swapped into the buffer).
        if (!s_onQueueThread || !m_prefetch.Take(&wrapper, id.data(), secret.data(), jobId, destination,
                                                 m_downloadBuffer, length))
        {
            length = kBlockSize;
            rc = wrapper.GetDataInMailbox(id.data(), secret.data(), jobId, list, offset,
                                          m_downloadBuffer.data(), &length);
        }
        unsigned char* const buffer = m_downloadBuffer.data();
        if (rc != 0)
            ending = Ending::ServerError;
        else if (length > kBlockSize || length < 0)
            ending = Ending::Oversized;
        else if (length == 0)
            ending = Ending::NoData;
        if (wholeJob && ending == Ending::Whole && length < kBlockSize)
            PrefetchNextJob();
        if (ending == Ending::Whole)
        {
            struct stat staged
            {
            };
            const int fd = OpenStagingFile(stagingFile, staged);
            if (fd < 0)
            {
                m_stagingWritable = false; // tested again before the next download
                ending = Ending::StagingFailed;
            }
            if (fd >= 0)
            {
                for (;;)
                {
                    if (!WriteAll(fd, buffer, static_cast<size_t>(length)))
                    {
                        ending = Ending::StagingFailed;
                        break;
                    }
                    received += static_cast<uint64_t>(length);
                    if (length < kBlockSize)
                        break;
                    if (m_queue.TestDestroy())
                    {
                        ending = Ending::Stopped;
                        break;
                    }
                    // The next block is asked for at an offset the
                    // server-access library takes as an int: a job that goes
                    // on past that cannot be fetched whole.
                    if (length > INT32_MAX - offset)
                    {
                        ending = Ending::BeyondReach;
                        break;
                    }
                    offset += length;
                    length = kBlockSize;
                    rc = wrapper.GetDataInMailbox(id.data(), secret.data(), jobId, list, offset, buffer,
                                                  &length);
                    if (rc != 0)
                        ending = Ending::ServerError;
                    else if (length > kBlockSize || length < 0)
                        ending = Ending::Oversized;
                    if (wholeJob && ending == Ending::Whole && length < kBlockSize)
                        PrefetchNextJob();
                    if (ending != Ending::Whole || length == 0)
                        break;
                }
                // A server that ends the data early (an empty answer or a
                // short block before the listed size) delivered part of the
                // job: that is a failed download, never a saved file.
                if (ending == Ending::Whole && received < expectedBytes)
                    ending = Ending::CutShort;
                // The access the file is to have in the folder, given while
                // it is open rather than looked up and changed after the move.
                const bool granted =
                    ending == Ending::Whole && GrantFileAccess(fd, staged, wxFileName(targetFile).GetPath());
                // The file says whose it is before it has a name in the folder.
                if (ending == Ending::Whole && !tag.empty())
                    TagJobFile(fd, tag);
                if (::close(fd) != 0 && ending == Ending::Whole)
                    ending = Ending::StagingFailed;
                const std::string staging(stagingFile.fn_str());
                if (ending != Ending::Whole)
                {
                    ::unlink(staging.c_str());
                }
                else
                {
                    // The move is the target folder's write test: it fails,
                    // leaving nothing there, when the folder cannot take the
                    // file (and the queue then checks the folder).
                    bool copied = false;
                    wxString placed = targetFile;
                    result = place ? place(stagingFile, placed, copied)
                                   : MoveFileReplacing(stagingFile, targetFile, &copied);
                    // A copy made across file systems is a file of its own.
                    if (result && (copied || !granted))
                        GrantFileAccess(placed);
                    else
                        ::unlink(staging.c_str());
                }
            }
        }
        if (s_onQueueThread && ending == Ending::CutShort)
            m_lastEndedEarly = true;
        if (ending == Ending::Stopped)
            KVN_LOG_DEBUG << "Download of job " << jobId << " of mailbox " << mailboxId << " on server "
                          << server << " ended: the engine stops";
        else
            ReportFailedDownload(ending, rc, received, expectedBytes, jobId, server, mailboxId);
        // Every later try is refused before its first byte.
        if (ending == Ending::BeyondReach && wholeJob)
            MarkBeyondReach(server, mailboxId, jobId);
    }
    catch (const std::exception&)
    {
        result = false;
    }
    if (list)
        wrapper.FreeNameValueList(list, true);
    return result;
}

void JobDownloader::MarkBeyondReach(const wxString& server, const wxString& mailboxId, int jobId)
{
    m_state.ChangeKnownJobs(
        [&](KnownJobs& known)
        {
            auto mailboxes = known.find(server);
            if (mailboxes == known.end())
                return;
            auto jobs = mailboxes->second.find(mailboxId);
            if (jobs == mailboxes->second.end())
                return;
            auto job = jobs->second.find(jobId);
            if (job != jobs->second.end())
                job->second.beyondReach = true;
        });
}

bool JobDownloader::DownloadJobToFolderOthers(int jobId, const KnownJob& job, const wxString& mailboxId,
                                              const wxString& server)
{
    if (!CanNameLocalFile(job))
        return false;
    wxString password;
    wxString folder;
    if (!m_state.GetMailboxMapping(server, mailboxId, password, folder))
        return false;

    const wxString staging = Staging();
    if (!IsStagingWritable(staging))
    {
        KVN_LOG_DEBUG << "Write permission denied for directory " << staging;
        return false;
    }
    WrapperPtr wrapper = m_wrappers.Get(server);
    if (!wrapper)
        return false;

    const JobPrefetch::Destination destination = WholeJobDestination(job.fileFormat);
    const wxString fileName = JobFileName(job.fileName, job.fileFormat);
    const std::string tag = JobFileTag(server, mailboxId, jobId);
    return DownloadToFile(
        *wrapper, jobId, mailboxId, password, server, destination, staging + StagingFileName(),
        folder + wxFILE_SEP_PATH + fileName, true, ExpectedJobBytes(job), tag,
        [&](const wxString& staged, wxString& placed, bool& copied)
        { return PlaceJobFile(staged, folder, server, mailboxId, jobId, job, tag, placed, copied); });
}

bool JobDownloader::PlaceJobFile(const wxString& staged, const wxString& folder, const wxString& server,
                                 const wxString& mailboxId, int jobId, KnownJob job, const std::string& tag,
                                 wxString& placed, bool& copied)
{
    // Names other files hold, found by the moves that failed.
    std::set<wxString> held;
    for (int attempt = 0; attempt < kMaxPlacements; ++attempt)
    {
        const FolderNaming naming = NamingOfFolder(folder);
        const wxString fileName = JobFileName(job.fileName, job.fileFormat);
        placed = folder + wxFILE_SEP_PATH + fileName;
        bool moved = MoveFileNoReplace(staged, placed, &copied);
        const int error = errno;
        // The job's own file, fetched again, is replaced.
        const bool own = !moved && error == EEXIST && HoldsJob(placed, tag, m_state.Placed());
        if (own)
            moved = MoveFileReplacing(staged, placed, &copied);
        if (own && !moved)
            return false;
        if (moved)
        {
            // A copy is a file of its own. Where no tag can be kept the
            // record alone says whose the file is.
            if (copied)
                TagJobFile(placed, tag);
            m_state.Placed().Note(placed, tag);
            m_state.MarkJobInFolder(server, mailboxId, jobId, job.fileName);
            return true;
        }
        if (error == EEXIST)
            held.insert(FolderNameKey(fileName, naming));
        else if (error == EINVAL || error == EILSEQ || error == ENAMETOOLONG)
            NoteFolderRefusesNames(folder);
        else
            return false;
        if (!NameJobAgain(folder, server, mailboxId, jobId, held, error, fileName, job))
            return false;
    }
    return false;
}

bool JobDownloader::NameJobAgain(const wxString& folder, const wxString& server, const wxString& mailboxId,
                                 int jobId, const std::set<wxString>& held, int error,
                                 const wxString& refused, KnownJob& job)
{
    ChosenName chosen;
    const FolderNaming naming = KnownNamingOfFolder(folder);
    const bool renamed = m_state.RenameJob(
        server, mailboxId, folder, jobId,
        [&](const KnownJob& known, const std::set<wxString>& used)
        {
            chosen = ChooseLocalName(known.listedName, known.fileFormat, IsPagedJob(known), jobId, naming,
                                     [&](const wxString& key) { return used.count(key) || held.count(key); });
            return chosen.name;
        },
        job);
    if (!renamed)
        return false;
    if (error == EEXIST)
        KVN_LOG_INFO << "Job " << jobId << " of mailbox " << mailboxId << " on server " << server
                     << " is kept as \""
                     << (IsPagedJob(job) ? job.fileName : JobFileName(job.fileName, job.fileFormat))
                     << "\": another entry of the folder is \"" << refused << "\"";
    else
        ReportChosenName(chosen, IsPagedJob(job) ? wxString() : job.fileFormat, jobId, mailboxId, server);
    return true;
}

bool JobDownloader::ClaimPageFolder(const wxString& folder, const wxString& server, const wxString& mailboxId,
                                    int jobId, KnownJob& job)
{
    const std::string tag = JobFileTag(server, mailboxId, jobId);
    std::set<wxString> held;
    for (int attempt = 0; attempt < kMaxPlacements; ++attempt)
    {
        const FolderNaming naming = NamingOfFolder(folder);
        const wxString path = folder + wxFILE_SEP_PATH + job.fileName;
        if (::mkdir(std::string(path.fn_str()).c_str(), 0777) == 0)
        {
            TagJobFile(path, tag);
            m_state.Placed().Note(path, tag);
            return true;
        }
        const int error = errno;
        // A folder of this job's (or from before tags) is used again.
        if (error == EEXIST && IsRealDirectory(path) && !IsAnotherJobsEntry(path, tag, m_state.Placed()))
            return true;
        if (error == EEXIST)
            held.insert(FolderNameKey(job.fileName, naming));
        else if (error == EINVAL || error == EILSEQ || error == ENAMETOOLONG)
            NoteFolderRefusesNames(folder);
        else
            return false;
        if (!NameJobAgain(folder, server, mailboxId, jobId, held, error, job.fileName, job))
            return false;
    }
    return false;
}

bool JobDownloader::SaveJpegJob(int jobId, const KnownJob& job, const wxString& mailboxId,
                                const wxString& server)
{
    // The one page is the whole job: it has the job's size.
    if (job.pageCount == 1)
        return SaveOneSingleJpegPageToDisk(jobId, job.fileName, job.fileFormat, mailboxId, server, 1,
                                           wxString(), ExpectedJobBytes(job));
    if (job.pageCount < 1 || !IsSafeJobName(job.fileName))
        return false;
    wxString password;
    wxString folder;
    if (!m_state.GetMailboxMapping(server, mailboxId, password, folder))
        return false;
    // The page folder is the job's own: made for it, or holding its pages.
    KnownJob current = job;
    if (!ClaimPageFolder(folder, server, mailboxId, jobId, current))
        return false;
    // Every page is tried; the job counts as saved only when all pages are.
    // The pass ends early when the engine stops or the pages keep failing.
    bool all = true;
    int failedInARow = 0;
    const int pages = std::min(job.pageCount, kMaxJobPages);
    for (int page = 1; page <= pages; ++page)
    {
        if ((s_onQueueThread && m_queue.TestDestroy()) || failedInARow >= kMaxFailedPagesInARow)
            return false;
        const wxString name = current.fileName + wxString::Format("_%d", page);
        if (SaveOneSingleJpegPageToDisk(jobId, name, job.fileFormat, mailboxId, server, page,
                                        current.fileName))
        {
            failedInARow = 0;
        }
        else
        {
            all = false;
            ++failedInARow;
        }
    }
    if (all)
        m_state.MarkJobInFolder(server, mailboxId, jobId, current.fileName);
    return all;
}

bool JobDownloader::SaveOneSingleJpegPageToDisk(int jobId, const wxString& name, const wxString& format,
                                                const wxString& mailboxId, const wxString& server, int page,
                                                const wxString& subFolder, uint64_t expectedBytes)
{
    if (!IsSafeJobName(name) || !IsSafeJobFormat(format))
        return false;
    if (!subFolder.empty() && !IsSafeJobName(subFolder))
        return false;
    wxString password;
    wxString folder;
    if (!m_state.GetMailboxMapping(server, mailboxId, password, folder))
        return false;

    wxString target = folder;
    if (!subFolder.empty())
    {
        target = folder + wxFILE_SEP_PATH + subFolder;
        if (!IsRealDirectory(target))
        {
            struct stat st
            {
            };
            // A file or a link of that name is not ours to use as the page folder.
            if (::lstat(std::string(target.fn_str()).c_str(), &st) == 0)
                return false;
            if (!wxFileName::Mkdir(target, 0777, wxPATH_MKDIR_FULL))
                return false;
        }
        FolderWatcher::Instance().AddJobFolder(target);
    }

    const wxString staging = Staging();
    if (!IsStagingWritable(staging))
        return false;
    WrapperPtr wrapper = m_wrappers.Get(server);
    if (!wrapper)
        return false;

    const std::string formatText(format.mb_str());
    const std::vector<std::pair<const char*, std::string>> destination = {
        {"DEST:1", "CALLER"},
        {"DEST_FORMAT:1", formatText},
        {"DEST_PAGE:1", std::to_string(page)},
        {"N_DEST", "1"}};
    const wxString fileName = JobFileName(name, format);
    if (!subFolder.empty())
        return DownloadToFile(*wrapper, jobId, mailboxId, password, server, destination,
                              staging + StagingFileName(), target + wxFILE_SEP_PATH + fileName, false,
                              expectedBytes);
    // A job of one page is one file of the folder, placed as any job's.
    KnownJob job;
    job.fileName = name;
    job.fileFormat = format;
    job.pageCount = 1;
    const std::string tag = JobFileTag(server, mailboxId, jobId);
    return DownloadToFile(
        *wrapper, jobId, mailboxId, password, server, destination, staging + StagingFileName(),
        target + wxFILE_SEP_PATH + fileName, false, expectedBytes, tag,
        [&](const wxString& staged, wxString& placed, bool& copied)
        { return PlaceJobFile(staged, folder, server, mailboxId, jobId, job, tag, placed, copied); });
}

#include "kvndatasource/torvoservermailbox.h"

#include "kvndatasource/jobdatareader.h"
#include "kvndatasource/serverapiutil.h"
#include "kvndatasource/torvoserver.h"
#include "kvnservices/dataformatter.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/textconv.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <wx/datetime.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/utils.h>

#include <unistd.h>

namespace
{

// Bounds on what a listing may claim: far above any real job, low enough
// that a loop over them ends quickly.
constexpr long kMaxPageCount = 100000;

const char* const kServerError = "Error... Unexpected error from the Torvo server.";
const char* const kFolderError =
    "Please check this folder can be accessed and that you have read/write access.";

bool ReadInt32(const wxString& text, long& value)
{
    long number = 0;
    if (text.empty() || !text.ToLong(&number, 10) || number < INT32_MIN || number > INT32_MAX)
        return false;
    value = number;
    return true;
}

// A copy has exactly the text's length, where an assignment to an empty
// string may leave it up to twice the room it needs.
void SetExactly(wxString& target, const wxString& text)
{
    wxString(text).swap(target);
}

std::uint64_t SizeValue(std::int64_t size)
{
    // A negative size wraps: -1 becomes the all-ones "unknown" value.
    return static_cast<std::uint64_t>(size);
}

// Opens a new file beside path, under a name no other download uses, for
// the bytes until they are complete. Empty name when none could be made.
wxString OpenPartFile(const wxString& path, wxFFile& file)
{
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const wxString candidate = wxString::Format(
            wxS("%s.%lu-%u.part"), path, static_cast<unsigned long>(wxGetProcessId()), counter.fetch_add(1));
        // "x": never reuse or truncate a file that is already there.
        if (file.Open(candidate, wxS("wbx")))
            return candidate;
        if (wxFileExists(candidate))
            continue;
        break;
    }
    return wxString();
}

// A saved job's file name must have something before its extension: ".PDF"
// (from a job without a name) would be a hidden file that says nothing of the
// job, and its pages would be "1.PDF", "2.PDF".
bool NamesSomethingBeforeItsExtension(const wxString& name)
{
    const wxString stem = name.Contains(wxS(".")) ? name.BeforeLast('.') : name;
    return !wxString(stem).Strip(wxString::both).empty();
}

bool IsFormatSavedWhole(KVNTypes::FileFormat format)
{
    return format == KVNTypes::PDF || format == KVNTypes::TIFF || format == KVNTypes::XPS;
}

// Formats the server serves page by page only (no page 0).
bool IsServedPageByPage(KVNTypes::FileFormat format)
{
    return format == KVNTypes::JPEG || format == KVNTypes::RAW;
}

} // namespace

MailBox::MailBox() = default;
MailBox::~MailBox() = default;

TorvoServerMailBox::TorvoServerMailBox(TorvoServer* server, const wxString& mailboxId,
                                       const wxString& password)
    : TorvoServerMailBox(server ? server->GetLink() : nullptr, mailboxId, password)
{
}

TorvoServerMailBox::TorvoServerMailBox(std::shared_ptr<ServerLink> link, const wxString& mailboxId,
                                       const wxString& password)
    : m_link(std::move(link)), m_serverIp(m_link ? m_link->GetIP() : wxString()), m_mailboxId(mailboxId),
      m_mailboxName(mailboxId), m_password(password), m_pJobs(std::make_shared<JobList>())
{
    FetchJobsFromServer();
}

TorvoServerMailBox::~TorvoServerMailBox() = default;

VelkoraConnection TorvoServerMailBox::GetConnection() const
{
    return m_link ? m_link->GetConnection() : nullptr;
}

bool TorvoServerMailBox::IsPlainFileName(const wxString& name)
{
    return KVNServicesUtil::IsPlainFileName(name);
}

// ---- Job list -------------------------------------------------------------

bool TorvoServerMailBox::Refresh()
{
    return FetchJobsFromServer();
}

bool TorvoServerMailBox::FetchJobsFromServer()
{
    {
        std::lock_guard<std::mutex> lock(m_refreshMutex);
        if (m_bRefreshRunning)
            return false;
        m_bRefreshRunning = true;
    }
    KVN_LOG_DEBUG << m_serverIp << " Refreshing Mailbox started, MailBoxName::" << m_mailboxId;

    auto fresh = std::make_shared<JobList>();
    bool fetched = FetchJobsFromServer(fresh);
    std::size_t count = 0;
    if (fetched)
    {
        std::lock_guard<std::mutex> lock(m_jobsMutex);
        m_pJobs = fresh;
        count = fresh->size();
    }
    if (fetched)
        JobListRefreshedSignal();
    {
        std::lock_guard<std::mutex> lock(m_refreshMutex);
        m_bRefreshRunning = false;
    }
    if (fetched)
    {
        KVN_LOG_DEBUG << m_serverIp << " Refreshing Mailbox Completed, MailBoxName::" << m_mailboxId
                      << " Number of Jobs::" << static_cast<unsigned long>(count);
    }
    return fetched;
}

bool TorvoServerMailBox::TakeJobListing(int rc, VelkoraJobList* listing, JobList& list)
{
    if (rc != 0 || !listing)
    {
        if (listing)
            SCAN_freeScanJobList(listing, 0);
        KVN_LOG_DEBUG << m_serverIp << " Refreshing Mailbox Failed, MailBoxName::" << m_mailboxId
                      << ", Error Code::" << rc;
        return false;
    }
    list.clear();
    BuildJobList(*listing, list);
    SCAN_freeScanJobList(listing, 0);
    return true;
}

bool TorvoServerMailBox::FetchJobsFromServer(std::shared_ptr<JobList> list)
{
    VelkoraJobList* listing = nullptr;
    int rc = SCAN_getJobListInMailbox(GetConnection(), m_mailboxId.utf8_str().data(),
                                      m_password.utf8_str().data(), &listing, 0);
    return TakeJobListing(rc, listing, *list);
}

void TorvoServerMailBox::BuildJobList(const VelkoraJobList& listing, JobList& list)
{
    // A negative count, or entries missing, reads as an empty listing.
    if (listing.count <= 0 || !listing.entries)
        return;
    list.reserve(static_cast<std::size_t>(listing.count));
    const long adjustment = m_link ? m_link->GetTimeAdjustment() : 0;
    AttributeStore::iterator place;
    {
        std::lock_guard<std::mutex> lock(m_jobsMutex);
        place = m_jobAttributes.begin();
    }
    for (std::int32_t i = 0; i < listing.count; ++i)
    {
        // Built in its place: a job record copied would copy its texts.
        list.emplace_back();
        BuildScannedJob(listing.entries[i], adjustment, list.back(), place);
    }
}

void TorvoServerMailBox::BuildScannedJob(const VelkoraJobEntry& entry, long adjustment,
                                         KVNTypes::KVNScannedJob& job, AttributeStore::iterator& place)
{
    // Each text is decoded once into a buffer and made in its place in the
    // map, at its length: the map is stored as it is built.
    AttributeMap attributes;
    const VelkoraAttributes& list = entry.attributes;
    if (list.count > 0 && list.names && list.values)
    {
        kvnplatform::WideText name, value;
        for (std::int32_t i = 0; i < list.count; ++i)
        {
            if (!list.names[i])
                continue;
            name.Clear();
            name.AppendUtf8(list.names[i], std::strlen(list.names[i]));
            value.Clear();
            if (list.values[i])
                value.AppendUtf8(list.values[i], std::strlen(list.values[i]));
            auto placed = attributes.emplace(name.c_str(), value.c_str());
            // A later duplicate replaces an earlier one.
            if (!placed.second)
                wxString(value.c_str()).swap(placed.first->second);
        }
    }
    // The keys the record reads, made once.
    static const wxString kFileName = wxS("FILENAME");
    static const wxString kFileSize = wxS("FILESIZE");
    static const wxString kPages = wxS("N_PAGES");
    static const wxString kFinishTime = wxS("FINISH_TIME");
    static const wxString kNone;
    auto text = [&attributes](const wxString& key) -> const wxString&
    {
        auto it = attributes.find(key);
        return it == attributes.end() ? kNone : it->second;
    };

    job.id = entry.jobId;
    SetExactly(job.fileName, text(kFileName));

    const std::int32_t size = DataFormatter::ReadListedJobSize(text(kFileSize), entry.size);
    job.size.value = SizeValue(size);
    DataFormatter::FormatSizeInMB(static_cast<double>(size)).swap(job.size.text);

    long pages = 0;
    if (!ReadInt32(text(kPages), pages) || pages == 0 || pages > kMaxPageCount)
    {
        int count = 1;
        pages = SCAN_getNumPagesInJob(GetConnection(), entry.jobId, &count, 0) == 0 ? count : 0;
        if (pages > kMaxPageCount)
            pages = 0;
    }
    job.pageCount = pages <= 0 ? 1 : static_cast<std::int32_t>(pages);

    const wxString& finish = text(kFinishTime);
    long seconds = 0;
    if (ReadInt32(finish, seconds))
    {
        job.finishTime.value = seconds;
        DataFormatter::FormatDVWDate(seconds, adjustment, DataFormatter::DateFormatTodayYesterday)
            .swap(job.finishTime.text);
    }
    else
    {
        wxDateTime parsed;
        wxString::const_iterator end;
        if (!finish.empty() && parsed.ParseFormat(finish, wxS("%c"), wxDateTime::Today(), &end))
        {
            job.finishTime.value = parsed.GetTicks();
            DataFormatter::FormatDVWDate(job.finishTime.value, adjustment,
                                         DataFormatter::DateFormatTodayYesterday)
                .swap(job.finishTime.text);
        }
        else
        {
            job.finishTime.value = 0;
            SetExactly(job.finishTime.text, finish);
        }
    }
    // The store takes the attributes themselves, not a copy. Where the
    // server lists its jobs in the order of their ids, the next job's entry
    // lies right after this one's and is found there without a search; any
    // other order costs a search, as before. Entries are never removed, so
    // the place stays valid from one job to the next.
    {
        std::lock_guard<std::mutex> lock(m_jobsMutex);
        place = m_jobAttributes.insert_or_assign(place, entry.jobId, std::move(attributes));
        ++place;
    }
}

std::shared_ptr<std::vector<KVNTypes::KVNScannedJob>> TorvoServerMailBox::GetScannedJobs()
{
    std::lock_guard<std::mutex> lock(m_jobsMutex);
    return m_pJobs;
}

bool TorvoServerMailBox::FindJob(int jobId, KVNTypes::KVNScannedJob& job)
{
    std::shared_ptr<JobList> jobs = GetScannedJobs();
    auto it = std::find_if(jobs->begin(), jobs->end(),
                           [jobId](const KVNTypes::KVNScannedJob& j) { return j.id == jobId; });
    if (it == jobs->end())
        return false;
    job = *it;
    return true;
}

std::shared_ptr<KVNTypes::KVNScannedJob> TorvoServerMailBox::GetScannedJobForID(int jobId)
{
    auto job = std::make_shared<KVNTypes::KVNScannedJob>();
    if (!FindJob(jobId, *job))
    {
        KVN_LOG_DEBUG << m_serverIp << " Mailbox::" << m_mailboxId << ", no job exist with id " << jobId;
        *job = KVNTypes::KVNScannedJob();
    }
    return job;
}

TorvoServerMailBox::AttributeMap TorvoServerMailBox::GetJobAttributes(int jobId)
{
    std::lock_guard<std::mutex> lock(m_jobsMutex);
    auto it = m_jobAttributes.find(jobId);
    return it == m_jobAttributes.end() ? AttributeMap() : it->second;
}

std::vector<KVNTypes::FileFormat> TorvoServerMailBox::GetJobFileFormats(int jobId)
{
    std::vector<KVNTypes::FileFormat> formats;
    const AttributeMap attributes = GetJobAttributes(jobId);
    auto count = attributes.find(wxS("N_FILE_FORMAT"));
    long n = 0;
    if (count == attributes.end() || !count->second.ToLong(&n, 10) || n <= 0)
        return formats;
    // Keys past the number of attributes listed cannot exist.
    n = std::min<long>(n, static_cast<long>(attributes.size()));

    static const std::pair<const char*, KVNTypes::FileFormat> kNames[] = {
        {"PDF", KVNTypes::PDF},
        {"TIFF", KVNTypes::TIFF},
        {"JPEG", KVNTypes::JPEG},
        {"XPS", KVNTypes::XPS},
        {"RAW", KVNTypes::RAW},
        {"COMPACT_PDF", KVNTypes::COMPACT_PDF},
        {"COMPACT_XPS", KVNTypes::COMPACT_XPS},
    };
    auto add = [&](const wxString& key)
    {
        auto it = attributes.find(key);
        if (it == attributes.end())
            return;
        for (const auto& name : kNames)
        {
            if (it->second.IsSameAs(wxString::FromAscii(name.first), false))
            {
                formats.push_back(name.second);
                return;
            }
        }
    };
    add(wxS("FILE_FORMAT"));
    for (long i = 1; i <= n; ++i)
        add(wxString::Format(wxS("FILE_FORMAT:%ld"), i));
    return formats;
}

bool TorvoServerMailBox::IsListedSizeFormat(int jobId, KVNTypes::FileFormat format)
{
    // The listing names the job's first format under two keys.
    const AttributeMap attributes = GetJobAttributes(jobId);
    const auto listed = [&attributes](const wxString& key) -> const wxString*
    {
        auto it = attributes.find(key);
        return it == attributes.end() ? nullptr : &it->second;
    };
    return DataFormatter::IsListedSizeFormat(KVNTypes::FileFormatName(format), listed(wxS("FILE_FORMAT")),
                                             listed(wxS("FILE_FORMAT:1")));
}

std::uint64_t MailBox::WholeDownloadSize(const KVNTypes::ScanRetriveAttribute& attr)
{
    const std::shared_ptr<KVNTypes::KVNScannedJob> job = GetScannedJobForID(attr.jobId);
    // A size that is not from 1 to INT32_MAX (-1 for unknown, or any other
    // negative number, wrapped) holds nothing to be checked against.
    if (!job || job->id != attr.jobId || DataFormatter::ListedSizeToReach(job->size.value) == 0)
        return 0;
    if (!IsListedSizeFormat(attr.jobId, attr.fileFormat))
        return 0;
    const bool wholeJob = attr.pageIndex == 0 ||
                          (attr.pageIndex == 1 && job->pageCount == 1 && IsServedPageByPage(attr.fileFormat));
    return wholeJob ? job->size.value : 0;
}

// ---- Server questions -----------------------------------------------------

bool TorvoServerMailBox::IsJobInMailbox(int jobId)
{
    bool found = false;
    int rc = SCAN_isJobInMailbox(GetConnection(), m_mailboxId.utf8_str().data(), m_password.utf8_str().data(),
                                 jobId, &found, 0);
    return rc == 0 && found;
}

bool TorvoServerMailBox::DeleteJob(int jobId)
{
    int rc = SCAN_deleteJobInMailbox(GetConnection(), m_mailboxId.utf8_str().data(),
                                     m_password.utf8_str().data(), jobId, 0);
    if (rc == 0)
        return true;
    KVN_LOG_DEBUG << m_serverIp << " Job Deletion failed in mailbox, MailBoxName::" << m_mailboxId
                  << ", Error Code::" << rc;
    return false;
}

std::shared_ptr<ScanJobDataRetriever> TorvoServerMailBox::CreateScanJobDataRetriever(
    const KVNTypes::ScanRetriveAttribute& attr)
{
    KVNTypes::KVNScannedJob job;
    if (!FindJob(attr.jobId, job))
        job = KVNTypes::KVNScannedJob();
    return std::make_shared<TorvoScanJobDataRetriever>(attr, job, m_mailboxId, m_password, m_link);
}

// ---- Saving ---------------------------------------------------------------

bool TorvoServerMailBox::CancelJobSave()
{
    // Every save accepted so far stops, queued ones before they start.
    std::lock_guard<std::mutex> lock(m_saveMutex);
    for (const CancelToken& token : m_activeSaves)
        token->store(true);
    return m_bCancel.exchange(true);
}

TorvoServerMailBox::CancelToken TorvoServerMailBox::BeginSave()
{
    auto token = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> lock(m_saveMutex);
    m_activeSaves.push_back(token);
    return token;
}

void TorvoServerMailBox::EndSave(const CancelToken& token)
{
    std::lock_guard<std::mutex> lock(m_saveMutex);
    m_activeSaves.erase(std::remove(m_activeSaves.begin(), m_activeSaves.end(), token), m_activeSaves.end());
}

void TorvoServerMailBox::RaiseSaveEvent(JobSaveEventType type, int jobId, int percent,
                                        const wxString& message)
{
    JobSaveEvent event;
    event.type = type;
    event.jobId = jobId;
    event.serverIp = m_serverIp;
    event.percent = percent;
    event.message = message;
    JobSaveSignal(event);
}

bool TorvoServerMailBox::SaveScanedJobToPathFromMailBox(const wxString& path,
                                                        const KVNTypes::ScanRetriveAttribute& attr,
                                                        bool async, JobSavePolicy policy)
{
    const wxFileName target(path);
    const wxString folder = target.GetPath(wxPATH_GET_VOLUME);
    if (folder.empty() || !wxFileName::DirExists(folder) || !wxFileName::IsDirReadable(folder) ||
        !wxFileName::IsDirWritable(folder) || !IsPlainFileName(target.GetFullName()) ||
        !NamesSomethingBeforeItsExtension(target.GetFullName()))
    {
        KVN_LOG_DEBUG << m_serverIp
                      << " Invalid file path while saving job in mailbox, mailbox::" << m_mailboxId
                      << " Path::" << path;
        return false;
    }
    if (attr.pageIndex < 0)
        return false;

    const std::vector<KVNTypes::FileFormat> formats = GetJobFileFormats(attr.jobId);
    if (std::find(formats.begin(), formats.end(), attr.fileFormat) == formats.end())
    {
        KVN_LOG_DEBUG << m_serverIp << " File format not supported, FileFormat::"
                      << KVNTypes::FileFormatName(attr.fileFormat) << ", JobID::" << attr.jobId;
        return false;
    }
    KVNTypes::KVNScannedJob job;
    if (!FindJob(attr.jobId, job))
    {
        KVN_LOG_DEBUG << m_serverIp
                      << " Can't Save job, job don't exist in mailbox, MailBoxName::" << m_mailboxId
                      << ", JobID::" << attr.jobId;
        return false;
    }

    const CancelToken token = BeginSave();
    if (!async)
    {
        const bool saved = SaveJobByPolicy(path, attr, policy, token);
        EndSave(token);
        return saved;
    }

    // The task keeps the mailbox alive until it has run.
    std::shared_ptr<TorvoServerMailBox> self = weak_from_this().lock();
    if (!self)
    {
        // Not held by a shared pointer: nothing could keep it alive for the
        // pool, so the save runs here.
        SaveJobByPolicy(path, attr, policy, token);
        EndSave(token);
        return true;
    }
    const wxString pathCopy = path;
    const KVNTypes::ScanRetriveAttribute attrCopy = attr;
    // Once the server is gone there is no pool to queue on: refused.
    const bool queued = m_link && m_link->Schedule(
                                      [self, pathCopy, attrCopy, policy, token]()
                                      {
                                          self->SaveJobByPolicy(pathCopy, attrCopy, policy, token);
                                          self->EndSave(token);
                                      });
    if (!queued)
        EndSave(token);
    return queued;
}

bool TorvoServerMailBox::SaveJobByPolicy(const wxString& path, const KVNTypes::ScanRetriveAttribute& attr,
                                         JobSavePolicy policy, const CancelToken& token)
{
    m_bCancel = false;
    // Cancelled while it waited in the queue: nothing is written.
    if (token->load())
    {
        KVN_LOG_DEBUG << m_serverIp << " Job save cancelled before it started, mailbox::" << m_mailboxId
                      << ", JobID::" << attr.jobId;
        RaiseSaveEvent(SaveFailed, attr.jobId, 0, wxGetTranslation(kServerError));
        return false;
    }

    // The job may have left the list since the request was checked: without
    // it there is nothing to count pages of, and nothing must look saved.
    KVNTypes::KVNScannedJob job;
    if (!FindJob(attr.jobId, job))
    {
        KVN_LOG_DEBUG << m_serverIp
                      << " Can't Save job, job don't exist in mailbox, MailBoxName::" << m_mailboxId
                      << ", JobID::" << attr.jobId;
        RaiseSaveEvent(SaveFailed, attr.jobId, 0, wxGetTranslation(kServerError));
        return false;
    }

    if (IsFormatSavedWhole(attr.fileFormat) && policy == SaveWholeJob)
        return SaveScanedJobToPathFromMailBox_internal(path, attr, true, token);

    if (attr.pageIndex != 0)
        return SaveScanedJobToPathFromMailBox_internal(path, attr, true, token);
    if (job.pageCount == 1)
    {
        // Page formats are served page by page only: their one page is
        // asked for as page 1.
        KVNTypes::ScanRetriveAttribute onePage = attr;
        if (!IsFormatSavedWhole(attr.fileFormat))
            onePage.pageIndex = 1;
        return SaveScanedJobToPathFromMailBox_internal(path, onePage, true, token);
    }

    wxString folder;
    wxString name;
    wxString extension;
    wxFileName::SplitPath(path, &folder, &name, &extension, wxPATH_NATIVE);

    RaiseSaveEvent(SaveStarted, attr.jobId, 0, wxString());
    bool allSaved = true;
    int percent = 0;
    wxString failure; // of the first page that failed
    for (int page = 1; page <= job.pageCount; ++page)
    {
        const wxString pagePath = folder + wxFileName::GetPathSeparator() + name +
                                  wxString::Format(wxS("%d"), page) + wxS(".") + extension;
        KVNTypes::ScanRetriveAttribute pageAttr = attr;
        pageAttr.pageIndex = page;
        if (!SaveScanedJobToPathFromMailBox_internal(pagePath, pageAttr, false, token, &failure))
            allSaved = false;
        percent = static_cast<int>(100LL * page / job.pageCount);
        RaiseSaveEvent(SaveProgress, attr.jobId, percent, wxString());
        if (token->load())
        {
            allSaved = false;
            break;
        }
    }
    if (allSaved)
    {
        RaiseSaveEvent(SaveProgress, attr.jobId, 100, wxString());
        RaiseSaveEvent(SaveCompleted, attr.jobId, 100, wxString());
        return true;
    }
    RaiseSaveEvent(SaveFailed, attr.jobId, percent,
                   failure.empty() ? wxGetTranslation(kServerError) : failure);
    return false;
}

bool TorvoServerMailBox::SaveScanedJobToPathFromMailBox_internal(const wxString& path,
                                                                 const KVNTypes::ScanRetriveAttribute& attr,
                                                                 bool raiseEvents, const CancelToken& token,
                                                                 wxString* failure)
{
    if (raiseEvents)
        RaiseSaveEvent(SaveStarted, attr.jobId, 0, wxString());

    ScanAttributes* destination = VelkoraUtil::MakeScanAttributes(
        VelkoraUtil::MakeDestinationAttributes(KVNTypes::FileFormatName(attr.fileFormat), attr.pageIndex));
    KVNTypes::KVNScannedJob job;
    const std::uint64_t size = FindJob(attr.jobId, job) ? job.size.value : 0;
    const bool sizeKnown = size != 0 && size != UINT64_MAX;
    const std::uint64_t wholeSize = WholeDownloadSize(attr);

    // The bytes go to a file of their own beside the target, which takes the
    // target's name only once the download is complete.
    wxFFile file;
    const wxString partPath = OpenPartFile(path, file);
    if (partPath.empty())
    {
        VelkoraUtil::FreeScanAttributes(destination);
        KVN_LOG_DEBUG << m_serverIp << " Unable to open file to save job, FilePath::" << path;
        if (raiseEvents)
            RaiseSaveEvent(SaveFailed, attr.jobId, 0, wxGetTranslation(kFolderError));
        return false;
    }
    if (raiseEvents)
        RaiseSaveEvent(SaveProgress, attr.jobId, 0, wxString());

    // Plain writes: the client library already asks for the next block
    // before this one is taken, so the network keeps moving while we write.
    std::vector<unsigned char> buffer(BlockSize);
    const std::string mailboxId(m_mailboxId.utf8_str());
    const std::string password(m_password.utf8_str());
    std::int32_t offset = 0;
    int result = 0;
    int writeError = 0; // why the file could not be written
    bool failed = false;
    int percent = 0;
    for (;;)
    {
        int length = BlockSize;
        result = SCAN_getDataInMailbox(GetConnection(), mailboxId.c_str(), password.c_str(), attr.jobId,
                                       destination, offset, buffer.data(), &length, 0);
        if (result != 0)
        {
            failed = true;
            break;
        }
        if (token->load())
        {
            failed = true;
            break;
        }
        // The server may not claim more than the buffer holds, nor less than
        // nothing, nor run the offset past what it can count.
        if (length < 0 || length > BlockSize || length > INT32_MAX - offset)
        {
            result = VELKORA_E_PROTOCOL;
            failed = true;
            break;
        }
        if (length > 0)
        {
            if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(length), file.fp()) !=
                static_cast<std::size_t>(length))
            {
                writeError = errno ? errno : EIO;
                result = 0;
                failed = true;
                break;
            }
            offset += length;
        }
        if (sizeKnown)
        {
            percent = static_cast<int>(
                std::min<std::uint64_t>(100, static_cast<std::uint64_t>(offset) * 100 / size));
            if (raiseEvents)
                RaiseSaveEvent(SaveProgress, attr.jobId, percent, wxString());
        }
        if (length == 0)
            break;
    }
    VelkoraUtil::FreeScanAttributes(destination);
    // No byte at all is no job, whatever the listing says of its size.
    if (!failed && offset == 0)
    {
        KVN_LOG_DEBUG << m_serverIp << " Job " << attr.jobId
                      << " delivered no data, mailbox::" << m_mailboxId;
        failed = true;
    }
    // An end the server answered before the listed size is a cut job, not a
    // whole one: nothing takes the target's name.
    else if (!failed && static_cast<std::uint64_t>(offset) < wholeSize)
    {
        KVN_LOG_DEBUG << m_serverIp << " Job " << attr.jobId << " ended after " << offset << " of its "
                      << static_cast<unsigned long long>(wholeSize) << " bytes, mailbox::" << m_mailboxId;
        failed = true;
    }
    // On the disk before it takes the name: after a crash the name holds the
    // whole job or what it held before, never an empty or cut file.
    const bool onDisk = std::fflush(file.fp()) == 0 && ::fsync(fileno(file.fp())) == 0;
    if (!onDisk && !writeError)
        writeError = errno;
    if (!file.Close() && !writeError)
        writeError = errno ? errno : EIO;
    if (writeError)
        failed = true;
    if (!failed && wxRename(partPath, path) != 0)
    {
        writeError = errno;
        failed = true;
    }
    if (failed)
        wxRemoveFile(partPath);

    if (!failed)
    {
        if (raiseEvents)
            RaiseSaveEvent(SaveCompleted, attr.jobId, percent, wxString());
        return true;
    }
    KVN_LOG_DEBUG << m_serverIp << " Error occured while saving job from mailbox, Attributes::[FileFormat:"
                  << static_cast<int>(attr.fileFormat) << ", pageIndex:" << attr.pageIndex
                  << ", jobid:" << attr.jobId << "] mailbox:" << m_mailboxId << ", Error code:" << result;
    // A file that could not be written is named with the cause; anything
    // else is the server's.
    const wxString why = writeError ? wxString::Format(wxGetTranslation(wxS("Cannot write %s: %s")), path,
                                                       wxString::FromUTF8(std::strerror(writeError)))
                                    : wxGetTranslation(kServerError);
    if (failure && failure->empty())
        *failure = why;
    if (raiseEvents)
        RaiseSaveEvent(SaveFailed, attr.jobId, percent, why);
    return false;
}

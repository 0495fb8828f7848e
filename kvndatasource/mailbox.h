#pragma once

// A scan mailbox on a connected server that a user has logged in to: its
// identity, its job list, and what can be done with one job (save, delete,
// read block by block).

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/kvntypes.h"

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include <wx/string.h>

class ScanJobDataRetriever;

class KVNDATASOURCE_API MailBox
{
public:
    enum JobSaveEventType : std::int32_t
    {
        SaveStarted = 0,
        SaveProgress = 1,
        SaveCompleted = 2,
        SaveFailed = 3,
    };

    // JPEG, BMP, RAW and the compact formats are always saved page by page.
    enum JobSavePolicy : std::int32_t
    {
        SaveWholeJob = 0,
        SaveEachPage = 1,
    };

    struct JobSaveEvent
    {
        std::int32_t type = SaveStarted; // a JobSaveEventType
        std::int32_t jobId = 0;
        wxString serverIp;
        std::int32_t percent = 0; // 0 to 100
        wxString message;         // the user text of a failure, else empty
    };

    // Progress and end of job saves, on the thread that runs the save.
    boost::signals2::signal<void(JobSaveEvent)> JobSaveSignal;
    // After every successful refresh, on the refreshing thread.
    boost::signals2::signal<void()> JobListRefreshedSignal;

    MailBox();
    virtual ~MailBox();
    MailBox(const MailBox&) = delete;
    MailBox& operator=(const MailBox&) = delete;

    // The server-side id used in every call to the server.
    virtual const wxString& GetMailBoxID() const = 0;
    // The name to show (as typed at login).
    virtual const wxString& GetMailBoxName() const = 0;
    virtual const wxString& GetPassword() const = 0;

    // Checks the request (folder usable, page index, format offered, job
    // listed) and saves, or queues the save on the server's worker pool when
    // async is set. False for a refused request (no event) or, synchronously,
    // a failed save.
    virtual bool SaveScanedJobToPathFromMailBox(const wxString& path,
                                                const KVNTypes::ScanRetriveAttribute& attr, bool async,
                                                JobSavePolicy policy) = 0;
    // Asks running saves to stop; returns whether a cancel was already pending.
    virtual bool CancelJobSave() = 0;
    // Asks the server.
    virtual bool IsJobInMailbox(int jobId) = 0;
    virtual bool DeleteJob(int jobId) = 0;
    // The formats the server listed for the job at the last refresh.
    virtual std::vector<KVNTypes::FileFormat> GetJobFileFormats(int jobId) = 0;
    // Whether the size listed for the job is that of the job in format: its
    // first format, as both keys that name it agree (DataFormatter::IsListedSizeFormat).
    virtual bool IsListedSizeFormat(int jobId, KVNTypes::FileFormat format) = 0;
    // Fetches the job list on the calling thread; false when the fetch
    // failed or another refresh of this mailbox runs.
    virtual bool Refresh() = 0;
    // A copy of the listed job, or a default-made job (id 0) for an unknown id.
    virtual std::shared_ptr<KVNTypes::KVNScannedJob> GetScannedJobForID(int jobId) = 0;
    // The job list as of the last refresh: a snapshot; later refreshes do not
    // change a vector already handed out.
    virtual std::shared_ptr<std::vector<KVNTypes::KVNScannedJob>> GetScannedJobs() = 0;
    // The bytes a download of attr must reach to be whole, 0 when nothing
    // can be held against it. The listing gives one size, that of the whole
    // job in the first format it names (under "FILE_FORMAT" and
    // "FILE_FORMAT:1"; none when the two differ): a download of the whole job in that
    // format (or of the one page of a one-page job in a format served page
    // by page) that ends before it was cut short, however the server ended
    // it. A job not listed, a size unknown or any other request gives 0.
    // Every download of a job holds its bytes against this.
    std::uint64_t WholeDownloadSize(const KVNTypes::ScanRetriveAttribute& attr);

    // Always a new reader, never empty.
    virtual std::shared_ptr<ScanJobDataRetriever> CreateScanJobDataRetriever(
        const KVNTypes::ScanRetriveAttribute& attr) = 0;
};

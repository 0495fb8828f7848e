#pragma once

// A scan mailbox on a Torvo server. Made by the server's scan component,
// which also refreshes it when a scan files a job into it.

#include "kvndatasource/kvndatasourceapi.h"
#include "kvndatasource/mailbox.h"

#include <velkora/velkora.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class ServerLink;
class TorvoServer;

class KVNDATASOURCE_API TorvoServerMailBox : public MailBox,
                                             public std::enable_shared_from_this<TorvoServerMailBox>
{
public:
    using JobList = std::vector<KVNTypes::KVNScannedJob>;
    using AttributeMap = std::map<wxString, wxString>;

    // Fetches the job list once; a failed fetch leaves it empty. The mailbox
    // holds the server's link, not the server: kept past the server's
    // release, its calls fail as on a lost connection.
    TorvoServerMailBox(TorvoServer* server, const wxString& mailboxId, const wxString& password);
    TorvoServerMailBox(std::shared_ptr<ServerLink> link, const wxString& mailboxId, const wxString& password);
    ~TorvoServerMailBox() override;

    const wxString& GetMailBoxID() const override { return m_mailboxId; }
    const wxString& GetMailBoxName() const override { return m_mailboxName; }
    const wxString& GetPassword() const override { return m_password; }
    // The scan component stores the name as the user typed it.
    void SetMailBoxName(const wxString& name) { m_mailboxName = name; }

    bool SaveScanedJobToPathFromMailBox(const wxString& path, const KVNTypes::ScanRetriveAttribute& attr,
                                        bool async, JobSavePolicy policy) override;
    bool CancelJobSave() override;
    bool IsJobInMailbox(int jobId) override;
    bool DeleteJob(int jobId) override;
    std::vector<KVNTypes::FileFormat> GetJobFileFormats(int jobId) override;
    bool IsListedSizeFormat(int jobId, KVNTypes::FileFormat format) override;
    bool Refresh() override;
    std::shared_ptr<KVNTypes::KVNScannedJob> GetScannedJobForID(int jobId) override;
    std::shared_ptr<std::vector<KVNTypes::KVNScannedJob>> GetScannedJobs() override;
    std::shared_ptr<ScanJobDataRetriever> CreateScanJobDataRetriever(
        const KVNTypes::ScanRetriveAttribute& attr) override;

    // One fetch of the job list into list; true on success.
    virtual bool FetchJobsFromServer(std::shared_ptr<std::vector<KVNTypes::KVNScannedJob>> list);

    // Every attribute the server listed for the job at the last refresh
    // (empty when none).
    AttributeMap GetJobAttributes(int jobId);

    // A name that may become the last part of a path: not empty, not "." or
    // "..", no separator and no control character.
    static bool IsPlainFileName(const wxString& name);

    // Block size of downloads.
    static constexpr int BlockSize = 0x100000;

protected:
    // The guarded refresh: one at a time per mailbox; a second caller is
    // refused, not queued.
    bool FetchJobsFromServer();
    using AttributeStore = std::map<int, AttributeMap>;

    // Turns one listed entry into the job record job (made empty) and stores
    // its attributes; adjustment is the server's time adjustment; place, a
    // position in the attribute store where the entry is looked for first,
    // is left after it.
    void BuildScannedJob(const VelkoraJobEntry& entry, long adjustment, KVNTypes::KVNScannedJob& job,
                         AttributeStore::iterator& place);
    // Builds the records of a listing into list (entries and counts checked).
    void BuildJobList(const VelkoraJobList& listing, JobList& list);
    // Fills list from a listing call's result and releases the listing.
    bool TakeJobListing(int rc, VelkoraJobList* listing, JobList& list);
    VelkoraConnection GetConnection() const;

    std::shared_ptr<ServerLink> m_link;
    wxString m_serverIp;
    wxString m_mailboxId;
    wxString m_mailboxName;
    wxString m_password;

private:
    // Set by a cancel; each save request has its own, from the moment it is
    // accepted (queued or not) until it ends.
    using CancelToken = std::shared_ptr<std::atomic<bool>>;

    CancelToken BeginSave();
    void EndSave(const CancelToken& token);
    bool SaveJobByPolicy(const wxString& path, const KVNTypes::ScanRetriveAttribute& attr,
                         JobSavePolicy policy, const CancelToken& token);
    // failure, when given, gets what the user is told when the save fails.
    bool SaveScanedJobToPathFromMailBox_internal(const wxString& path,
                                                 const KVNTypes::ScanRetriveAttribute& attr, bool raiseEvents,
                                                 const CancelToken& token, wxString* failure = nullptr);
    bool FindJob(int jobId, KVNTypes::KVNScannedJob& job);
    void RaiseSaveEvent(JobSaveEventType type, int jobId, int percent, const wxString& message);

    std::mutex m_refreshMutex;
    bool m_bRefreshRunning = false;

    // Guards the published job list and the job attribute store. A refresh
    // builds a new list and publishes it whole, so a list handed out is
    // never changed under its holder.
    std::mutex m_jobsMutex;
    std::shared_ptr<JobList> m_pJobs;
    AttributeStore m_jobAttributes;

    // Whether a cancel is pending: set by CancelJobSave, cleared as a save
    // starts. What stops a save is its own token.
    std::atomic<bool> m_bCancel{false};
    std::mutex m_saveMutex;
    std::vector<CancelToken> m_activeSaves;
};

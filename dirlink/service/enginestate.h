#pragma once

// What the folder engine knows: the mapped servers and mailboxes as last
// read from the mapping file, and the jobs placed (or to be placed) in
// mapped folders, each with its lock.
//
// Lock order: the server-list lock first; the known-job lock only after it
// (or alone). No lock is held across a call to a server or a slow disk:
// callers copy what they need, do the work, and apply the result through a
// call that checks that the mapping is still the one they worked on.

#include "dirlink/service/placedfiles.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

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
    // The name as the listing gives it, which the local name is made from.
    wxString listedName;
    // This engine put the job's bytes (or found them) under fileName: a
    // removal of that file is the job's deletion.
    bool inFolder = false;
    int pageCount = 0;
    // The size the listing gives for the whole job in its first format; 0
    // when the listing gives none from 1 to INT32_MAX.
    uint64_t listedSize = 0;
    // The job's first format as the listing names it under "FILE_FORMAT"
    // and "FILE_FORMAT:1" (none: the key is not listed).
    std::optional<wxString> firstFormat;
    std::optional<wxString> firstNumberedFormat;
    // A download cannot reach the job's end: the listing gives it 2^31 bytes
    // or more in the format fetched, or a download ran into that limit.
    bool beyondReach = false;
};

using JobMap = std::map<int, KnownJob>;
using MailboxJobs = std::map<wxString, JobMap>;
using KnownJobs = std::map<wxString, MailboxJobs>;

// The most pages a job may claim: far above any real job, low enough that a
// loop over pages ends quickly. A listing that claims more (or fewer than
// none) gives the job no page count.
constexpr int kMaxJobPages = 100000;

// Converts the mapping reader's records into the engine's.
std::vector<ServerEntry> ToServerEntries(const std::vector<ServerSettings>& settings);

// Folder paths as the engine keeps them: without trailing separators.
wxString NormaliseFolder(const wxString& folder);

// A known job taken out of the records, with its mailbox and id.
struct DroppedJob
{
    wxString mailboxId;
    int jobId = 0;
    KnownJob job;
};

// The known job that a file or folder removed from a mapped folder was.
struct RemovedEntryJob
{
    wxString server;
    wxString mailboxId;
    wxString password;
    wxString mappedFolder;
    int jobId = 0;
    KnownJob job;
    bool inPageFolder = false; // the entry was a page file inside the job's page folder
};

class EngineState
{
public:
    // The servers and mailboxes as they are now (a copy).
    std::vector<ServerEntry> Servers();
    // Replaces them, as a reload of the mapping would, or changes them in
    // place; both under the server-list lock.
    void SetServers(std::vector<ServerEntry> list);
    void ChangeServers(const std::function<void(std::vector<ServerEntry>&)>& change);
    // Changes the known jobs under the known-job lock.
    void ChangeKnownJobs(const std::function<void(KnownJobs&)>& change);

    // The server's mailboxes (a copy); false when the server is not mapped.
    bool MailboxesOf(const wxString& server, std::map<wxString, MailboxEntry>& mailboxes);
    // The password and folder mapped to a server's mailbox; false when none.
    bool GetMailboxMapping(const wxString& server, const wxString& mailboxId, wxString& password,
                           wxString& folder);
    // Whether the mailbox still maps to this folder.
    bool IsMappedTo(const wxString& server, const wxString& mailboxId, const wxString& folder);

    // Looks a job up in the server's known jobs (mailboxes in id order);
    // `erase` takes it out of the records.
    bool FindKnownJob(const wxString& server, int jobId, wxString& mailboxId, KnownJob& job, bool erase);
    // Records a job found in a mailbox, if the mailbox still maps `folder`.
    // A job known before keeps the name it is stored under; a new one is
    // named by `nameNewJob`, called under the locks. False when the mapping
    // changed meanwhile; `job` then stays as it was.
    bool RecordJob(const wxString& server, const wxString& mailboxId, const wxString& folder, int jobId,
                   KnownJob& job, const std::function<void(KnownJob&)>& nameNewJob);
    // Takes every known job of the server out of the records (the mailboxes
    // stay), with the mailbox each was in.
    std::vector<DroppedJob> DropKnownJobs(const wxString& server);
    // The known job whose file (or page file, or page folder) `name` in
    // `folder` was; false when it is none.
    bool FindRemovedEntryJob(const wxString& folder, const wxString& name, RemovedEntryJob& found);

    // Local names in use by known jobs of every mailbox mapped to a folder,
    // as keys the folder compares (LocalEntryKey).
    std::set<wxString> LocalNamesInFolder(const wxString& folder);
    // Gives a known job another local name, chosen by `choose` from the
    // names in use in its folder besides its own, if the mailbox still maps
    // `folder`; the job as renamed goes to `job`. False when the mapping or
    // the job is gone.
    bool RenameJob(const wxString& server, const wxString& mailboxId, const wxString& folder, int jobId,
                   const std::function<wxString(const KnownJob&, const std::set<wxString>& used)>& choose,
                   KnownJob& job);
    // Notes that the job's bytes are in its folder under `fileName`, if that
    // is still its name.
    void MarkJobInFolder(const wxString& server, const wxString& mailboxId, int jobId,
                         const wxString& fileName);
    // Counts changes of the known jobs made other than by RecordJob, so
    // that name sets kept for a run of events are built again.
    uint64_t KnownJobsGeneration() const { return m_knownJobsGeneration; }

    // The entries this engine placed where no tag could be kept.
    PlacedFiles& Placed() { return m_placed; }

    // Marks the server to reconnect and its mailboxes to bring level; the
    // folders of those mailboxes.
    std::vector<wxString> MarkServerLost(const wxString& server);
    // Marks a mailbox's folder not accessible when it still maps to that
    // folder; whether it did.
    bool MarkFolderNotAccessible(const wxString& server, const wxString& mailboxId, const wxString& folder);

private:
    // The connection thread is the part of the engine that reloads the
    // mapping and brings folders level: it works on the records directly,
    // under these locks.
    friend class ServerConnectionThread;

    // Call with the known-job lock held.
    void NoteKnownJobsChanged() { ++m_knownJobsGeneration; }
    // Call with the server-list lock held.
    ServerEntry* FindServer(const wxString& server);

    std::recursive_mutex serverListLock;
    std::recursive_mutex knownJobLock;
    std::vector<ServerEntry> servers; // server-list lock
    KnownJobs knownJobs;              // known-job lock
    std::atomic<uint64_t> m_knownJobsGeneration{1};
    PlacedFiles m_placed; // locks itself
};

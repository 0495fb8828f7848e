/*
 * Keeps the servers with their mailbox mappings, and the jobs known per server, mailbox and job
 * id, each table behind its own recursive lock. Readers copy what they need out under the lock, so
 * that slow work can follow without it. Methods that need both tables take the server-list lock
 * first, and those that act on a result check again that the mailbox still maps to the folder the
 * caller worked with. The locks are recursive because these methods call one another while holding
 * them. Changes that can alter the names in use are reported through NoteKnownJobsChanged, except
 * in RecordJob, whose caller supplies the new name.
 */
#include "dirlink/service/enginestate.h"

#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/jobnames.h"
#include "dirlink/service/localjobfiles.h"
#include "kvnservices/kvnlogger.h"

#include <wx/filefn.h>

#include <algorithm>

// Converts stored settings into the engine's entries. Folders are normalised here because the
// later lookups compare them as exact strings.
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

// Strips trailing separators of both kinds: "/data/in//" becomes "/data/in". The length check
// keeps the root "/" from becoming empty.
wxString NormaliseFolder(const wxString& folder)
{
    wxString result = folder;
    while (result.length() > 1 && (result.EndsWith("/") || result.EndsWith("\\")))
        result.RemoveLast();
    return result;
}

// Returns a snapshot: editing it does not reach the engine, which takes changes through
// ChangeServers or SetServers.
std::vector<ServerEntry> EngineState::Servers()
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    return servers;
}

// Replaces the whole list, connection and mailbox states included, so pointers from an earlier
// FindServer are no longer valid.
void EngineState::SetServers(std::vector<ServerEntry> list)
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    servers = std::move(list);
}

// The callback edits the live list under the lock, so it must be short and must not call a server.
void EngineState::ChangeServers(const std::function<void(std::vector<ServerEntry>&)>& change)
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    change(servers);
}

// The callback runs under the known-job lock. It must not take the server-list lock unless the
// caller already holds it, or the lock order is reversed. A change is noted even if the callback
// altered nothing.
void EngineState::ChangeKnownJobs(const std::function<void(KnownJobs&)>& change)
{
    std::lock_guard<std::recursive_mutex> lock(knownJobLock);
    change(knownJobs);
    NoteKnownJobsChanged();
}

// Takes no lock itself: the caller must hold the server-list lock for the call and for as long as
// it uses the pointer, which points into the vector.
ServerEntry* EngineState::FindServer(const wxString& server)
{
    for (ServerEntry& entry : servers)
    {
        if (entry.nameIP == server)
            return &entry;
    }
    return nullptr;
}

// On false the caller's map is left as it was; on true it may still be empty, for a server without
// mailboxes.
bool EngineState::MailboxesOf(const wxString& server, std::map<wxString, MailboxEntry>& mailboxes)
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    const ServerEntry* entry = FindServer(server);
    if (!entry)
        return false;
    mailboxes = entry->mailboxes;
    return true;
}

// The outputs are written only on a match. The loop does not stop there, so with a repeated server
// entry the last match counts.
bool EngineState::GetMailboxMapping(const wxString& server, const wxString& mailboxId, wxString& password,
                                    wxString& folder)
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    bool found = false;
    for (const ServerEntry& entry : servers)
    {
        if (entry.nameIP != server)
            continue;
        auto mailbox = entry.mailboxes.find(mailboxId);
        if (mailbox == entry.mailboxes.end())
            continue;
        password = mailbox->second.password;
        folder = mailbox->second.folder;
        found = true;
    }
    return found;
}

// Tells whether work done without the lock still applies. The folder must be in normalised form,
// since "/in/" does not equal "/in".
bool EngineState::IsMappedTo(const wxString& server, const wxString& mailboxId, const wxString& folder)
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    const ServerEntry* entry = FindServer(server);
    if (!entry)
        return false;
    auto mailbox = entry->mailboxes.find(mailboxId);
    return mailbox != entry->mailboxes.end() && mailbox->second.folder == folder;
}

// Looks through the server's mailboxes because the caller knows only the job id; the first mailbox
// holding it wins. With erase, lookup and removal happen under one lock, so two callers cannot
// both take the same job.
bool EngineState::FindKnownJob(const wxString& server, int jobId, wxString& mailboxId, KnownJob& job,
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
        // Copied out before the erase, which invalidates the iterator.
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

// Adds or updates a job, with `job` as both input and result. Both locks are held from the mapping
// check to the store, so the mapping cannot change in between. nameNewJob therefore runs under
// both locks, and only for a job id not yet recorded.
bool EngineState::RecordJob(const wxString& server, const wxString& mailboxId, const wxString& folder,
                            int jobId, KnownJob& job, const std::function<void(KnownJob&)>& nameNewJob)
{
    std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
    if (!IsMappedTo(server, mailboxId, folder))
        return false;
    std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
    // Creates the server's and mailbox's maps when missing, hence only after the mapping check.
    JobMap& known = knownJobs[server][mailboxId];
    KnownJob details = job;
    auto earlier = known.find(jobId);
    if (earlier != known.end())
    {
        // Keeps the name it is stored under.
        details.fileName = earlier->second.fileName;
        // Losing this mark would keep FindRemovedEntryJob from recognising the removal of an
        // unpaged job's file.
        details.inFolder = earlier->second.inFolder;
    }
    else
        nameNewJob(details);
    known[jobId] = details;
    job = details;
    return true;
}

// Empties the server's job maps and hands the caller copies, each with its mailbox id, to work on
// after the locks are released.
std::vector<DroppedJob> EngineState::DropKnownJobs(const wxString& server)
{
    std::vector<DroppedJob> dropped;
    std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
    std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
    auto known = knownJobs.find(server);
    if (known == knownJobs.end())
        return dropped;
    for (auto& mailbox : known->second)
    {
        for (const auto& job : mailbox.second)
            dropped.push_back(DroppedJob{mailbox.first, job.first, job.second});
        mailbox.second.clear();
    }
    NoteKnownJobsChanged();
    return dropped;
}

// Traces an entry that vanished from disk back to its job. The entry lies either directly in a
// mapped folder or in a subfolder named after a paged job. The first match is returned.
bool EngineState::FindRemovedEntryJob(const wxString& folder, const wxString& name, RemovedEntryJob& found)
{
    std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
    for (const ServerEntry& entry : servers)
    {
        for (const auto& mailbox : entry.mailboxes)
        {
            const wxString& mapped = mailbox.second.folder;
            const bool direct = folder == mapped;
            // The added separator keeps "/in2" from counting as inside "/in".
            const bool inside = !direct && folder.StartsWith(mapped + wxFILE_SEP_PATH);
            if (!direct && !inside)
                continue;
            // Only one level down: the page folder of a job.
            const wxString subFolder = inside ? folder.Mid(mapped.length() + 1) : wxString();
            // For the mapping "/in", the folder "/in/scan" gives "scan" and passes, while
            // "/in/scan/x" gives "scan/x" and is skipped.
            if (inside && (subFolder.empty() || subFolder.Find(wxFILE_SEP_PATH) != wxNOT_FOUND))
                continue;

            std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
            auto known = knownJobs.find(entry.nameIP);
            if (known == knownJobs.end())
                continue;
            auto jobs = known->second.find(mailbox.first);
            if (jobs == known->second.end())
                continue;
            // Names compare as the folder compares them; a file is a job's
            // only when this engine put the job's bytes there.
            const FolderNaming naming = KnownNamingOfFolder(mapped);
            const wxString key = FolderNameKey(name, naming);
            for (const auto& candidate : jobs->second)
            {
                const KnownJob& j = candidate.second;
                // For a direct entry a paged job matches by name alone, while another job also
                // needs its inFolder mark. Without that, removing a user's file of the same name
                // would be taken for removing the job.
                bool match = false;
                if (direct)
                {
                    // The job's own file, or the page folder of a paged job.
                    match = key == LocalEntryKey(j, naming) && (IsPagedJob(j) || j.inFolder);
                }
                else if (IsPagedJob(j) &&
                         FolderNameKey(subFolder, naming) == FolderNameKey(j.fileName, naming))
                {
                    match = PageOfJob(j, name) > 0;
                }
                if (!match)
                    continue;
                // Everything needed to reach the server is copied, password included, so the
                // caller can go on without the locks.
                found.jobId = candidate.first;
                found.job = j;
                found.mailboxId = mailbox.first;
                found.password = mailbox.second.password;
                found.server = entry.nameIP;
                found.mappedFolder = mapped;
                found.inPageFolder = inside;
                return true;
            }
        }
    }
    return false;
}

// Gathers names across servers and mailboxes, as several may map to one folder. The results are
// comparison keys, not names as shown, so a candidate must go through the same folder naming
// before it is looked up.
std::set<wxString> EngineState::LocalNamesInFolder(const wxString& folder)
{
    std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
    std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
    std::set<wxString> used;
    const FolderNaming naming = KnownNamingOfFolder(folder);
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
                used.insert(LocalEntryKey(job.second, naming));
        }
    }
    return used;
}

// Gives a recorded job another name, chosen by the callback under both locks so that no other job
// can take it meanwhile. False means that the mapping or the job is gone, and `job` is then
// unchanged.
bool EngineState::RenameJob(
    const wxString& server, const wxString& mailboxId, const wxString& folder, int jobId,
    const std::function<wxString(const KnownJob&, const std::set<wxString>& used)>& choose, KnownJob& job)
{
    std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
    if (!IsMappedTo(server, mailboxId, folder))
        return false;
    std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
    auto mailboxes = knownJobs.find(server);
    if (mailboxes == knownJobs.end())
        return false;
    auto jobs = mailboxes->second.find(mailboxId);
    if (jobs == mailboxes->second.end())
        return false;
    auto found = jobs->second.find(jobId);
    if (found == jobs->second.end())
        return false;
    std::set<wxString> used = LocalNamesInFolder(folder);
    // The job's own present name does not count as taken.
    used.erase(LocalEntryKey(found->second, KnownNamingOfFolder(folder)));
    found->second.fileName = choose(found->second, used);
    // Nothing has been stored under the new name yet; MarkJobInFolder sets the mark again.
    found->second.inFolder = false;
    NoteKnownJobsChanged();
    job = found->second;
    return true;
}

void EngineState::MarkJobInFolder(const wxString& server, const wxString& mailboxId, int jobId,
                                  const wxString& fileName)
{
    // No name changes: the name sets kept for a run stay as they are.
    std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
    auto mailboxes = knownJobs.find(server);
    if (mailboxes == knownJobs.end())
        return;
    auto jobs = mailboxes->second.find(mailboxId);
    if (jobs == mailboxes->second.end())
        return;
    auto found = jobs->second.find(jobId);
    // The name must still be the one the file was stored under: if "scan" was written but the job
    // has since become "scan(1)", the mark would claim a file that is not the job's.
    if (found != jobs->second.end() && found->second.fileName == fileName)
        found->second.inFolder = true;
}

// Sets the server to reconnect and its mailboxes to sync again. Returns their folders for use
// after the lock; one shared by two mailboxes appears twice, and an unknown server gives none.
std::vector<wxString> EngineState::MarkServerLost(const wxString& server)
{
    std::vector<wxString> folders;
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    KVN_LOG_DEBUG << "Server disconnected " << server;
    for (ServerEntry& entry : servers)
    {
        if (entry.nameIP != server)
            continue;
        entry.state = kServerToConnect;
        for (auto& mailbox : entry.mailboxes)
        {
            mailbox.second.state = kMailboxToSync;
            folders.push_back(mailbox.second.folder);
        }
    }
    return folders;
}

// The folder check keeps a failure seen on an old folder from marking a mailbox that has since
// been mapped elsewhere.
bool EngineState::MarkFolderNotAccessible(const wxString& server, const wxString& mailboxId,
                                          const wxString& folder)
{
    std::lock_guard<std::recursive_mutex> lock(serverListLock);
    ServerEntry* entry = FindServer(server);
    if (!entry)
        return false;
    auto mailbox = entry->mailboxes.find(mailboxId);
    if (mailbox == entry->mailboxes.end() || mailbox->second.folder != folder)
        return false;
    mailbox->second.state = kMailboxFolderNotAccessible;
    return true;
}

// Deletion both ways, and the engine's reactions to lost servers and folders.

#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/dirlinkimpl.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/folderwatcher.h"
#include "dirlink/service/ownchanges.h"
#include "dirlink/service/logthrottle.h"
#include "kvnservices/kvnlogger.h"

#include <wx/filename.h>

#include <algorithm>
#include <dirent.h>
#include <unistd.h>
#include <vector>

namespace
{

// The context is the server name MonitorServer handed over when it registered this callback; a
// null one is ignored.
void ServerMonitorCallback(void* context)
{
    // Only noted here: the connection thread applies it. Taking an engine
    // lock on this thread could wait on a thread that is releasing this
    // very ticket.
    if (context)
        DirlinkImpl::Instance()->NoteServerLost(*static_cast<const wxString*>(context));
}

// Page 3 of a JPEG job named "scan" gives "scan_3.JPEG"; without a format it is "scan_3".
// PageOfJob reads these names back and LocalJobExists looks for them, so a change of the pattern
// must be made in all three.
wxString PageFileName(const KnownJob& job, int page)
{
    wxString name = job.fileName + wxString::Format("_%d", page);
    if (!job.fileFormat.empty())
        name += "." + job.fileFormat;
    return name;
}

} // namespace

// Decides the local layout: a JPEG job of two or more pages is a folder of page files, while a
// JPEG job of one page is a single file like a job of another format.
bool IsPagedJob(const KnownJob& job)
{
    return IsJpegFormat(job.fileFormat) && job.pageCount >= 2;
}

// The reverse of PageFileName: gives the page number, or 0 for a name that is no page of this job.
// For "scan" in JPEG with 12 pages, "scan_7.JPEG" gives 7, while "scan_07.JPEG" and "scan_13.JPEG"
// give 0.
int PageOfJob(const KnownJob& job, const wxString& name)
{
    const wxString prefix = job.fileName + "_";
    const wxString suffix = job.fileFormat.empty() ? wxString() : "." + job.fileFormat;
    // The length must exceed prefix and suffix together, so that at least one character is left
    // between them; reading digits[0] below relies on that.
    if (name.length() <= prefix.length() + suffix.length() || !name.StartsWith(prefix) ||
        !name.EndsWith(suffix))
        return 0;
    const wxString digits = name.Mid(prefix.length(), name.length() - prefix.length() - suffix.length());
    // As "_%d" writes it: no sign, no leading zero.
    if (digits.length() > 6 || digits[0] == '0')
        return 0;
    // Six digits at most reach 999999, so the sum cannot overflow an int.
    int page = 0;
    for (wxUniChar c : digits)
    {
        if (c < '0' || c > '9')
            return 0;
        page = page * 10 + static_cast<int>(c.GetValue() - '0');
    }
    // Page 0 cannot get here, as a leading zero was refused, so a result of 0 clearly means no
    // page.
    return page <= std::min(job.pageCount, kMaxJobPages) ? page : 0;
}

// A paged job exists locally when all its pages do: one missing page makes it incomplete, and the
// answer is false.
bool LocalJobExists(const wxString& folder, const KnownJob& job)
{
    if (!IsPagedJob(job))
        return IsRegularFile(LocalJobFile(folder, job.fileName, job.fileFormat));
    const wxString pages = folder + wxFILE_SEP_PATH + job.fileName;
    // The page count comes from the listing, so the cap bounds the number of file tests.
    const int count = std::min(job.pageCount, kMaxJobPages);
    for (int page = 1; page <= count; ++page)
    {
        if (!IsRegularFile(pages + wxFILE_SEP_PATH + PageFileName(job, page)))
            return false;
    }
    return true;
}

// Removes the job's page files, then the folder if that leaves it empty. The result is true in
// every case, even when there was no folder or it had to stay because of other files in it.
bool RemoveJobFolder(const wxString& folder, const KnownJob& job)
{
    const wxString pages = folder + wxFILE_SEP_PATH + job.fileName;
    if (!IsRealDirectory(pages))
        return true;
    // The watch on the folder ends before its pages are deleted.
    FolderWatcher::Instance().RemoveJobFolder(pages);
    // What the folder holds, not what the job claims, bounds the work.
    std::vector<wxString> pageFiles;
    if (DIR* dir = ::opendir(std::string(pages.fn_str()).c_str()))
    {
        while (const dirent* entry = ::readdir(dir))
        {
            const wxString name = wxString(entry->d_name, *wxConvFileName);
            if (PageOfJob(job, name) > 0)
                pageFiles.push_back(name);
        }
        ::closedir(dir);
    }
    // The names were gathered first, because deleting entries while readdir walks the folder
    // leaves it unspecified what the walk still returns.
    for (const wxString& name : pageFiles)
        DeleteRegularFile(pages + wxFILE_SEP_PATH + name);
    // Fails, and leaves the folder, when anything else is still in it.
    OwnChanges::Note(pages);
    // The removal is noted before it happens, so that the note is there when the change is seen;
    // when rmdir fails nothing was removed, and the note is taken back.
    if (::rmdir(std::string(pages.fn_str()).c_str()) != 0)
        OwnChanges::Take(pages);
    return true;
}

bool RemoveLocalJob(const wxString& folder, const KnownJob& job)
{
    if (IsPagedJob(job))
        return RemoveJobFolder(folder, job);
    return DeleteRegularFile(LocalJobFile(folder, job.fileName, job.fileFormat));
}

// Finds the mapped folder for the mailbox and removes the job's file or page folder there. It
// takes the job as a copy of its record, so it works after the record is gone, as DeleteAllJobs
// needs.
bool DirlinkImpl::DeleteJobFromFolder(const KnownJob& job, const wxString& mailboxId, const wxString& server)
{
    // Comes before a path is built, since the name and format in it come from the listing.
    if (!CanNameLocalFile(job))
        return false;
    wxString password;
    wxString folder;
    if (!GetMailboxMapping(server, mailboxId, password, folder))
        return false;
    // A missing page folder counts as removed here, whereas a missing single file is logged below
    // and gives false.
    if (IsPagedJob(job))
        return RemoveJobFolder(folder, job);

    const wxString path = LocalJobFile(folder, job.fileName, job.fileFormat);
    if (!IsRegularFile(path))
    {
        KVN_LOG_ERROR << "Unable to delete the job from folder as file " << path << " does not exist";
        return false;
    }
    return DeleteRegularFile(path);
}

void DirlinkImpl::DeleteAllJobs(const wxString& server)
{
    // The records go under the locks; the files after, without them.
    std::vector<std::pair<wxString, KnownJob>> dropped;
    {
        // The server list is locked before the known jobs, the same order as in DeleteJobOnServer;
        // the opposite order in one of them could deadlock the two.
        std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
        std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
        auto known = knownJobs.find(server);
        if (known == knownJobs.end())
            return;
        for (auto& mailbox : known->second)
        {
            // Copied with the mailbox id before the clear, as both are needed to find the file
            // later. The mailbox itself stays in the map, with no jobs.
            for (const auto& job : mailbox.second)
                dropped.emplace_back(mailbox.first, job.second);
            mailbox.second.clear();
        }
        NoteKnownJobsChanged();
    }
    for (const auto& job : dropped)
    {
        // A stop leaves the rest of the files; the records went all the same.
        if (jobQueue.TestDestroy())
            break;
        DeleteJobFromFolder(job.second, job.first, server);
    }
}

// Searches the mappings for the job that the removed entry belonged to, copies what the server
// call needs, and makes that call after the locks are released. An entry that matches no known job
// has no effect.
void DirlinkImpl::DeleteJobOnServer(const wxString& folder, const wxString& name)
{
    wxString mailboxId;
    wxString password;
    wxString server;
    KnownJob job;
    int jobId = 0;
    bool pageFolderMatch = false;
    bool found = false;
    wxString mappedFolder;
    {
        std::lock_guard<std::recursive_mutex> serverLock(serverListLock);
        for (const ServerEntry& entry : servers)
        {
            for (const auto& mailbox : entry.mailboxes)
            {
                const wxString& mapped = mailbox.second.folder;
                const bool direct = folder == mapped;
                // The separator keeps a sibling out: with "/m/a" mapped, "/m/a/scan" is inside but
                // "/m/ab" is not.
                const bool inside = !direct && folder.StartsWith(mapped + wxFILE_SEP_PATH);
                if (!direct && !inside)
                    continue;
                // Only one level down: the page folder of a job.
                const wxString subFolder = inside ? folder.Mid(mapped.length() + 1) : wxString();
                // With "/m/a" mapped, "/m/a/scan" leaves "scan" and goes on, while "/m/a/scan/x"
                // leaves "scan/x" and is skipped.
                if (inside && (subFolder.empty() || subFolder.Find(wxFILE_SEP_PATH) != wxNOT_FOUND))
                    continue;

                std::lock_guard<std::recursive_mutex> jobLock(knownJobLock);
                auto known = knownJobs.find(entry.nameIP);
                if (known == knownJobs.end())
                    continue;
                auto jobs = known->second.find(mailbox.first);
                if (jobs == known->second.end())
                    continue;
                for (const auto& candidate : jobs->second)
                {
                    const KnownJob& j = candidate.second;
                    bool match = false;
                    if (direct)
                    {
                        // The job's own file, or the page folder of a paged job.
                        match = (!IsPagedJob(j) && name == JobFileName(j.fileName, j.fileFormat)) ||
                                (IsPagedJob(j) && name == j.fileName);
                    }
                    else if (IsPagedJob(j) && subFolder == j.fileName)
                    {
                        // Removing a single page is enough to have the whole job deleted on the
                        // server.
                        match = PageOfJob(j, name) > 0;
                    }
                    if (!match)
                        continue;
                    // Everything is copied, because the references into the maps may not be used
                    // once the locks are gone.
                    jobId = candidate.first;
                    job = j;
                    mailboxId = mailbox.first;
                    password = mailbox.second.password;
                    server = entry.nameIP;
                    mappedFolder = mapped;
                    pageFolderMatch = inside;
                    found = true;
                    break;
                }
                if (found)
                    break;
            }
            if (found)
                break;
        }
    }
    if (!found)
        return;

    WrapperPtr wrapper = GetWrapper(server);
    if (!wrapper)
        return;
    wrapper->DeleteJobInMailbox(mailboxId.utf8_str().data(), password.utf8_str().data(), jobId);
    // The server's deletion event finds the job gone from the records'
    // folder; removing what is left here is marked as the engine's own.
    if (pageFolderMatch)
        RemoveJobFolder(mappedFolder, job);
}

// Starts monitoring and registers ServerMonitorCallback for the server. Returns 0 on success and
// also when the server has no wrapper, otherwise the library's error code.
int DirlinkImpl::MonitorServer(const wxString& server)
{
    // The wrapper and the name it reports under are taken under the lock;
    // the server is asked without it.
    WrapperPtr wrapper;
    const wxString* name = nullptr;
    {
        wrapper = m_wrappers.Get(server);
        if (!wrapper)
            return 0;
        std::lock_guard<std::mutex> lock(m_monitorNamesLock);
        // A name kept from an earlier call is used again, so repeated calls for one server do not
        // grow the list.
        for (const auto& copy : m_monitorNames)
        {
            if (*copy == server)
                name = copy.get();
        }
        if (!name)
        {
            // The callback holds the address of this string. It is allocated on its own, so growth
            // of the vector moves the pointers but not the string.
            m_monitorNames.push_back(std::make_unique<wxString>(server));
            name = m_monitorNames.back().get();
        }
    }
    int rc = wrapper->StartMonitor(3, 15);
    if (rc != 0)
    {
        KVN_LOG_REPEATED(SeverityLevel::Error, "monitor " + server,
                         "MonitorServer() failed with Velkora error code - " << rc);
        return rc;
    }
    rc = wrapper->RegisterMonitorCallback(&ServerMonitorCallback, const_cast<wxString*>(name));
    if (rc == 0)
        return 0;
    KVN_LOG_REPEATED(SeverityLevel::Error, "monitor callback " + server,
                     "NB_registerCallback() failed with Velkora error code - " << rc);
    return rc;
}

// Sets the server back to be connected and its mailboxes back to be synchronized, then wakes the
// follow-up through the connection control.
void DirlinkImpl::ServerDisconnected(const wxString& server)
{
    std::vector<wxString> folders;
    {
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
    }
    // The folders were copied so that their icons are changed without holding the server list
    // lock.
    for (const wxString& folder : folders)
        ChangeFolderIcon(folder, true);
    m_connectionControl.ServerOrFolderDisconnected();
}

// True only when the folder is not writable and its mailbox was marked so; an unknown mapping or a
// writable folder gives false and changes nothing.
bool DirlinkImpl::FolderDisConnected(const wxString& server, const wxString& mailboxId)
{
    // The folder is tested without the lock; the mark is set only if the
    // mapping still names that folder.
    wxString password;
    wxString folder;
    if (!GetMailboxMapping(server, mailboxId, password, folder) || IsFolderWritable(folder))
        return false;
    {
        std::lock_guard<std::recursive_mutex> lock(serverListLock);
        auto entry = std::find_if(servers.begin(), servers.end(),
                                  [&](const ServerEntry& candidate) { return candidate.nameIP == server; });
        if (entry == servers.end())
            return false;
        auto mailbox = entry->mailboxes.find(mailboxId);
        // The mailbox may have been unmapped or given another folder during the test, and the
        // result would then say nothing about the new one.
        if (mailbox == entry->mailboxes.end() || mailbox->second.folder != folder)
            return false;
        KVN_LOG_DEBUG << "Folder " << folder << " got disconnected";
        mailbox->second.state = kMailboxFolderNotAccessible;
    }
    m_connectionControl.ServerOrFolderDisconnected();
    return true;
}

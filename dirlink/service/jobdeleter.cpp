// Deletion both ways.

#include "dirlink/service/jobdeleter.h"

#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/jobeventqueue.h"
#include "dirlink/service/jobnames.h"
#include "dirlink/service/localjobfiles.h"
#include "dirlink/service/wrapperregistry.h"
#include "kvnservices/kvnlogger.h"

#include <wx/filefn.h>

#include <vector>

JobDeleter::JobDeleter(EngineState& state, WrapperRegistry& wrappers, JobEventQueue& queue)
    : m_state(state), m_wrappers(wrappers), m_queue(queue)
{
}

bool JobDeleter::DeleteJobFromFolder(const KnownJob& job, const wxString& mailboxId, const wxString& server,
                                     int jobId)
{
    if (!CanNameLocalFile(job))
        return false;
    wxString password;
    wxString folder;
    if (!m_state.GetMailboxMapping(server, mailboxId, password, folder))
        return false;
    if (!IsPagedJob(job) && !IsRegularFile(LocalJobFile(folder, job.fileName, job.fileFormat)))
    {
        KVN_LOG_ERROR << "Unable to delete the job from folder as file "
                      << LocalJobFile(folder, job.fileName, job.fileFormat) << " does not exist";
        return false;
    }
    return RemoveLocalJob(folder, job, JobFileTag(server, mailboxId, jobId), m_state.Placed());
}

void JobDeleter::DeleteAllJobs(const wxString& server)
{
    // The records go under the locks; the files after, without them.
    const std::vector<DroppedJob> dropped = m_state.DropKnownJobs(server);
    for (const DroppedJob& job : dropped)
    {
        // A stop leaves the rest of the files; the records went all the same.
        if (m_queue.TestDestroy())
            break;
        DeleteJobFromFolder(job.job, job.mailboxId, server, job.jobId);
    }
}

bool JobDeleter::FindPlacedJob(const wxString& folder, const wxString& name, RemovedEntryJob& found)
{
    const std::optional<std::string> tag = m_state.Placed().TagAt(folder + wxFILE_SEP_PATH + name);
    if (!tag || !ReadJobFileTag(*tag, found.server, found.mailboxId, found.jobId))
        return false;
    wxString mapped;
    if (!m_state.GetMailboxMapping(found.server, found.mailboxId, found.password, mapped) || mapped != folder)
        return false;
    // A job known again keeps the name it is known under: the record's
    // entry then names a file it no longer has.
    wxString mailboxId;
    KnownJob known;
    if (m_state.FindKnownJob(found.server, found.jobId, mailboxId, known, false) &&
        (mailboxId != found.mailboxId || LocalEntryKey(known, KnownNamingOfFolder(folder)) !=
                                             FolderNameKey(name, KnownNamingOfFolder(folder))))
        return false;
    found.mappedFolder = folder;
    found.inPageFolder = false;
    return true;
}

void JobDeleter::DeleteJobOnServer(const wxString& folder, const wxString& name)
{
    RemovedEntryJob found;
    if (!m_state.FindRemovedEntryJob(folder, name, found) && !FindPlacedJob(folder, name, found))
        return;
    WrapperPtr wrapper = m_wrappers.Get(found.server);
    if (!wrapper)
        return;
    wrapper->DeleteJobInMailbox(found.mailboxId.utf8_str().data(), found.password.utf8_str().data(),
                                found.jobId);
    // The server's deletion event finds the job gone from the records'
    // folder; removing what is left here is marked as the engine's own.
    if (found.inPageFolder)
    {
        RemoveJobFolder(found.mappedFolder, found.job);
        m_state.Placed().Forget(found.mappedFolder + wxFILE_SEP_PATH + found.job.fileName);
    }
    else
    {
        m_state.Placed().Forget(folder + wxFILE_SEP_PATH + name);
    }
}

// Deletion both ways.

#include "dirlink/service/jobdeleter.h"

#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/jobeventqueue.h"
#include "dirlink/service/jobnames.h"
#include "dirlink/service/localjobfiles.h"
#include "dirlink/service/wrapperregistry.h"
#include "kvnservices/kvnlogger.h"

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
    return RemoveLocalJob(folder, job, JobFileTag(server, mailboxId, jobId));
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

void JobDeleter::DeleteJobOnServer(const wxString& folder, const wxString& name)
{
    RemovedEntryJob found;
    if (!m_state.FindRemovedEntryJob(folder, name, found))
        return;
    WrapperPtr wrapper = m_wrappers.Get(found.server);
    if (!wrapper)
        return;
    wrapper->DeleteJobInMailbox(found.mailboxId.utf8_str().data(), found.password.utf8_str().data(),
                                found.jobId);
    // The server's deletion event finds the job gone from the records'
    // folder; removing what is left here is marked as the engine's own.
    if (found.inPageFolder)
        RemoveJobFolder(found.mappedFolder, found.job);
}

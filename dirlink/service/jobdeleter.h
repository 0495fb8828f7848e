#pragma once

// Deletion both ways: a job the server deleted loses its local file (or its
// page folder); a job file the user removes from a mapped folder has its
// job deleted in the server mailbox.

#include "dirlink/service/enginestate.h"

#include <wx/string.h>

class JobEventQueue;
class WrapperRegistry;

class JobDeleter
{
public:
    JobDeleter(EngineState& state, WrapperRegistry& wrappers, JobEventQueue& queue);
    JobDeleter(const JobDeleter&) = delete;
    JobDeleter& operator=(const JobDeleter&) = delete;

    // Removes a job's local file or page folder; false when the job names
    // no file of a mapped folder, the file is not there or it is another
    // job's.
    bool DeleteJobFromFolder(const KnownJob& job, const wxString& mailboxId, const wxString& server,
                             int jobId);
    // The local files of every job known for the server; the records go too.
    void DeleteAllJobs(const wxString& server);
    // A file or folder removed from `folder` by the user: the job it was is
    // deleted on its server. Before the job is known again after a start,
    // the record of what the engine placed tells which job that was.
    void DeleteJobOnServer(const wxString& folder, const wxString& name);

private:
    // The job the record shows this engine placed at folder/name, when the
    // mailbox still maps that folder and the job is not known under another
    // name; false otherwise.
    bool FindPlacedJob(const wxString& folder, const wxString& name, RemovedEntryJob& found);

    EngineState& m_state;
    WrapperRegistry& m_wrappers;
    JobEventQueue& m_queue; // its stop request ends a long removal
};

#pragma once

// A job's files in its mapped folder: the names it is stored under, its page
// files, and their removal. No engine lock is taken here.

#include "dirlink/service/enginestate.h"

#include <wx/string.h>

#include <set>

struct FolderNaming;

// The key under which a job's entry in its folder (its file, or the page
// folder of a paged job) is compared with the folder's other names.
wxString LocalEntryKey(const KnownJob& job, const FolderNaming& naming);

// Whether the job's local file (or every page of a multi-page JPEG job) exists.
bool LocalJobExists(const wxString& folder, const KnownJob& job);

// Whether the job is stored as a folder of pages (JPEG, two pages or more).
bool IsPagedJob(const KnownJob& job);

// The page number when `name` is one of the job's page files
// (name_N.format, N from 1 to the page count), else 0.
int PageOfJob(const KnownJob& job, const wxString& name);

// The page folder of a multi-page JPEG job: only the job's own page files go,
// then the folder itself when that leaves it empty. Always true.
bool RemoveJobFolder(const wxString& folder, const KnownJob& job);

// Removes a job's local file, or its page folder as above. Only regular
// files are removed, and nothing that is another's (IsAnotherJobsEntry; the
// tag of this job: JobFileTag); what goes leaves `placed`. False when there
// was no file to remove.
bool RemoveLocalJob(const wxString& folder, const KnownJob& job, const std::string& tag, PlacedFiles& placed);

#pragma once

// A job's files in its mapped folder: the names it is stored under, its page
// files, and their removal. No engine lock is taken here.

#include "dirlink/service/enginestate.h"

#include <wx/string.h>

#include <set>

// A name for a new job that no other job of the folder uses yet: the name
// itself, else the name followed by " (" + job id + ")".
wxString UniqueLocalName(const wxString& name, const wxString& format, int jobId,
                         const std::set<wxString>& used);
// The key under which a local name is reserved ("name.format").
wxString LocalNameKey(const wxString& name, const wxString& format);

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
// files are removed. False when there was no file to remove.
bool RemoveLocalJob(const wxString& folder, const KnownJob& job);

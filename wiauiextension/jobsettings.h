#pragma once

// What the host interface object tells the hand-back about the job to
// fetch: "ip", "mailboxname" (empty: the server's default mailbox),
// "password", "jobid" (decimal) and "source" (left empty).

#include <wx/string.h>

#include <map>

using JobSettings = std::map<wxString, wxString>;

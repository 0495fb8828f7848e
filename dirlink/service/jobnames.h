#pragma once

// The names jobs take in a mapped folder. A folder may ignore letter case,
// refuse characters, and is shared with the engine's own files, with other
// mappings and with other engines: a job's name is compared as its folder
// compares names, never one of the engine's own, fits with the page suffix
// in 255 bytes, and a job knows its file by a tag the file carries.

#include <wx/string.h>

#include <functional>
#include <string>

class PlacedFiles;

// How a folder compares and refuses names.
struct FolderNaming
{
    bool ignoresCase = false;    // "a" and "A" name one file
    bool refusesSpecial = false; // refuses : * ? " < > | and a name's final dot or space
};

// The folder's naming, found once per folder by making and looking up test
// files in it (no engine lock may be held: the folder may be slow). A
// folder that cannot be probed keeps case and refuses nothing, and is probed
// again next time.
FolderNaming NamingOfFolder(const wxString& folder);
// As found before, without touching the folder (for callers under a lock).
FolderNaming KnownNamingOfFolder(const wxString& folder);
// The folder refused a name the probe let pass: it is taken as refusing the
// characters above from now on.
void NoteFolderRefusesNames(const wxString& folder);
// Replaces the probe (tests simulate folders of other file systems); null
// restores it. Either way what was found so far is forgotten.
using FolderProbe = std::function<FolderNaming(const wxString& folder)>;
void SetFolderProbe(FolderProbe probe);

// The key under which an entry name of a folder is compared.
wxString FolderNameKey(const wxString& entry, const FolderNaming& naming);

// Whether an entry name is one the engine uses for files of its own in a
// mapped folder (whatever the letter case).
bool IsReservedFileName(const wxString& entry);

// The longest a job's file name (name.format) may be, in UTF-8 bytes: a page
// file adds "_" and up to six digits and must still fit in 255.
constexpr size_t kMaxJobFileNameBytes = 255 - 7;
// The longest format a job's file may end in, in UTF-8 bytes: a name of one
// character (four bytes at most), the longest suffix " (ID-N)" (18 bytes)
// and the dot must still fit.
constexpr size_t kMaxJobFormatBytes = kMaxJobFileNameBytes - 4 - 18 - 1;

// Why a job's format cannot end a file name in a mapped folder (empty when
// it can): a job in such a format is not stored.
wxString FormatRefusal(const wxString& format);

// The local name a job takes: the listed name when the folder can hold it as
// it is and nothing else there uses it; else a safe form followed by
// " (ID)" (" (ID-2)", ... when that is taken too). why says what had to be
// changed in the listed name (empty when only the suffix was added).
// refused: the job cannot be stored at all (its format names no file; why
// says so), whatever its name.
struct ChosenName
{
    wxString name;
    wxString why;
    bool refused = false;
};
// taken: whether an entry key (FolderNameKey) is in use. paged: the job is
// stored as a folder of pages named after it.
ChosenName ChooseLocalName(const wxString& listed, const wxString& format, bool paged, int jobId,
                           const FolderNaming& naming, const std::function<bool(const wxString& key)>& taken);

// The name a job new to the engine (as after a start) takes in folder: the
// one this engine's record shows it placed the job's file or page folder
// under there, when no other job takes it now; else ChooseLocalName's. The
// folder is not looked at (callers hold engine locks): the placement finds
// out whether the entry is still the job's.
ChosenName ChooseNewJobName(const PlacedFiles& placed, const wxString& folder, const std::string& tag,
                            const wxString& listed, const wxString& format, bool paged, int jobId,
                            const FolderNaming& naming,
                            const std::function<bool(const wxString& key)>& taken);

// The one Error record of a job whose listed name had to be changed (chosen.why
// not empty): it names the job, the name it is kept under and why; or of a
// job that is not stored (chosen.refused): it names the job and why.
void ReportChosenName(const ChosenName& chosen, const wxString& format, int jobId, const wxString& mailboxId,
                      const wxString& server);

// The tag of a job's file: its server, mailbox and job id.
std::string JobFileTag(const wxString& server, const wxString& mailboxId, int jobId);
// Reads a tag back; false when it is not one JobFileTag makes.
bool ReadJobFileTag(const std::string& tag, wxString& server, wxString& mailboxId, int& jobId);
// Tags an open file, or the file at a path (never through a link). False
// where the file system keeps no tags; the engine's record of what it placed
// (PlacedFiles) then says whose the file is.
bool TagJobFile(int fd, const std::string& tag);
bool TagJobFile(const wxString& path, const std::string& tag);
// Tests: every file system is taken as keeping no tags (nothing is tagged
// and no tag is read), as FAT and exFAT do; false restores tags.
void SetFileTagsOff(bool off);
// Whether the entry at path (a file or a page folder) is not this job's:
// it carries another job's tag, or carries none and is not the entry
// `placed` shows this engine put there for the job. Such an entry is never
// the job's to remove. False when nothing is there.
bool IsAnotherJobsEntry(const wxString& path, const std::string& tag, const PlacedFiles& placed);
// Whether the regular file at path holds the job tagged so: it carries the
// tag, or carries none and is the very file `placed` shows this engine put
// there for the job. A file's bytes never make it the job's.
bool HoldsJob(const wxString& path, const std::string& tag, const PlacedFiles& placed);

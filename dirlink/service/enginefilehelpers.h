#pragma once

// Small file operations the engine shares. They hold no state and take no
// engine lock.

#include <wx/string.h>

#include <sys/stat.h>

struct KnownJob;

// Creates and removes a test file in the folder; false when that fails.
bool IsFolderWritable(const wxString& folder);

// Creates (or empties) "VNTest_RWTEST.tmp" in the folder and leaves it there.
// Never follows a symbolic link and never empties anything but a regular file.
bool CreateWriteTestFile(const wxString& folder);

// The system temporary folder + "KVN6" + separator, created when missing.
wxString GetDownloadTempFolder();

// Gives a file the access of the folder that holds it.
void GrantFileAccess(const wxString& file);
// The same for an open regular file (st its fstat) that is to go into the
// folder; false when the folder cannot be read.
bool GrantFileAccess(int fd, const struct stat& st, const wxString& folder);

// printf-style diagnostics to stderr and, when open, the debug file.
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Whether a job name and format can name a file inside a mapped folder: not
// empty, no separator or control character, not "." or "..". The format may
// be empty (no extension) but obeys the same rules otherwise, and leaves room
// for a name (kMaxJobFormatBytes).
bool IsSafeJobName(const wxString& name);
bool IsSafeJobFormat(const wxString& format);
bool CanNameLocalFile(const KnownJob& job);

// True for JPEG jobs fetched page by page ("JPEG" or "jpg", any case).
bool IsJpegFormat(const wxString& format);

// A job's file name: name.format (no dot without a format).
wxString JobFileName(const wxString& name, const wxString& format);
// The job's file in a folder: folder/name.format.
wxString LocalJobFile(const wxString& folder, const wxString& name, const wxString& format);

// Whether the path is a regular file (a symbolic link is not).
bool IsRegularFile(const wxString& path);
// Whether the path is a directory (a symbolic link is not).
bool IsRealDirectory(const wxString& path);

// Deletes the path when it is a regular file; false otherwise.
bool DeleteRegularFile(const wxString& path);

// Moves a file to its target, replacing a file of that name. Across file
// systems the bytes are copied to a hidden file beside the target, which is
// then renamed, so that the target is never seen half-written.
// copied, when given, tells whether that copy was made.
bool MoveFileReplacing(const wxString& from, const wxString& to, bool* copied = nullptr);

// Moves a file to its target only when nothing has that name: a file that is
// there (also one made meanwhile, and on a folder that ignores letter case
// one whose name differs in case only) is never replaced; false with errno
// EEXIST then. Across file systems as MoveFileReplacing.
bool MoveFileNoReplace(const wxString& from, const wxString& to, bool* copied = nullptr);

// Removes from the folder the hidden copies (of MoveFileReplacing) that an
// engine which has ended left unfinished (it was killed); never one of an
// engine that runs.
void RemoveLeftPartFiles(const wxString& folder);

// Shows a mapping's health on its folder: the warning or the ok icon.
void ChangeFolderIcon(const wxString& folder, bool warning);

// The DOS packed local date and time of now, as the write test names files.
long DosDateTimeNow();

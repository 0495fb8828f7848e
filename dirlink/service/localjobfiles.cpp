// A job's files in its mapped folder: the names it is stored under, its
// page files, and their removal.

#include "dirlink/service/localjobfiles.h"

#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/folderwatcher.h"
#include "dirlink/service/jobnames.h"
#include "dirlink/service/ownchanges.h"

#include <algorithm>
#include <dirent.h>
#include <unistd.h>
#include <vector>

namespace
{

wxString PageFileName(const KnownJob& job, int page)
{
    wxString name = job.fileName + wxString::Format("_%d", page);
    if (!job.fileFormat.empty())
        name += "." + job.fileFormat;
    return name;
}

} // namespace

wxString LocalEntryKey(const KnownJob& job, const FolderNaming& naming)
{
    return FolderNameKey(IsPagedJob(job) ? job.fileName : JobFileName(job.fileName, job.fileFormat), naming);
}

bool IsPagedJob(const KnownJob& job)
{
    return IsJpegFormat(job.fileFormat) && job.pageCount >= 2;
}

int PageOfJob(const KnownJob& job, const wxString& name)
{
    const wxString prefix = job.fileName + "_";
    const wxString suffix = job.fileFormat.empty() ? wxString() : "." + job.fileFormat;
    if (name.length() <= prefix.length() + suffix.length() || !name.StartsWith(prefix) ||
        !name.EndsWith(suffix))
        return 0;
    const wxString digits = name.Mid(prefix.length(), name.length() - prefix.length() - suffix.length());
    // As "_%d" writes it: no sign, no leading zero.
    if (digits.length() > 6 || digits[0] == '0')
        return 0;
    int page = 0;
    for (wxUniChar c : digits)
    {
        if (c < '0' || c > '9')
            return 0;
        page = page * 10 + static_cast<int>(c.GetValue() - '0');
    }
    return page <= std::min(job.pageCount, kMaxJobPages) ? page : 0;
}

bool LocalJobExists(const wxString& folder, const KnownJob& job)
{
    if (!IsPagedJob(job))
        return IsRegularFile(LocalJobFile(folder, job.fileName, job.fileFormat));
    const wxString pages = folder + wxFILE_SEP_PATH + job.fileName;
    const int count = std::min(job.pageCount, kMaxJobPages);
    for (int page = 1; page <= count; ++page)
    {
        if (!IsRegularFile(pages + wxFILE_SEP_PATH + PageFileName(job, page)))
            return false;
    }
    return true;
}

bool RemoveJobFolder(const wxString& folder, const KnownJob& job)
{
    const wxString pages = folder + wxFILE_SEP_PATH + job.fileName;
    if (!IsRealDirectory(pages))
        return true;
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
    for (const wxString& name : pageFiles)
        DeleteRegularFile(pages + wxFILE_SEP_PATH + name);
    // Fails, and leaves the folder, when anything else is still in it.
    OwnChanges::Note(pages);
    if (::rmdir(std::string(pages.fn_str()).c_str()) != 0)
        OwnChanges::Take(pages);
    return true;
}

bool RemoveLocalJob(const wxString& folder, const KnownJob& job, const std::string& tag, PlacedFiles& placed)
{
    // Another mapping or engine may have put its own job's file under this
    // job's name (the job was renamed when it found it there).
    const wxString path = IsPagedJob(job) ? folder + wxFILE_SEP_PATH + job.fileName
                                          : LocalJobFile(folder, job.fileName, job.fileFormat);
    if (IsAnotherJobsEntry(path, tag, placed))
        return false;
    placed.Forget(path);
    if (IsPagedJob(job))
        return RemoveJobFolder(folder, job);
    return DeleteRegularFile(path);
}

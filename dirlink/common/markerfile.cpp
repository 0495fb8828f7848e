/*
 * Replaces the marker by deleting it and then creating it empty, so that a new file stands there
 * even when the name was already taken. The overload without arguments finds the folder, then
 * hands over to the one that takes it.
 */
#include "dirlink/common/markerfile.h"

#include "dirlink/commonsources/kvnhelper.h"
#include "kvnservices/kvnlogger.h"

#include <wx/filefn.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

const char* const kDirlinkMarkerFileName = "KVNDLWATCH_100804659.txt";

bool RecreateMarkerFile(const wxString& folder)
{
    const wxString marker = folder + wxFILE_SEP_PATH + kDirlinkMarkerFileName;
    const std::string path(marker.fn_str());
    // A marker that was not there is no failure: ENOENT goes on to the create.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        KVN_LOG_ERROR << "Cannot delete " << marker << ": " << std::strerror(errno);
        return false;
    }
    // Exclusive and without following a link: whatever appeared at the path
    // since the delete is left alone.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        KVN_LOG_ERROR << "Cannot create " << marker << ": " << std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

bool RecreateMarkerFile()
{
    wxString folder;
    if (!KVNHelper::GetPasswordDirectory(folder, true))
    {
        KVN_LOG_ERROR << "Cannot create the folder " << folder;
        return false;
    }
    return RecreateMarkerFile(folder);
}

/*
 * Plain functions over the dialog and DirlinkManager, working on the process's one server list: a
 * mapping is edited in a window, read, or changed directly.
 */
#include "dirlink/ui/dirlinkuiexports.h"

#include "dirlink/common/mappingchecks.h"
#include "dirlink/common/markerfile.h"
#include "dirlink/ui/dirlinkdialog.h"
#include "dirlink/ui/dirlinkmanager.h"
#include "kvnservices/kvnlogger.h"

#include <wx/defs.h>

int DoDirlinkUI(const MailboxIdentity& identity, const wxString& folder, wxWindow* parent)
{
    ServerSettingsList& servers = DirlinkManager::GetServers();
    auto* dialog = new DirlinkDialog(&servers, identity, folder, parent, "Kavenna");
    const int result = dialog->ShowModal();
    if (result == wxID_ABORT)
        return result;
    dialog->Destroy();
    return result;
}

int GetDirlinkStatus(const MailboxIdentity& identity, wxString& folder)
{
    MappingState state;
    DirlinkManager::GetDirlinkInfo(DirlinkManager::GetServers(), identity, folder, state);
    return state.mapped;
}

int DoDirlink(const MailboxIdentity& identity, const wxString& folder)
{
    ServerSettingsList& servers = DirlinkManager::GetServers();
    MappingState state;
    // An empty folder asks for removal: mapped 0 and FolderStatusNone. A folder that cannot be
    // written is still mapped, with FolderStatusUnreachable.
    state.mapped = folder.empty() ? 0 : 1;
    state.serverStatus = ServerStatusLoggedIn;
    state.folderStatus = folder.empty()             ? FolderStatusNone
                         : IsWritableFolder(folder) ? FolderStatusOk
                                                    : FolderStatusUnreachable;
    if (DirlinkManager::DoDirlink(servers, identity, folder, state) != 0)
    {
        KVN_LOG_ERROR << "The mapping of mailbox " << identity.mailboxName << " could not be saved";
        // The list already has the change that the file refused; reading the file again drops it.
        DirlinkManager::ReloadServers();
        return -1;
    }
    // Only after the file is written, so that the engine watching the marker finds the new
    // mapping.
    RecreateMarkerFile();
    return state.mapped;
}

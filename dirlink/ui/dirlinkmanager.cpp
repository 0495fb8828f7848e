/*
 * Keeps one server list in memory for the process and makes each mapping change through
 * ChangeMapping, either on that list or on the list that XMLReadWrite hands over while it updates
 * the file. A lookup goes by server address first and then by mailbox in that server's map.
 * DoDirlink changes the caller's list before the file, so after a failed write the two differ
 * until ReloadServers runs.
 */
#include "dirlink/ui/dirlinkmanager.h"

#include "dirlink/common/mappingchecks.h"

#include "kvnservices/kvnlogger.h"

#include <algorithm>

namespace
{

ServerSettingsList::iterator FindServer(ServerSettingsList& servers, const wxString& nameIP)
{
    return std::find_if(servers.begin(), servers.end(),
                        [&](const ServerSettings& s) { return s.m_strNameIP == nameIP; });
}

// Reads the mapping file into servers without waiting for another process
// that holds its lock: the list is read on the window's thread.
void LoadLatest(ServerSettingsList& servers)
{
    XMLReadWrite::GetInstance().ReadLatestServerSettings(servers);
}

// Maps or unmaps the mailbox in servers.
void ChangeMapping(ServerSettingsList& servers, const MailboxIdentity& identity, const wxString& folder,
                   const MappingState& state)
{
    auto server = FindServer(servers, identity.serverIP);
    if (state.mapped == 1)
    {
        MappedFolderSettings mapping;
        mapping.m_strMailboxName = identity.mailboxName;
        mapping.SetPassword(identity.password);
        mapping.m_strFolder = folder;
        mapping.m_nStatus = state.folderStatus;
        if (server != servers.end())
        {
            // Replaces an earlier mapping of the mailbox whole, so a mailbox has one folder at
            // most. The record's own name and status stay; state.serverStatus is used only when a
            // new record is made below.
            server->m_mapMappedFolders[identity.mailbox] = mapping;
        }
        else
        {
            ServerSettings record;
            record.m_strNameIP = identity.serverIP;
            record.m_strDisplayName = identity.serverName;
            record.m_nStatus = state.serverStatus;
            record.m_mapMappedFolders.emplace(identity.mailbox, mapping);
            servers.push_back(record);
        }
    }
    else if (server != servers.end())
    {
        server->m_mapMappedFolders.erase(identity.mailbox);
        // A server record is kept only while it has mappings. With mailboxes A and B mapped,
        // removing A keeps the record, and removing B then drops it together with its display name
        // and status.
        if (server->m_mapMappedFolders.empty())
            servers.erase(server);
    }
}

ServerSettingsList& LoadedServers()
{
    // Filled once, on first use; lives until the library is unloaded.
    static ServerSettingsList servers = []
    {
        ServerSettingsList list;
        LoadLatest(list);
        return list;
    }();
    return servers;
}

} // namespace

ServerSettingsList& DirlinkManager::GetServers()
{
    return LoadedServers();
}

ServerSettingsList& DirlinkManager::ReloadServers()
{
    ServerSettingsList& servers = LoadedServers();
    // Emptied in place and not replaced, so that references and pointers to the list, such as the
    // one the dialog is given, stay good. Iterators and references to its records do not survive
    // this.
    servers.clear();
    LoadLatest(servers);
    return servers;
}

void DirlinkManager::GetDirlinkInfo(ServerSettingsList& servers, const MailboxIdentity& identity,
                                    wxString& folder, MappingState& state)
{
    // Set before the lookups, so that both early returns mean "not mapped"; folder and the two
    // status fields then keep the caller's values.
    state.mapped = 0;
    auto server = FindServer(servers, identity.serverIP);
    if (server == servers.end())
        return;
    auto mapping = server->m_mapMappedFolders.find(identity.mailbox);
    if (mapping == server->m_mapMappedFolders.end())
        return;

    state.mapped = 1;
    folder = mapping->second.m_strFolder;
    state.folderStatus = mapping->second.m_nStatus;
    state.serverStatus = server->m_nStatus;
    // The passwords are compared only for a record stored as logged in; with another status that
    // status is passed on as it is. The mismatch goes into state alone, and the list keeps its
    // stored status.
    if (server->m_nStatus == ServerStatusLoggedIn && mapping->second.m_strPassword != identity.password)
    {
        KVN_LOG_ERROR << server->m_strNameIP << " Mail box not accessible due to password mismatch";
        state.serverStatus = ServerStatusPasswordMismatch;
    }
}

int DirlinkManager::DoDirlink(ServerSettingsList& servers, const MailboxIdentity& identity, wxString folder,
                              const MappingState& state)
{
    ChangeMapping(servers, identity, folder, state);
    std::string cause;
    return ChangeMappingFile(identity, folder, state, kvnplatform::LockWait(), cause);
}

void DirlinkManager::ChangeMappingList(ServerSettingsList& servers, const MailboxIdentity& identity,
                                       const wxString& folder, const MappingState& state)
{
    ChangeMapping(servers, identity, folder, state);
}

int DirlinkManager::ChangeMappingFile(const MailboxIdentity& identity, const wxString& folder,
                                      const MappingState& state, const kvnplatform::LockWait& wait,
                                      std::string& cause)
{
    // The list was read when the process first needed it; other programs
    // (the mapping tool, another window) may have changed the file since:
    // the change is made on what the file holds now, so that none of theirs
    // is undone.
    const auto change = [&](ServerSettingsList& current, std::string&)
    {
        // Removing a mapping that the file no longer holds changes nothing and still counts as
        // done.
        ChangeMapping(current, identity, folder, state);
        return true;
    };
    return XMLReadWrite::GetInstance().UpdateMapping(change, &cause, wait) ? 0 : 1;
}

bool DirlinkManager::IsMappedFolder(const ServerSettingsList& servers, const wxString& folder)
{
    // The leading :: picks the free function; without it the name would find this member, which
    // would call itself without end.
    return ::IsMappedFolder(servers, folder);
}

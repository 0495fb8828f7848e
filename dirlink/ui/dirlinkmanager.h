#pragma once

// The mapping library's view of the mapping file: the server list read once
// per process, the query "is this mailbox mapped, where, in which state", and
// the change that maps or unmaps a mailbox, made on the list and on the file.
// Called from the user-interface thread only.

#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/ui/mailboxidentity.h"

#include <cstdint>
#include <string>

struct MappingState
{
    int32_t mapped = 0;       // 1: mapped (or: map it); anything else: not mapped (or: remove)
    int32_t folderStatus = 0; // FolderMappingStatus
    int32_t serverStatus = 0; // ServerMappingStatus; 4 when the stored password differs
};

class DirlinkManager
{
public:
    // The process's server list; the first call reads the mapping file as
    // its last writer left it, without waiting for a holder of its lock;
    // later calls return the same list.
    static ServerSettingsList& GetServers();
    // Discards the list and reads the file again, as GetServers does.
    static ServerSettingsList& ReloadServers();

    // Sets state.mapped to 0, or, when the mailbox is mapped, to 1 with folder,
    // folderStatus and serverStatus filled; serverStatus becomes 4 (and an
    // error is logged) when the server record is logged in and its stored
    // password differs from identity.password.
    static void GetDirlinkInfo(ServerSettingsList& servers, const MailboxIdentity& identity, wxString& folder,
                               MappingState& state);

    // Maps (state.mapped == 1) or unmaps the mailbox in servers, and makes the
    // same change on what the file holds, read again under the lock, so that
    // what other programs stored since servers was read stays. Returns 0, or
    // 1 when the file could not be read or written (it is then as it was; the
    // list keeps the change).
    static int DoDirlink(ServerSettingsList& servers, const MailboxIdentity& identity, wxString folder,
                         const MappingState& state);

    // The part of DoDirlink that touches only the file, safe on any thread:
    // the change made on what the file holds now, under its lock, waiting for
    // another process as wait says. Returns 0, or 1 with cause (naming the
    // file or its lock) when the file is left as it was.
    static int ChangeMappingFile(const MailboxIdentity& identity, const wxString& folder,
                                 const MappingState& state, const kvnplatform::LockWait& wait,
                                 std::string& cause);
    // Maps or unmaps the mailbox in servers only.
    static void ChangeMappingList(ServerSettingsList& servers, const MailboxIdentity& identity,
                                  const wxString& folder, const MappingState& state);

    // True when any mapping of any server has exactly this folder.
    static bool IsMappedFolder(const ServerSettingsList& servers, const wxString& folder);
};

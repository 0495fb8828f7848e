#pragma once

// The engine's second worker: keeps the engine's picture of the mapping file
// current and brings every mapped folder level with its mailbox. It runs a
// pass when the mapping changed or a server or folder was found disconnected,
// and repeats a failed pass after a pause that grows from 100 ms to 30 s.

#include "dirlink/service/connectioncontrol.h"
#include "dirlink/service/dirlinkimpl.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

class ServerConnectionThread
{
public:
    static constexpr std::chrono::milliseconds kFirstPassRetry{100};
    static constexpr std::chrono::milliseconds kLongestPassRetry{30000};

    ServerConnectionThread(DirlinkImpl* engine, ConnectionControl& control);
    ~ServerConnectionThread();

    bool Run();
    // Asks the thread to end, wakes it and waits until it has ended.
    void Delete();
    bool TestDestroy() const { return m_stopRequested; }

    int Entry();
    bool UpdateDirlinkDB();
    bool UpdateServerList(std::vector<ServerEntry>& oldList, std::vector<ServerEntry>& newList,
                          KnownJobs& known);
    bool UpdateMailboxes(std::map<wxString, MailboxEntry>& oldMailboxes,
                         std::map<wxString, MailboxEntry>& newMailboxes, MailboxJobs& known);
    bool UpdateJobs();
    bool IsSupportedServer(VelkoraWrapper& wrapper);
    void RemoveFolderFromWatcher(const wxString& folder);

    // Reads the mapping file; tests give their own reader.
    using MappingReader = std::function<std::vector<ServerEntry>()>;
    static void SetMappingReader(MappingReader reader);

private:
    // Waits before a failed pass is tried again; ends early on a stop or a
    // changed mapping.
    void PauseBeforeRetry(std::chrono::milliseconds pause);
    // One mailbox of a connected server: list it, remove vanished jobs, queue
    // missing ones. Returns the listing's code.
    int SyncMailbox(const wxString& server, VelkoraWrapper& wrapper, const wxString& mailboxId,
                    const MailboxEntry& mailbox);
    // Connects a server and makes its wrapper the engine's; 0 when done
    // (an unsupported server is marked so and gets no wrapper).
    int ConnectServer(const wxString& server);
    // Under the server-list lock: the engine's record, or null.
    ServerEntry* FindServer(const wxString& server);
    MailboxEntry* FindMailbox(const wxString& server, const wxString& mailboxId);
    void SetServerState(const wxString& server, int state);

    DirlinkImpl* m_engine;
    EngineState& m_state;
    ConnectionControl& m_control;
    std::thread m_thread;
    // Folders of mappings a reload added, given their icon once the reload
    // has let go of the engine's locks.
    std::vector<wxString> m_addedFolders;
    // Wrappers of servers a reload removed, let go of once it has released
    // the engine's locks.
    std::vector<WrapperPtr> m_removedWrappers;
    std::atomic<bool> m_stopRequested{false};
};

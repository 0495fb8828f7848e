#include "dirlink/service/serverconnectionthread.h"

#include "dirlink/common/xmlreadwrite.h"
#include "dirlink/commonsources/velkorawrapper.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/folderwatcher.h"
#include "dirlink/service/jobnames.h"
#include "dirlink/service/localjobfiles.h"
#include "dirlink/service/logthrottle.h"
#include "dirlink/service/scaneventrouter.h"
#include "kvnservices/kvnlogger.h"

#include <wx/filename.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace
{

std::mutex g_readerLock;
ServerConnectionThread::MappingReader g_reader;

// False when the mapping file was refused (too large): nothing was read.
bool ReadMapping(std::vector<ServerEntry>& entries)
{
    {
        std::lock_guard<std::mutex> lock(g_readerLock);
        if (g_reader)
        {
            entries = g_reader();
            return true;
        }
    }
    // The reader holds the mapping file's mutex while it reads; no engine
    // lock is held here.
    ServerSettingsList settings;
    if (XMLReadWrite::GetInstance().ReadServerSettingsFromXML(settings) != 0)
        return false;
    entries = ToServerEntries(settings);
    return true;
}

} // namespace

void ConnectionControl::DirlinkModified()
{
    m_bDirlinkDBInitilized = false;
    wake.Set();
    KVN_LOG_DEBUG << "m_bDirlinkDBInitilized = false";
}

void ConnectionControl::ServerOrFolderDisconnected()
{
    m_bUpdateJobs = true;
    wake.Set();
    KVN_LOG_DEBUG << "m_bUpdateJobs = true";
}

void ConnectionControl::Reset()
{
    m_bDirlinkDBInitilized = false;
    m_bUpdateJobs = false;
    wake.Reset();
}

void ServerConnectionThread::SetMappingReader(MappingReader reader)
{
    std::lock_guard<std::mutex> lock(g_readerLock);
    g_reader = std::move(reader);
}

ServerConnectionThread::ServerConnectionThread(DirlinkImpl* engine, ConnectionControl& control)
    : m_engine(engine), m_state(engine->State()), m_control(control)
{
}

ServerConnectionThread::~ServerConnectionThread()
{
    Delete();
}

bool ServerConnectionThread::Run()
{
    try
    {
        m_thread = std::thread([this] { Entry(); });
    }
    catch (const std::exception&)
    {
        return false;
    }
    return true;
}

void ServerConnectionThread::Delete()
{
    m_stopRequested = true;
    m_control.wake.Set();
    if (m_thread.joinable())
        m_thread.join();
}

void ServerConnectionThread::PauseBeforeRetry(std::chrono::milliseconds pause)
{
    // Other wake-ups (a lost folder, a lost server) are retried by the pass
    // that is due anyway; only a stop or a changed mapping end the pause.
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;)
    {
        if (TestDestroy() || !m_control.m_bDirlinkDBInitilized)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return;
        m_control.wake.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                               std::chrono::milliseconds(1));
    }
}

int ServerConnectionThread::Entry()
{
    KVN_LOG_DEBUG << "Start ServerConnectionThread";
    std::chrono::milliseconds retryPause = kFirstPassRetry;
    while (!TestDestroy())
    {
        m_engine->ApplyLostServers();
        bool runPass = false;
        if (!m_control.m_bDirlinkDBInitilized)
        {
            m_control.m_bDirlinkDBInitilized = true;
            if (UpdateDirlinkDB())
            {
                m_control.m_bUpdateJobs = true;
                runPass = true;
            }
            else
            {
                m_control.m_bDirlinkDBInitilized = false;
            }
        }
        if (!runPass && m_control.m_bUpdateJobs)
            runPass = true;
        if (runPass && !TestDestroy())
        {
            m_control.m_bUpdateJobs = false;
            if (!UpdateJobs())
            {
                // A pass that keeps failing comes back after a growing pause.
                m_control.m_bUpdateJobs = true;
                PauseBeforeRetry(retryPause);
                retryPause = std::min(retryPause * 2, kLongestPassRetry);
                continue;
            }
            retryPause = kFirstPassRetry;
        }
        if (m_control.m_bDirlinkDBInitilized && !TestDestroy())
            m_control.wake.Wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    KVN_LOG_DEBUG << "End ServerConnectionThread";
    return 0;
}

bool ServerConnectionThread::UpdateDirlinkDB()
{
    std::vector<ServerEntry> newList;
    // A refused file changes nothing: the mapping stays as last read until
    // the file changes again.
    if (!ReadMapping(newList))
        return true;
    bool result = true;
    {
        std::lock_guard<std::recursive_mutex> serverLock(m_state.serverListLock);
        std::lock_guard<std::recursive_mutex> jobLock(m_state.knownJobLock);
        result = UpdateServerList(m_state.servers, newList, m_state.knownJobs);
        m_state.NoteKnownJobsChanged();
        if (!result)
            KVN_LOG_ERROR << "Falied to add the server to the ServerList";
        m_state.servers = newList;
    }
    // The removed servers' wrappers are let go of without the locks: the last
    // release closes the sessions and the connection, which talks to the
    // server; whoever still uses one closes it when that use ends.
    m_removedWrappers.clear();
    // The new mappings' folders are looked at without the locks: a folder on
    // a share that does not answer holds up nothing else.
    std::vector<wxString> added;
    added.swap(m_addedFolders);
    for (const wxString& folder : added)
    {
        if (IsFolderWritable(folder))
        {
            RemoveLeftPartFiles(folder);
            ChangeFolderIcon(folder, false);
        }
        else
            KVN_LOG_DEBUG << "Dir not writable - " << folder;
    }
    return result;
}

bool ServerConnectionThread::UpdateServerList(std::vector<ServerEntry>& oldList,
                                              std::vector<ServerEntry>& newList, KnownJobs& known)
{
    bool result = true;
    for (ServerEntry& server : newList)
    {
        auto old = std::find_if(oldList.begin(), oldList.end(),
                                [&](const ServerEntry& entry) { return entry.nameIP == server.nameIP; });
        if (old != oldList.end())
        {
            KVN_LOG_DEBUG << "Dirlink modified for server - " << server.nameIP;
            // The server's run-time state stays: a reload is no reconnect.
            server.state = old->state;
            result = UpdateMailboxes(old->mailboxes, server.mailboxes, known[server.nameIP]);
        }
        else
        {
            KVN_LOG_DEBUG << "New server added to dirlink - " << server.nameIP;
            known[server.nameIP] = MailboxJobs();
            server.state = kServerToConnect;
            std::map<wxString, MailboxEntry> none;
            result = UpdateMailboxes(none, server.mailboxes, known[server.nameIP]);
        }
    }
    for (const ServerEntry& old : oldList)
    {
        const bool kept = std::any_of(newList.begin(), newList.end(),
                                      [&](const ServerEntry& entry) { return entry.nameIP == old.nameIP; });
        if (kept || !known.count(old.nameIP))
            continue;
        for (const auto& mailbox : old.mailboxes)
            RemoveFolderFromWatcher(mailbox.second.folder);
        known.erase(old.nameIP);
        WrapperPtr removed = m_engine->Wrappers().Remove(old.nameIP);
        if (removed)
        {
            KVN_LOG_DEBUG << " Removed server " << old.nameIP;
            // Let go of once the reload has released the engine's locks.
            m_removedWrappers.push_back(std::move(removed));
        }
    }
    return result;
}

bool ServerConnectionThread::UpdateMailboxes(std::map<wxString, MailboxEntry>& oldMailboxes,
                                             std::map<wxString, MailboxEntry>& newMailboxes,
                                             MailboxJobs& known)
{
    for (auto& entry : newMailboxes)
    {
        MailboxEntry& mailbox = entry.second;
        mailbox.state = kMailboxInStep;
        auto old = oldMailboxes.find(entry.first);
        if (old == oldMailboxes.end())
        {
            KVN_LOG_DEBUG << " New folder mapping - " << entry.first << " " << mailbox.folder;
            known[entry.first] = JobMap();
            mailbox.state = kMailboxToSync;
            m_addedFolders.push_back(mailbox.folder);
        }
        else if (old->second.folder != mailbox.folder)
        {
            RemoveFolderFromWatcher(old->second.folder);
            // The jobs known for the old folder are not in the new one.
            known[entry.first] = JobMap();
            mailbox.state = kMailboxToSync;
            KVN_LOG_DEBUG << " Folder mapping modified - " << entry.first << " " << mailbox.folder;
        }
        else
        {
            // Unchanged mapping: its run-time state stays.
            mailbox.state = old->second.state;
            if (mailbox.password != old->second.password)
                mailbox.state = kMailboxToSync;
        }
    }
    for (const auto& old : oldMailboxes)
    {
        if (newMailboxes.count(old.first))
            continue;
        RemoveFolderFromWatcher(old.second.folder);
        known.erase(old.first);
    }
    return true;
}

void ServerConnectionThread::RemoveFolderFromWatcher(const wxString& folder)
{
    int count = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(m_state.serverListLock);
        for (const ServerEntry& server : m_state.servers)
        {
            for (const auto& mailbox : server.mailboxes)
            {
                if (mailbox.second.folder == folder && ++count >= 2)
                    break;
            }
            if (count >= 2)
                break;
        }
    }
    if (count < 2)
        FolderWatcher::Instance().RemoveEntry(folder);
}

bool ServerConnectionThread::IsSupportedServer(VelkoraWrapper& wrapper)
{
    wxString value = wrapper.GetServerDictionaryValue("ZLCSYSVERNUM");
    if (value.empty())
    {
        value = wrapper.GetServerDictionaryValue("ZLCSYSVER").Left(2);
        value.Trim(true).Trim(false);
    }
    unsigned version = 0;
    for (wxUniChar c : value)
    {
        if (c < '0' || c > '9')
            break;
        version = version * 10 + static_cast<unsigned>(c.GetValue() - '0');
        if (version > 100000)
            break;
    }
    if (version > 9)
        return true;
    const wxString name = wxString::FromUTF8(wrapper.GetServerName().c_str());
    KVN_LOG_REPEATED(SeverityLevel::Error, "version " + name,
                     "Server " << name << wxString::Format(" with server version %u not supported", version));
    return false;
}

int ServerConnectionThread::SyncMailbox(const wxString& server, VelkoraWrapper& wrapper,
                                        const wxString& mailboxId, const MailboxEntry& mailbox)
{
    // The listing and the file work run without engine locks, so that a
    // slow server or disk holds up no other server's events; the result is
    // applied under the locks only if the mapping is still the one listed.
    JobMap listed;
    if (!IsSupportedServer(wrapper))
        return kVelkoraNotAvailable;
    const int rc =
        m_engine->Downloader().GetAllJobDetailsFromServer(wrapper, mailboxId, mailbox.password, listed);
    if (rc != 0)
        return rc;

    // Jobs gone from the server lose their local files.
    JobMap before;
    {
        std::lock_guard<std::recursive_mutex> jobLock(m_state.knownJobLock);
        before = m_state.knownJobs[server][mailboxId];
    }
    for (const auto& job : before)
    {
        if (!listed.count(job.first) && CanNameLocalFile(job.second))
            RemoveLocalJob(mailbox.folder, job.second, JobFileTag(server, mailboxId, job.first),
                           m_state.Placed());
    }

    std::vector<std::pair<int, KnownJob>> toCheck; // listed jobs, and whether known
    std::set<int> wasKnown;
    // Found once per folder, without the locks.
    const FolderNaming naming = NamingOfFolder(mailbox.folder);
    std::vector<std::pair<int, ChosenName>> renamed;
    {
        std::lock_guard<std::recursive_mutex> serverLock(m_state.serverListLock);
        MailboxEntry* current = FindMailbox(server, mailboxId);
        if (!current || current->folder != mailbox.folder || current->password != mailbox.password)
            return kVelkoraNotAvailable; // changed meanwhile: the next pass lists it again
        std::lock_guard<std::recursive_mutex> jobLock(m_state.knownJobLock);
        JobMap& known = m_state.knownJobs[server][mailboxId];

        // Known jobs keep the names they are stored under; new ones get a
        // name that no other job of the folder uses.
        std::set<wxString> used = m_state.LocalNamesInFolder(mailbox.folder);
        for (const auto& job : known)
            used.erase(LocalEntryKey(job.second, naming));
        for (auto& job : listed)
        {
            if (TestDestroy())
                return kVelkoraNotAvailable;
            auto earlier = known.find(job.first);
            if (earlier != known.end())
            {
                job.second.fileName = earlier->second.fileName;
                job.second.inFolder = earlier->second.inFolder;
            }
            else
            {
                ChosenName chosen = ChooseNewJobName(
                    m_state.Placed(), mailbox.folder, JobFileTag(server, mailboxId, job.first),
                    job.second.listedName, job.second.fileFormat, IsPagedJob(job.second), job.first, naming,
                    [&](const wxString& key) { return used.count(key) != 0; });
                job.second.fileName = chosen.name;
                if (!chosen.why.empty())
                    renamed.emplace_back(job.first, std::move(chosen));
            }
            used.insert(LocalEntryKey(job.second, naming));
        }
        // A job an event brought in after the listing stays known.
        for (const auto& job : known)
        {
            if (!listed.count(job.first) && !before.count(job.first))
                listed.insert(job);
        }
        for (const auto& job : listed)
        {
            if (known.count(job.first))
                wasKnown.insert(job.first);
            toCheck.push_back(job);
        }
        known = listed;
        m_state.NoteKnownJobsChanged();
        current->state = kMailboxInStep;
    }

    for (const auto& job : renamed)
        ReportChosenName(job.second, listed[job.first].fileFormat, job.first, mailboxId, server);
    for (const auto& job : toCheck)
    {
        if (!wasKnown.count(job.first) || !LocalJobExists(mailbox.folder, job.second))
            m_engine->QueueNewJob(job.first, server, false);
    }
    ChangeFolderIcon(mailbox.folder, false);
    return 0;
}

MailboxEntry* ServerConnectionThread::FindMailbox(const wxString& server, const wxString& mailboxId)
{
    ServerEntry* entry = FindServer(server);
    if (!entry)
        return nullptr;
    auto mailbox = entry->mailboxes.find(mailboxId);
    return mailbox == entry->mailboxes.end() ? nullptr : &mailbox->second;
}

ServerEntry* ServerConnectionThread::FindServer(const wxString& server)
{
    for (ServerEntry& entry : m_state.servers)
    {
        if (entry.nameIP == server)
            return &entry;
    }
    return nullptr;
}

void ServerConnectionThread::SetServerState(const wxString& server, int state)
{
    std::lock_guard<std::recursive_mutex> serverLock(m_state.serverListLock);
    if (ServerEntry* entry = FindServer(server))
        entry->state = state;
}

int ServerConnectionThread::ConnectServer(const wxString& server)
{
    // Runs without engine locks: a connect to a server that does not answer
    // takes seconds.
    WrapperPtr wrapper = m_engine->CreateWrapper();
    const std::string address(server.mb_str());
    int error = wrapper->Connect(address.c_str(), "guest", "");
    if (error != 0)
    {
        KVN_LOG_REPEATED(SeverityLevel::Trace, "connect " + server, "Failed to connect to server " << server);
        return error;
    }
    LogThrottle::Errors().Forget("connect " + server);
    if (!IsSupportedServer(*wrapper))
    {
        KVN_LOG_REPEATED(SeverityLevel::Error, "unsupported " + server, "unsupported server" << server);
        SetServerState(server, kServerUnsupported);
        return 0;
    }
    error = wrapper->OpenScanSession();
    if (error != 0)
    {
        KVN_LOG_REPEATED(SeverityLevel::Error, "session " + server,
                         "Failed to open scan session for  " << server);
        return error;
    }
    WrapperPtr previous;
    {
        std::lock_guard<std::recursive_mutex> serverLock(m_state.serverListLock);
        // A server dropped from the mapping meanwhile gets no wrapper.
        if (!FindServer(server))
            return 0;
        previous = m_engine->Wrappers().Put(server, wrapper);
    }
    // The wrapper it replaces is let go of without the lock: its release
    // closes the connection, which talks to the server.
    previous.reset();
    if (wrapper->SubscribeScanEvents(ScanEventRouter::Callback()) != 0)
        KVN_LOG_REPEATED(SeverityLevel::Error, "subscribe " + server,
                         "Failed to subscribe for scan events for server " << server);
    error = m_engine->Monitor().MonitorServer(server);
    if (error != 0)
        KVN_LOG_REPEATED(SeverityLevel::Error, "monitor start " + server,
                         "Failed to initialize monitor server for server " << server);
    return error;
}

bool ServerConnectionThread::UpdateJobs()
{
    // The servers as they are now; each is connected and listed without the
    // engine's locks, and what it brings is applied under them.
    std::vector<std::pair<wxString, int>> servers;
    {
        std::lock_guard<std::recursive_mutex> serverLock(m_state.serverListLock);
        for (const ServerEntry& server : m_state.servers)
            servers.emplace_back(server.nameIP, server.state);
    }
    bool passResult = true;
    bool folderFailed = false;

    for (const auto& server : servers)
    {
        const wxString& name = server.first;
        if (TestDestroy())
            return false;
        bool listingFailed = false;
        if (server.second == kServerToConnect && ConnectServer(name) != 0)
        {
            passResult = false;
            SetServerState(name, kServerToConnect);
            continue;
        }

        WrapperPtr wrapper = m_engine->GetWrapper(name);
        if (!wrapper)
            continue;
        std::map<wxString, MailboxEntry> mailboxes;
        {
            std::lock_guard<std::recursive_mutex> serverLock(m_state.serverListLock);
            const ServerEntry* entry = FindServer(name);
            if (!entry)
                continue;
            mailboxes = entry->mailboxes;
        }
        for (const auto& entry : mailboxes)
        {
            const MailboxEntry& mailbox = entry.second;
            if (TestDestroy())
                return false;
            if (mailbox.state == kMailboxInStep)
                continue;
            if (IsFolderWritable(mailbox.folder))
            {
                if (FolderWatcher::Instance().GetWatchedPaths().Index(mailbox.folder + wxFILE_SEP_PATH,
                                                                      true) == wxNOT_FOUND)
                    FolderWatcher::Instance().AddEntry(mailbox.folder);
                // Any failed listing fails the pass, so that it is retried.
                if (SyncMailbox(name, *wrapper, entry.first, mailbox) != 0)
                    listingFailed = true;
            }
            else
            {
                if (mailbox.state != kMailboxFolderNotAccessible)
                    KVN_LOG_DEBUG << "Folder " << mailbox.folder << " is not accessible";
                std::lock_guard<std::recursive_mutex> serverLock(m_state.serverListLock);
                MailboxEntry* current = FindMailbox(name, entry.first);
                if (current && current->folder == mailbox.folder)
                    current->state = kMailboxFolderNotAccessible;
                folderFailed = true;
            }
        }
        if (listingFailed || folderFailed)
            passResult = false;
        SetServerState(name, kServerConnected);
    }
    return passResult;
}

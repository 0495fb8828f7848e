#include "dirlink/systemtrayicon/syncservicecontrol.h"

#include "dirlink/service/enginelock.h"
#include "kvnservices/kvnlogger.h"
#include "platform/folderwalk.h"
#include "platform/programdata.h"
#include "platform/servicemanager.h"
#include "platform/textconv.h"
#include "platform/username.h"

#include <wx/filename.h>
#include <wx/stdpaths.h>

#include <chrono>
#include <csignal>

using namespace kvnplatform;

const wxChar kSyncServiceName[] = wxS("Torvo Mailbox Synchronization");

namespace
{

const wxChar kServiceProgram[] = wxS("kvnsyncservice");

// Closes a manager or service handle when the scope ends.
class ScopedServiceHandle
{
public:
    explicit ScopedServiceHandle(SC_HANDLE handle = nullptr) : m_handle(handle) {}
    ~ScopedServiceHandle()
    {
        if (m_handle)
            CloseServiceHandle(m_handle);
    }
    ScopedServiceHandle(const ScopedServiceHandle&) = delete;
    ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;

    SC_HANDLE get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

// Why a process that this user may not signal (another user's) is not
// stopped, for the user.
wxString MayNotSignal(const ProcessHandle& process)
{
    return wxString::Format(wxS("process %ld belongs to the user %s, and this user may not signal it"),
                            static_cast<long>(process.GetPid()),
                            wxString::FromUTF8(ShownUserName(process.GetOwner())));
}

// Why a process that was asked to end still runs, for the user.
wxString StillRuns(pid_t pid, int waitedMs)
{
    wxString text = wxString::Format(wxS("process %ld was asked to end and still runs after %d ms"),
                                     static_cast<long>(pid), waitedMs);
    unsigned long long startTime = 0;
    char state = 0;
    if (ReadProcessStat(pid, startTime, state) && (state == 'T' || state == 't'))
        text +=
            wxS(": it is suspended (stopped by a signal or a debugger), and ends only once it is continued");
    return text;
}

// The engine folder of the configuration directory, reached through
// descriptors: its lock is looked at through the folder's descriptor, never
// through a link that the user whose directory it is put in its place.
ReachedFolder ReachEngineFolder()
{
    return ReachFolder(ToUtf8(SyncServiceControl::ConfigFolder() + wxS("Dirlink")), MissingFolders::Allow);
}

SC_HANDLE OpenManager()
{
    SC_HANDLE manager = OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS);
    if (!manager)
        KVN_LOG_ERROR << "Cannot open the service manager, error " << GetLastServiceError();
    return manager;
}

} // namespace

SyncServiceControl::SyncServiceControl(const wxString& binaryPath, int pollIntervalMs, int waitLimitMs)
    : m_binaryPath(binaryPath), m_pollIntervalMs(pollIntervalMs), m_waitLimitMs(waitLimitMs)
{
}

wxString SyncServiceControl::DefaultBinaryPath()
{
    wxFileName program(wxStandardPaths::Get().GetExecutablePath());
    program.MakeAbsolute();
    program.SetFullName(kServiceProgram);
    return program.GetFullPath();
}

wxString SyncServiceControl::QuotedCommandLine(const wxString& path)
{
    wxString escaped = path;
    escaped.Replace(wxS("\\"), wxS("\\\\"));
    escaped.Replace(wxS("\""), wxS("\\\""));
    return wxS("\"") + escaped + wxS("\"");
}

void SyncServiceControl::EnsureInstalledAndRunning()
{
    if (!IsInstalled())
        Install();
    ScopedServiceHandle manager(OpenManager());
    if (!manager)
        return;
    ScopedServiceHandle service(OpenService(manager.get(), kSyncServiceName, SERVICE_ALL_ACCESS));
    ServiceStatus status;
    if (service && QueryServiceStatus(service.get(), status) && status.currentState == SERVICE_RUNNING)
        return;
    Start();
}

bool SyncServiceControl::IsManagerAvailable() const
{
    return static_cast<bool>(
        ScopedServiceHandle(OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS)));
}

bool SyncServiceControl::IsInstalled() const
{
    ScopedServiceHandle manager(OpenSCManager(wxString(), wxString(), SC_MANAGER_ALL_ACCESS));
    if (!manager)
        return false;
    ScopedServiceHandle service(OpenService(manager.get(), kSyncServiceName, SERVICE_ALL_ACCESS));
    return static_cast<bool>(service);
}

bool SyncServiceControl::Install() const
{
    // The program must be named absolutely: a relative name would be looked
    // up wherever the manager runs it from.
    if (!wxFileName(m_binaryPath).IsAbsolute())
    {
        KVN_LOG_ERROR << "The service program " << m_binaryPath << " is not an absolute path";
        return false;
    }
    ScopedServiceHandle manager(OpenManager());
    if (!manager)
        return false;
    ScopedServiceHandle service(CreateService(
        manager.get(), kSyncServiceName, kSyncServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
        SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, QuotedCommandLine(m_binaryPath), wxString()));
    if (!service)
    {
        KVN_LOG_ERROR << "Cannot install the service, error " << GetLastServiceError();
        return false;
    }
    KVN_LOG_DEBUG << "Installed the service " << wxString(kSyncServiceName) << ": " << m_binaryPath;
    return true;
}

wxString SyncServiceControl::ConfigFolder()
{
    return kvnplatform::ProgramDataFolder() + wxS("Kavenna/");
}

bool SyncServiceControl::EngineRuns(ProcessHandle* engine)
{
    if (engine)
        *engine = ProcessHandle();
    const ReachedFolder folder = ReachEngineFolder();
    // A folder whose way cannot be trusted cannot tell: taken as one where an
    // engine may run, so that a stop fails and says why (EndUnrecordedEngine).
    if (!folder.problem.empty())
        return true;
    if (!folder.whole)
        return false;
    return RunLock::IsTaken(FromUtf8(folder.folder.Path() + "/Engine.lock"), engine);
}

bool SyncServiceControl::Start()
{
    ScopedServiceHandle manager(OpenManager());
    if (!manager)
        return false;
    ScopedServiceHandle service(OpenService(manager.get(), kSyncServiceName, SERVICE_ALL_ACCESS));
    if (!service)
    {
        KVN_LOG_ERROR << "Cannot open the service, error " << GetLastServiceError();
        return false;
    }
    ServiceStatus status;
    if (QueryServiceStatus(service.get(), status) &&
        (status.currentState == SERVICE_START_PENDING || status.currentState == SERVICE_RUNNING))
        return true;
    // One engine per configuration directory: one that runs unknown to the
    // records (they were lost or damaged) is not joined by another.
    ProcessHandle engine;
    if (EngineRuns(&engine))
    {
        KVN_LOG_WARNING << "A folder engine of this configuration directory already runs (process "
                        << engine.GetPid() << "); the service is not started";
        return true;
    }
    if (!StartService(service.get()))
    {
        KVN_LOG_ERROR << "Cannot start the service, error " << GetLastServiceError();
        return false;
    }
    int waitedMs = 0;
    while (QueryServiceStatus(service.get(), status) && status.currentState == SERVICE_START_PENDING)
    {
        if (!PollWait(waitedMs))
        {
            KVN_LOG_WARNING << "The service still starts after " << waitedMs << " ms; no longer waiting";
            return false;
        }
    }
    const bool running = status.currentState == SERVICE_RUNNING;
    KVN_LOG_DEBUG << "Service start: state " << status.currentState << ", process " << status.processId;
    return running;
}

bool SyncServiceControl::Stop()
{
    m_failure.clear();
    if (IsInstalled() && !StopService())
        return false;
    return EndUnrecordedEngine();
}

bool SyncServiceControl::EndUnrecordedEngine()
{
    const ReachedFolder folder = ReachEngineFolder();
    if (!folder.problem.empty())
    {
        m_failure = wxS("the engine's lock is not looked at: ") + FromUtf8(folder.problem);
        KVN_LOG_WARNING << "The folder engine is not stopped: " << m_failure;
        return false;
    }
    ProcessHandle engine;
    if (!EngineRuns(&engine))
        return true;
    const wxString lockFile = EngineLockFile(ConfigFolder());
    // On another user's configuration directory (root's stop), only a
    // process of that user's is the engine's: a process of root's or of a
    // third user that is seen there is not signalled.
    const uid_t self = ::geteuid();
    const bool ofAnotherUser = self == 0 && folder.owner != 0;
    pid_t asked = 0;     // the holder last asked to end
    pid_t lastEnded = 0; // a holder that ended while the lock stayed taken
    int waitedMs = 0;
    for (;;)
    {
        if (engine.IsOk() && engine.GetPid() != asked)
        {
            if (ofAnotherUser && engine.GetOwner() != folder.owner)
            {
                m_failure = wxString::Format(
                    wxS("process %ld holds the engine's lock of a configuration directory of the user %s, "
                        "but runs as the user %s; it is not signalled"),
                    static_cast<long>(engine.GetPid()), FromUtf8(ShownUserName(folder.owner)),
                    FromUtf8(ShownUserName(engine.GetOwner())));
                KVN_LOG_WARNING << "The folder engine is not stopped: " << m_failure;
                return false;
            }
            if (!engine.MaySignal())
            {
                // Only its user, or root, may end it: no wait would help.
                m_failure = MayNotSignal(engine);
                KVN_LOG_WARNING
                    << "A folder engine of this configuration directory runs unknown to the service: "
                    << m_failure;
                return false;
            }
            KVN_LOG_WARNING << "A folder engine of this configuration directory runs unknown to the service "
                               "(process "
                            << engine.GetPid() << "); it is asked to end";
            if (engine.Signal(SIGTERM))
                asked = engine.GetPid();
        }
        if (!PollWait(waitedMs))
        {
            if (engine.IsRunning())
                m_failure = StillRuns(engine.GetPid(), waitedMs);
            else if (lastEnded != 0)
                m_failure = wxString::Format(wxS("process %ld ended, but %s is still locked, and no process "
                                                 "that this user can see holds it"),
                                             static_cast<long>(lastEnded), lockFile);
            else
                m_failure = wxString::Format(
                    wxS("%s is still locked, and no process that this user can see holds it"), lockFile);
            KVN_LOG_WARNING << "The folder engine still runs after " << waitedMs
                            << " ms; no longer waiting: " << m_failure;
            return false;
        }
        // The lock may outlive the process asked: another one that shares
        // its open file holds it on, and is asked in turn.
        ProcessHandle holder;
        if (!EngineRuns(&holder))
            return true;
        if (asked != 0 && engine.GetPid() == asked && !engine.IsRunning())
            lastEnded = asked;
        if (holder.IsOk() || !engine.IsRunning())
            engine = std::move(holder);
    }
}

bool SyncServiceControl::StopService()
{
    ScopedServiceHandle manager(OpenManager());
    if (!manager)
        return false;
    ScopedServiceHandle service(OpenService(manager.get(), kSyncServiceName, SERVICE_ALL_ACCESS));
    if (!service)
    {
        KVN_LOG_ERROR << "Cannot open the service, error " << GetLastServiceError();
        return false;
    }
    ServiceStatus status;
    if (QueryServiceStatus(service.get(), status) && status.currentState == SERVICE_STOPPED)
        return true;
    const ProcessHandle process = ProcessHandle::OpenOfAnyUser(static_cast<pid_t>(status.processId));
    if (process.IsOk() && !process.MaySignal())
    {
        // Only its user, or root, may stop it: no wait would help.
        m_failure = MayNotSignal(process);
        KVN_LOG_WARNING << "The service is not stopped: " << m_failure;
        return false;
    }
    // A stop that is pending is asked again: the one before may not have
    // been heard (its process suspended, or ignoring it then).
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, status))
    {
        const uint32_t error = GetLastServiceError();
        if (error == ERROR_SERVICE_NOT_ACTIVE)
            return true;
        if (error == ERROR_ACCESS_DENIED)
        {
            // Whoever may write the run record could have named any
            // process there; the engine's lock tells which one runs it.
            KVN_LOG_WARNING << "The service's run record names process " << status.processId
                            << ", which is not of the one user who may have written the record; it is not "
                               "signalled";
            return true;
        }
        m_failure = wxString::Format(wxS("the service manager did not stop it (error %lu)"),
                                     static_cast<unsigned long>(error));
        KVN_LOG_ERROR << "Cannot stop the service, error " << error;
        return false;
    }
    int waitedMs = 0;
    while (QueryServiceStatus(service.get(), status) && status.currentState == SERVICE_STOP_PENDING)
    {
        if (!PollWait(waitedMs))
        {
            m_failure = StillRuns(static_cast<pid_t>(status.processId), waitedMs);
            KVN_LOG_WARNING << "The service still stops after " << waitedMs << " ms; no longer waiting";
            return false;
        }
    }
    KVN_LOG_DEBUG << "Service stop: state " << status.currentState;
    return status.currentState == SERVICE_STOPPED;
}

bool SyncServiceControl::Uninstall()
{
    m_failure.clear();
    if (!IsInstalled())
        return true;
    ScopedServiceHandle manager(OpenManager());
    if (!manager)
        return false;
    ScopedServiceHandle service(OpenService(manager.get(), kSyncServiceName, SERVICE_ALL_ACCESS));
    // Looked at before the service is stopped: a removal that cannot be
    // done leaves the service as it was.
    const wxString inTheWay = service ? ServiceFileInTheWay(service.get()) : wxString();
    if (!inTheWay.empty())
    {
        m_failure =
            inTheWay + wxS(" is not a file the service manager made (a folder, a link or a special file "
                           "is in its place); it is left as it is");
        KVN_LOG_ERROR << "Cannot remove the service: " << m_failure;
        return false;
    }
    if (!Stop())
        return false;
    if (!service || !DeleteService(service.get()))
    {
        KVN_LOG_ERROR << "Cannot remove the service, error " << GetLastServiceError();
        return false;
    }
    KVN_LOG_DEBUG << "Removed the service " << wxString(kSyncServiceName);
    return true;
}

void SyncServiceControl::Cancel()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_cancelled = true;
    m_wake.notify_all();
}

bool SyncServiceControl::PollWait(int& waitedMs)
{
    if (waitedMs >= m_waitLimitMs)
        return false;
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_wake.wait_for(lock, std::chrono::milliseconds(m_pollIntervalMs), [this] { return m_cancelled; }))
        return false;
    waitedMs += m_pollIntervalMs;
    return true;
}

#include "platform/servicemanager.h"

#include "platform/atomicfile.h"
#include "platform/folderwalk.h"
#include "platform/processlist.h"
#include "platform/programdata.h"
#include "platform/textconv.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvnplatform
{

// The service folder of a manager and of its services: reached once through
// descriptors, and used through its descriptor from then on (a folder that
// is not there yet is made by the first record). Whoever may change the way
// to it (the user whose configuration directory it is) cannot lead the
// manager elsewhere afterwards.
struct ServiceFolderPlace
{
    std::string shown;           // its path, for messages, with a trailing '/'
    FolderDescriptor descriptor; // open once it is there
    std::string access;          // where files are named: the descriptor's path, with a trailing '/'
    std::mutex reaching;         // guards descriptor and access once the manager is open
};

struct ServiceHandleData
{
    bool manager = false;
    std::shared_ptr<ServiceFolderPlace> place;
    std::string folder;   // where its files are named (place->access), with a trailing '/'
    wxString name;        // services only
    std::string baseName; // record file name without extension
};

namespace
{

thread_local uint32_t t_lastError = ERROR_SUCCESS;
std::atomic<int> g_stopWaitMs{2000};
// How long a start that is given up waits for the process it made to end.
constexpr int kStartAbandonWaitMs = 5000;

bool Fail(uint32_t error)
{
    t_lastError = error;
    return false;
}

std::nullptr_t FailHandle(uint32_t error)
{
    t_lastError = error;
    return nullptr;
}

// Reaches the service folder, or with make makes it when it is not there
// yet, through the walk that checks its way, and names its files through its
// descriptor from then on (access: where its files are named). A folder that
// was not there when the manager was opened is never looked for by name.
bool ReachServiceFolder(ServiceFolderPlace& place, bool make, std::string& access)
{
    const std::lock_guard<std::mutex> lock(place.reaching);
    access = place.access;
    if (place.descriptor.IsOpen())
        return true;
    ReachedFolder reached = ReachFolder(place.shown, make ? MissingFolders::Make : MissingFolders::Refuse);
    if (!reached.Reached() || !reached.whole)
        return false;
    place.descriptor = std::move(reached.folder);
    place.access = place.descriptor.Path() + "/";
    access = place.access;
    return true;
}

// Whether this user may change the folder, or create it where it is
// missing: the nearest folder on its path that is there must be writable.
bool MayMakeOrChange(const std::string& folder)
{
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    for (;;)
    {
        struct stat info;
        if (::stat(path.c_str(), &info) == 0)
        {
            if (!S_ISDIR(info.st_mode))
                return false;
            return ::access(path.c_str(),
                            path.size() + 1 >= folder.size() ? R_OK | W_OK | X_OK : W_OK | X_OK) == 0;
        }
        if (errno != ENOENT)
            return false;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return false;
        path.resize(slash);
    }
}

// Service names compare ignoring case; the record's file name is the lower-
// case name with characters that would leave the folder replaced.
std::string RecordBaseName(const wxString& name)
{
    wxString file;
    for (wxUniChar c : name.Lower())
    {
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            file += '_';
        else
            file += c;
    }
    if (file.empty() || file.StartsWith(wxS(".")))
        file = wxS("_") + file;
    return ToUtf8(file);
}

using KeyValues = std::map<std::string, std::string>;

// The most a record may hold: a few lines of names and a command line.
constexpr size_t kMaxRecordBytes = 64 * 1024;

// Who may have written a record: its owner alone, or more users than one.
struct RecordWriter
{
    bool sole = false; // uid alone may have written it
    uid_t uid = 0;     // the owner of the file
};

// The file's owner is its sole writer when the folder it is in belongs to
// the same user, and no one else may change either: neither write the file
// nor give it another name, nor replace it in the folder (a folder others
// may write is safe only when it is sticky).
RecordWriter WriterOf(const struct stat& folder, const struct stat& file)
{
    RecordWriter writer;
    writer.uid = file.st_uid;
    const bool folderShared = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
    const bool fileShared = (file.st_mode & (S_IWGRP | S_IWOTH)) != 0 || file.st_nlink != 1;
    writer.sole = folder.st_uid == file.st_uid && !folderShared && !fileShared;
    return writer;
}

// Reads a record: only a regular file that is no link, without waiting on
// it (a FIFO put in its place), and only up to kMaxRecordBytes; anything
// else is no record. The file is opened in the folder whose owner is
// looked at, so that both belong to the same moment.
bool ReadRecordFile(const std::string& path, std::string& text, RecordWriter* writer = nullptr)
{
    const size_t slash = path.rfind('/');
    const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return false;
    const int fd = ::openat(folder, path.c_str() + slash + 1, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat folderInfo;
    const bool folderKnown = ::fstat(folder, &folderInfo) == 0;
    ::close(folder);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = folderKnown && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              static_cast<unsigned long long>(info.st_size) <= kMaxRecordBytes;
    if (ok && writer)
        *writer = WriterOf(folderInfo, info);
    text.clear();
    char buffer[4096];
    while (ok)
    {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = n == 0;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        // It may have grown since it was measured.
        ok = text.size() <= kMaxRecordBytes;
    }
    ::close(fd);
    return ok;
}

bool ReadKeyValues(const std::string& path, KeyValues& values, RecordWriter* writer = nullptr)
{
    std::string text;
    if (!ReadRecordFile(path, text, writer))
        return false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
    {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

std::string FormatKeyValues(const KeyValues& values)
{
    std::string text;
    for (const auto& [key, value] : values)
    {
        std::string clean = value;
        for (char& c : clean)
            if (c == '\n' || c == '\r')
                c = ' ';
        text += key + "=" + clean + "\n";
    }
    return text;
}

// Writes a whole file through a temporary beside it. With exclusive, fails
// (EEXIST) when the file exists already.
bool WriteFileAtomically(const std::string& path, const std::string& text, bool exclusive)
{
    return WriteFileReplacing(path, text, 0666, exclusive);
}

uint32_t ToNumber(const std::string& text)
{
    try
    {
        return static_cast<uint32_t>(std::stoul(text));
    }
    catch (const std::exception&)
    {
        return 0;
    }
}

std::string RecordPath(const ServiceHandleData& service)
{
    return service.folder + service.baseName + ".service";
}

std::string RunPath(const ServiceHandleData& service)
{
    return service.folder + service.baseName + ".run";
}

std::string LogPath(const ServiceHandleData& service)
{
    return service.folder + service.baseName + ".log";
}

// The lock file of the run record (FileUpdateLock's, beside it).
std::string RunLockName(const ServiceHandleData& service)
{
    return service.baseName + ".run.lock";
}

bool IsService(SC_HANDLE handle)
{
    return handle != nullptr && !handle->manager;
}

std::string ExecutableOf(pid_t pid)
{
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::string();
    std::string path(target, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

// The recorded process of a service, when it still lives and is still the
// program that was started.
struct RunRecord
{
    pid_t pid = 0;
    unsigned long long startTime = 0;
    std::string executable;
    bool stopRequested = false;
    // Written before the program is executed: until the starter has seen
    // what the process runs, the number and the start time alone name it.
    bool starting = false;
    RecordWriter writer;

    bool SameProcess(const RunRecord& other) const
    {
        return pid == other.pid && startTime == other.startTime;
    }
};

bool ReadRunRecord(const ServiceHandleData& service, RunRecord& run)
{
    KeyValues values;
    if (!ReadKeyValues(RunPath(service), values, &run.writer))
        return false;
    run.pid = static_cast<pid_t>(ToNumber(values["pid"]));
    try
    {
        run.startTime = std::stoull(values["start"]);
    }
    catch (const std::exception&)
    {
        run.startTime = 0;
    }
    run.executable = values["exe"];
    run.stopRequested = values["stop"] == "1";
    run.starting = values["starting"] == "1";
    return run.pid > 0;
}

bool WriteRunRecord(const ServiceHandleData& service, const RunRecord& run)
{
    KeyValues values;
    values["pid"] = std::to_string(run.pid);
    values["start"] = std::to_string(run.startTime);
    values["exe"] = run.executable;
    values["stop"] = run.stopRequested ? "1" : "0";
    if (run.starting)
        values["starting"] = "1";
    return WriteFileAtomically(RunPath(service), FormatKeyValues(values), false);
}

bool IsAlive(const RunRecord& run)
{
    unsigned long long startTime = 0;
    char state = 0;
    if (!ReadProcessStat(run.pid, startTime, state) || state == 'Z' || state == 'X')
        return false;
    if (startTime != run.startTime)
        return false; // the number now belongs to another process
    if (run.starting)
        return true; // not yet running the program it was started for
    // A process that is ending has already lost its executable's link but
    // still runs; with the same start time it is still the service.
    const std::string executable = ExecutableOf(run.pid);
    return executable.empty() || executable == run.executable;
}

// Whether the process the run record names may be signalled on its word.
// Whoever may write the record may name any process in it, with the start
// time and program anyone can read: the process is believed only when it
// runs as the one user who may have written the record, so that a record
// of another user's never has a process of the caller's or of a third user
// signalled. A user who may signal only processes of its own believes its
// own record even where its group may write it.
bool MaySignalOnTheRecordsWord(const RunRecord& run, uid_t processOwner)
{
    if (run.writer.sole && processOwner == run.writer.uid)
        return true;
    const uid_t self = ::geteuid();
    return self != 0 && processOwner == self && run.writer.uid == self;
}

bool ReadRecord(const ServiceHandleData& service, ServiceConfig& config)
{
    KeyValues values;
    if (!ReadKeyValues(RecordPath(service), values))
        return false;
    config.displayName = FromUtf8(values["DisplayName"]);
    config.binaryPathName = FromUtf8(values["BinaryPathName"]);
    config.serviceType = ToNumber(values["ServiceType"]);
    config.startType = ToNumber(values["StartType"]);
    config.errorControl = ToNumber(values["ErrorControl"]);
    config.account = FromUtf8(values["Account"]);
    return true;
}

ServiceStatus StatusOf(const ServiceHandleData& service, RunRecord* liveRun)
{
    ServiceStatus status;
    status.serviceType = SERVICE_WIN32_OWN_PROCESS;
    status.currentState = SERVICE_STOPPED;
    RunRecord run;
    if (ReadRunRecord(service, run) && IsAlive(run))
    {
        status.currentState = run.stopRequested ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
        status.processId = static_cast<uint32_t>(run.pid);
        if (liveRun)
            *liveRun = run;
    }
    return status;
}

// Every change of a run record (a start's record, its completion, the stop
// mark, its removal) reads it again and replaces it under this lock, so that
// no change is made on what another process has changed meanwhile. The lock
// is held only around the read, the change and the write, never while a
// process is waited for.
class RunRecordLock
{
public:
    explicit RunRecordLock(const ServiceHandleData& service) : m_lock(RunPath(service)) {}
    bool Held() const { return m_lock.Held(); }

private:
    FileUpdateLock m_lock;
};

// Records the process that was made for the service unless the service runs
// already: the check and the record are one step for every starter.
uint32_t RecordStartingProcess(const ServiceHandleData& service, const RunRecord& run)
{
    const RunRecordLock lock(service);
    if (!lock.Held())
        return ERROR_ACCESS_DENIED;
    if (StatusOf(service, nullptr).currentState != SERVICE_STOPPED)
        return ERROR_SERVICE_ALREADY_RUNNING;
    return WriteRunRecord(service, run) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Completes the record of a started process with the program it now runs,
// keeping what was changed meanwhile (a stop mark). A record that names
// another process by now is left alone. False when it could not be written.
bool RecordStartedProcess(const ServiceHandleData& service, const RunRecord& started,
                          const std::string& executable)
{
    const RunRecordLock lock(service);
    if (!lock.Held())
        return false;
    RunRecord run;
    if (!ReadRunRecord(service, run) || !run.SameProcess(started))
        return true;
    run.starting = false;
    if (!executable.empty())
        run.executable = executable;
    return WriteRunRecord(service, run);
}

// Removes the run record while it still names the given process.
void ForgetProcess(const ServiceHandleData& service, const RunRecord& started)
{
    const RunRecordLock lock(service);
    RunRecord run;
    if (lock.Held() && ReadRunRecord(service, run) && run.SameProcess(started))
        ::unlink(RunPath(service).c_str());
}

// Marks the record of a running process as asked to stop, while it still
// names that process and is the caller's own.
void MarkStopRequested(const ServiceHandleData& service, const RunRecord& stopped)
{
    const RunRecordLock lock(service);
    RunRecord run;
    if (lock.Held() && ReadRunRecord(service, run) && run.SameProcess(stopped) && !run.stopRequested &&
        run.writer.uid == ::geteuid())
    {
        run.stopRequested = true;
        WriteRunRecord(service, run);
    }
}

int OpenProcessFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Sends SIGTERM to the recorded process only while it is still that process,
// then waits up to waitMs for it to end.
void TerminateAndWait(const RunRecord& run, int waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    const int fd = OpenProcessFd(run.pid);
    if (fd >= 0)
    {
        // Opened by number: check that the number still names the service.
        if (!IsAlive(run))
        {
            ::close(fd);
            return;
        }
#ifdef SYS_pidfd_send_signal
        ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
#else
        ::kill(run.pid, SIGTERM);
#endif
        pollfd wait{fd, POLLIN, 0};
        while (std::chrono::steady_clock::now() < deadline)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const int rc = ::poll(&wait, 1, static_cast<int>(left.count()) + 1);
            if (rc > 0 || (rc < 0 && errno != EINTR))
                break;
        }
        ::close(fd);
        // Readable means ended; a zombie waits for its parent (the system) to reap it.
        return;
    }
    if (!IsAlive(run))
        return;
    ::kill(run.pid, SIGTERM);
    while (std::chrono::steady_clock::now() < deadline && IsAlive(run))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A start holds the service's record locked from its first look at the
// state until its process is recorded (or the start has failed): the state
// reads "start pending" meanwhile, and a stop waits for the start and then
// stops what it started. Only the record, a regular file, is locked; its
// lock is let go of explicitly, so that a process forked meanwhile does not
// keep it.
class StartLock
{
public:
    explicit StartLock(const ServiceHandleData& service)
        : m_shown((service.place ? service.place->shown : service.folder) + service.baseName + ".service"),
          m_fd(::open(RecordPath(service).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC))
    {
        struct stat info;
        if (m_fd >= 0 && (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)))
        {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~StartLock()
    {
        if (m_fd >= 0)
        {
            ::flock(m_fd, LOCK_UN);
            ::close(m_fd);
        }
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;

    // Takes it (LOCK_EX for a start, LOCK_SH to wait for one), waiting up to
    // waitMs; a wait longer than a second says so on standard error, naming
    // the holder. True also when there is nothing to lock.
    bool Take(int operation, int waitMs)
    {
        if (m_fd < 0)
            return true;
        LockWait wait;
        wait.giveUpAfter = std::chrono::milliseconds(waitMs);
        pid_t holder = 0;
        return TakeFileLock(m_fd, operation, m_shown, wait, holder) != ETIMEDOUT;
    }

private:
    std::string m_shown; // the record's path, for messages
    int m_fd;
};

// How long a stop waits for a start under way to record its process.
constexpr int kStartUnderWayWaitMs = 15000;

} // namespace

wxString ServiceFolder()
{
    return ProgramDataFolder() + wxS("Kavenna/Services/");
}

wxString ServiceFolderProblem()
{
    const ReachedFolder reached = ReachFolder(ToUtf8(ServiceFolder()), MissingFolders::Allow);
    return FromUtf8(reached.problem);
}

SC_HANDLE OpenSCManager(const wxString& machine, const wxString& database, uint32_t access)
{
    (void)access;
    if (!machine.empty() || !database.empty())
        return FailHandle(ERROR_INVALID_PARAMETER);
    auto place = std::make_shared<ServiceFolderPlace>();
    place->shown = ToUtf8(ServiceFolder());
    // The way to the folder is walked once; a way that leads out of the
    // folders of the user who controls it (a link of theirs to a folder of
    // another user's, root's above all) opens no manager.
    ReachedFolder reached = ReachFolder(place->shown, MissingFolders::Allow);
    if (!reached.Reached())
        return FailHandle(ERROR_ACCESS_DENIED);
    if (reached.whole)
    {
        place->descriptor = std::move(reached.folder);
        place->access = place->descriptor.Path() + "/";
    }
    // As without administrator rights: whoever may not change the records
    // may not open the manager. Opening creates nothing: the folder is made
    // by the first record.
    if (!MayMakeOrChange(reached.whole ? place->access : place->shown))
        return FailHandle(ERROR_ACCESS_DENIED);
    auto* handle = new ServiceHandleData;
    handle->manager = true;
    handle->place = place;
    handle->folder = place->access;
    t_lastError = ERROR_SUCCESS;
    return handle;
}

SC_HANDLE OpenService(SC_HANDLE manager, const wxString& name, uint32_t access)
{
    (void)access;
    if (manager == nullptr || !manager->manager)
        return FailHandle(ERROR_INVALID_HANDLE);
    if (name.empty())
        return FailHandle(ERROR_INVALID_PARAMETER);
    auto* handle = new ServiceHandleData;
    handle->place = manager->place;
    handle->name = name;
    handle->baseName = RecordBaseName(name);
    struct stat info;
    if (!ReachServiceFolder(*handle->place, false, handle->folder) ||
        ::stat(RecordPath(*handle).c_str(), &info) != 0)
    {
        delete handle;
        return FailHandle(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    t_lastError = ERROR_SUCCESS;
    return handle;
}

SC_HANDLE CreateService(SC_HANDLE manager, const wxString& name, const wxString& displayName, uint32_t access,
                        uint32_t serviceType, uint32_t startType, uint32_t errorControl,
                        const wxString& binaryPathName, const wxString& account)
{
    (void)access;
    if (manager == nullptr || !manager->manager)
        return FailHandle(ERROR_INVALID_HANDLE);
    const std::vector<wxString> words = SplitCommandLine(binaryPathName);
    if (name.empty() || words.empty() || !words[0].StartsWith(wxS("/")))
        return FailHandle(ERROR_INVALID_PARAMETER);

    auto* handle = new ServiceHandleData;
    handle->place = manager->place;
    handle->name = name;
    handle->baseName = RecordBaseName(name);

    KeyValues values;
    values["Name"] = ToUtf8(name);
    values["DisplayName"] = ToUtf8(displayName.empty() ? name : displayName);
    values["BinaryPathName"] = ToUtf8(binaryPathName);
    values["ServiceType"] = std::to_string(serviceType);
    values["StartType"] = std::to_string(startType);
    values["ErrorControl"] = std::to_string(errorControl);
    values["Account"] = ToUtf8(account);
    if (!ReachServiceFolder(*handle->place, true, handle->folder))
    {
        delete handle;
        return FailHandle(ERROR_ACCESS_DENIED);
    }
    if (!WriteFileAtomically(RecordPath(*handle), FormatKeyValues(values), true))
    {
        const int error = errno;
        delete handle;
        return FailHandle(error == EEXIST ? ERROR_SERVICE_EXISTS : ERROR_ACCESS_DENIED);
    }
    t_lastError = ERROR_SUCCESS;
    return handle;
}

bool StartService(SC_HANDLE service, const std::vector<wxString>& args)
{
    if (!IsService(service))
        return Fail(ERROR_INVALID_HANDLE);
    ServiceConfig config;
    if (!ReadRecord(*service, config))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // Another start under way counts as running already.
    StartLock underWay(*service);
    if (!underWay.Take(LOCK_EX, 0) || StatusOf(*service, nullptr).currentState != SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_ALREADY_RUNNING);

    std::vector<wxString> words = SplitCommandLine(config.binaryPathName);
    if (words.empty() || !words[0].StartsWith(wxS("/")))
        return Fail(ERROR_FILE_NOT_FOUND);
    words.insert(words.end(), args.begin(), args.end());
    const std::string program = ToUtf8(words[0]);
    if (::access(program.c_str(), F_OK) != 0)
        return Fail(ERROR_FILE_NOT_FOUND);
    if (::access(program.c_str(), X_OK) != 0)
        return Fail(ERROR_ACCESS_DENIED);

    // Everything the child needs is prepared before fork: the caller may run
    // other threads.
    std::vector<std::string> storage;
    for (const wxString& word : words)
        storage.push_back(ToUtf8(word));
    std::vector<char*> argv;
    for (std::string& word : storage)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string logPath = LogPath(*service);

    // The service reports its number on `report`, then waits on `go` until
    // its run record is written: a service whose record cannot be written
    // never runs, so a failed start leaves no process behind.
    int report[2];
    int go[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return Fail(ERROR_ACCESS_DENIED);
    if (::pipe2(go, O_CLOEXEC) != 0)
    {
        ::close(report[0]);
        ::close(report[1]);
        return Fail(ERROR_ACCESS_DENIED);
    }
    const pid_t middle = ::fork();
    if (middle < 0)
    {
        for (int fd : {report[0], report[1], go[0], go[1]})
            ::close(fd);
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (middle == 0)
    {
        // Detached like a service: its own session, its parent the system.
        ::setsid();
        const pid_t service = ::fork();
        if (service != 0)
            ::_exit(service < 0 ? 1 : 0);
        ::close(report[0]);
        ::close(go[1]);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2})
            ::signal(signal, SIG_DFL);
        const int null = ::open("/dev/null", O_RDWR);
        // The log is written only to a regular file of its own: never
        // through a link (a hard link is another name of someone else's
        // file), nor waited on (a FIFO put in its place).
        int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0644);
        struct stat logInfo;
        if (log >= 0 && (::fstat(log, &logInfo) != 0 || !S_ISREG(logInfo.st_mode) || logInfo.st_nlink != 1))
        {
            ::close(log);
            log = -1;
        }
        if (log >= 0)
            ::fcntl(log, F_SETFL, O_APPEND);
        else
            log = null;
        if (null >= 0)
            ::dup2(null, 0);
        if (log >= 0)
        {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        const pid_t self = ::getpid();
        if (::write(report[1], &self, sizeof self) != sizeof self)
            ::_exit(127);
        char proceed = 0;
        ssize_t got;
        while ((got = ::read(go[0], &proceed, 1)) < 0 && errno == EINTR)
        {
        }
        if (got != 1)
            ::_exit(127); // no record: the program is not run
        ::execv(argv[0], argv.data());
        const int error = errno;
        if (::write(report[1], &error, sizeof error) != sizeof error)
            ::_exit(127);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(go[0]);
    int middleStatus = 0;
    while (::waitpid(middle, &middleStatus, 0) < 0 && errno == EINTR)
    {
    }
    pid_t pid = 0;
    ssize_t n;
    while ((n = ::read(report[0], &pid, sizeof pid)) < 0 && errno == EINTR)
    {
    }
    if (n != sizeof pid)
    {
        ::close(report[0]);
        ::close(go[1]);
        return Fail(ERROR_ACCESS_DENIED);
    }
    ProcessHandle process = ProcessHandle::Open(pid);

    // Recorded before it runs: the program it will run.
    RunRecord run;
    run.pid = pid;
    char state = 0;
    ReadProcessStat(pid, run.startTime, state);
    char resolved[PATH_MAX];
    run.executable = ::realpath(program.c_str(), resolved) ? std::string(resolved) : program;
    run.starting = true;
    const uint32_t refused = RecordStartingProcess(*service, run);
    if (refused != ERROR_SUCCESS)
    {
        // It has not run the program: it is ended, not only told nothing,
        // since a process made by another thread's start at the same moment
        // may keep its pipe open.
        ::close(go[1]);
        ::close(report[0]);
        process.Signal(SIGKILL);
        process.WaitForExit(kStartAbandonWaitMs);
        return Fail(refused);
    }
    const char proceed = 1;
    const bool told = ::write(go[1], &proceed, 1) == 1;
    ::close(go[1]);
    int execError = 0;
    // End of file without an error number: the program was executed.
    while ((n = ::read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR)
    {
    }
    ::close(report[0]);
    if (!told || n == sizeof execError)
    {
        ForgetProcess(*service, run);
        process.WaitForExit(kStartAbandonWaitMs);
        if (!told)
            return Fail(ERROR_ACCESS_DENIED);
        return Fail(execError == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    }

    // The program the process now runs (for a script, its interpreter).
    if (!RecordStartedProcess(*service, run, ExecutableOf(pid)))
    {
        // Untracked it would run on unseen: it is ended instead.
        process.Signal(SIGKILL);
        process.WaitForExit(kStartAbandonWaitMs);
        ForgetProcess(*service, run);
        return Fail(ERROR_ACCESS_DENIED);
    }
    t_lastError = ERROR_SUCCESS;
    return true;
}

bool QueryServiceStatus(SC_HANDLE service, ServiceStatus& status)
{
    if (!IsService(service))
        return Fail(ERROR_INVALID_HANDLE);
    struct stat info;
    if (::stat(RecordPath(*service).c_str(), &info) != 0)
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    status = StatusOf(*service, nullptr);
    if (status.currentState == SERVICE_STOPPED && !StartLock(*service).Take(LOCK_SH, 0))
        status.currentState = SERVICE_START_PENDING;
    t_lastError = ERROR_SUCCESS;
    return true;
}

bool ControlService(SC_HANDLE service, uint32_t control, ServiceStatus& status)
{
    if (!IsService(service))
        return Fail(ERROR_INVALID_HANDLE);
    if (control != SERVICE_CONTROL_STOP)
        return Fail(ERROR_INVALID_PARAMETER);
    // A start under way is waited for: what it started is stopped below.
    if (!StartLock(*service).Take(LOCK_SH, kStartUnderWayWaitMs))
        return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
    RunRecord run;
    status = StatusOf(*service, &run);
    if (status.currentState == SERVICE_STOPPED)
        return Fail(ERROR_SERVICE_NOT_ACTIVE);
    const ProcessHandle process = ProcessHandle::OpenOfAnyUser(run.pid);
    if (!process.IsOk())
    {
        // Ended meanwhile.
        status = StatusOf(*service, nullptr);
        t_lastError = ERROR_SUCCESS;
        return true;
    }
    if (!MaySignalOnTheRecordsWord(run, process.GetOwner()))
        return Fail(ERROR_ACCESS_DENIED);
    // Only a record of the caller's own is rewritten: root leaves no file of
    // its own in another user's folder.
    if (!run.stopRequested && run.writer.uid == ::geteuid())
        MarkStopRequested(*service, run);
    TerminateAndWait(run, g_stopWaitMs.load());
    status = StatusOf(*service, nullptr);
    t_lastError = ERROR_SUCCESS;
    return true;
}

bool DeleteService(SC_HANDLE service)
{
    if (!IsService(service))
        return Fail(ERROR_INVALID_HANDLE);
    if (!ServiceFileInTheWay(service).empty())
        return Fail(ERROR_ACCESS_DENIED);
    // The run record goes with the record, under its lock: without the lock
    // (something else at its name) nothing is removed.
    const RunRecordLock lock(*service);
    if (!lock.Held())
        return Fail(ERROR_ACCESS_DENIED);
    if (::unlink(RecordPath(*service).c_str()) != 0)
        return Fail(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : ERROR_ACCESS_DENIED);
    // A process that still runs keeps its run record.
    if (StatusOf(*service, nullptr).currentState == SERVICE_STOPPED)
        ::unlink(RunPath(*service).c_str());
    t_lastError = ERROR_SUCCESS;
    return true;
}

wxString ServiceFileInTheWay(SC_HANDLE service)
{
    if (!IsService(service))
        return wxString();
    const std::string base = service->baseName;
    for (const std::string& name : {base + ".service", base + ".run", RunLockName(*service)})
    {
        struct stat info;
        if (::lstat((service->folder + name).c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return FromUtf8(service->place->shown + name);
    }
    return wxString();
}

bool QueryServiceConfig(SC_HANDLE service, ServiceConfig& config)
{
    if (!IsService(service))
        return Fail(ERROR_INVALID_HANDLE);
    if (!ReadRecord(*service, config))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    t_lastError = ERROR_SUCCESS;
    return true;
}

bool CloseServiceHandle(SC_HANDLE handle)
{
    if (handle == nullptr)
        return Fail(ERROR_INVALID_HANDLE);
    delete handle;
    return true;
}

uint32_t GetLastServiceError()
{
    return t_lastError;
}

void SetServiceStopWait(int milliseconds)
{
    g_stopWaitMs = milliseconds < 0 ? 0 : milliseconds;
}

std::vector<wxString> SplitCommandLine(const wxString& commandLine)
{
    std::vector<wxString> words;
    wxString word;
    bool inWord = false;
    bool quoted = false;
    for (size_t i = 0; i < commandLine.length(); ++i)
    {
        const wxUniChar c = commandLine[i];
        if (quoted)
        {
            if (c == '\\' && i + 1 < commandLine.length() &&
                (commandLine[i + 1] == '"' || commandLine[i + 1] == '\\'))
            {
                word += commandLine[++i];
            }
            else if (c == '"')
            {
                quoted = false;
            }
            else
            {
                word += c;
            }
        }
        else if (c == '"')
        {
            quoted = true;
            inWord = true;
        }
        else if (c == ' ' || c == '\t')
        {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        }
        else
        {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

} // namespace kvnplatform

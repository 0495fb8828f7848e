#include "dirlink/service/folderwatcher.h"

#include "dirlink/common/markerfile.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/ownchanges.h"
#include "kvnservices/kvnlogger.h"
#include "platform/namedevent.h"

#include <wx/app.h>
#include <wx/filename.h>
#include <wx/thread.h>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const char* const kRequestFile = "FolderPath.txt";
const char* const kRequestEvent = "Global\\KVNDIRLINKAPP";
// A request file larger than this names no folder.
constexpr size_t kMaxRequestBytes = 64 * 1024;
// How long, and how often, a request file's line is waited for.
constexpr int kRequestRetryMs = 20;
constexpr int kRequestTries = 25;

wxString WithoutTrailingSeparator(const wxString& path)
{
    wxString result = path;
    if (result.length() > 1 && (result.EndsWith("/") || result.EndsWith("\\")))
        result.RemoveLast();
    return result;
}

wxString EngineFolder()
{
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, true);
    return folder;
}

// Paths compare as the file system does: exactly.
bool SamePath(const wxString& a, const wxString& b)
{
    return WithoutTrailingSeparator(a) == WithoutTrailingSeparator(b);
}

bool DirectoryExists(const wxString& path)
{
    return wxDirExists(path);
}

std::atomic<FolderWatcher::FolderCheck> g_folderCheck{&DirectoryExists};

// May wait long for a share: never called with a lock of the watcher held.
bool FolderIsThere(const wxString& path)
{
    return !path.empty() && g_folderCheck.load()(path);
}

// Only creations in the engine folder, and removals and renames anywhere,
// are acted on: the other kinds (changes of contents, of access, reads; in a
// mapped folder also creations, most of them the engine's own files
// arriving) are not asked for, so the event loop never has to hear of them.
int WatchedKinds(const wxString& path)
{
    int kinds = wxFSW_EVENT_DELETE | wxFSW_EVENT_RENAME | wxFSW_EVENT_WARNING | wxFSW_EVENT_ERROR;
    if (WithoutTrailingSeparator(path) == EngineFolder())
        kinds |= wxFSW_EVENT_CREATE;
    return kinds;
}

// Calls of the listener that the current thread is inside of.
thread_local int t_listenerCallsOnThisThread = 0;

} // namespace

FolderWatcher& FolderWatcher::Instance()
{
    // Lives as long as the process: the engine's threads may still reach it
    // while the library is being unloaded.
    static FolderWatcher* instance = new FolderWatcher();
    return *instance;
}

void FolderWatcher::SetListener(FolderChangeListener* listener)
{
    std::unique_lock<std::mutex> lock(m_listenerLock);
    m_listener = listener;
    // The one replaced may be freed once this returns: a call of it that is
    // still running (a deletion on its server, say) ends first. A call that
    // this thread is inside of cannot end before this returns: the caller
    // itself sees to it.
    const int own = t_listenerCallsOnThisThread;
    m_listenerIdle.wait(lock, [this, own] { return m_listenerCalls == own; });
}

void FolderWatcher::TellListener(const std::function<void(FolderChangeListener&)>& tell)
{
    FolderChangeListener* listener;
    {
        std::lock_guard<std::mutex> lock(m_listenerLock);
        listener = m_listener;
        if (!listener)
            return;
        ++m_listenerCalls;
        ++t_listenerCallsOnThisThread;
    }
    struct CallEnd
    {
        FolderWatcher& watcher;
        ~CallEnd()
        {
            {
                std::lock_guard<std::mutex> lock(watcher.m_listenerLock);
                --watcher.m_listenerCalls;
                --t_listenerCallsOnThisThread;
            }
            watcher.m_listenerIdle.notify_all();
        }
    } end{*this};
    tell(*listener);
}

void FolderWatcher::SetFolderCheck(FolderCheck check)
{
    g_folderCheck.store(check ? check : &DirectoryExists);
}

void FolderWatcher::Attach()
{
    if (m_watcher)
        return;
    m_watcher = std::make_unique<wxFileSystemWatcher>();
    m_watcher->SetOwner(this);
    Bind(wxEVT_FSWATCHER, &FolderWatcher::OnFileSystemEvent, this);
}

void FolderWatcher::Detach()
{
    Unbind(wxEVT_FSWATCHER, &FolderWatcher::OnFileSystemEvent, this);
    DeletePendingEvents();
    m_requestTimer.reset();
    m_watcher.reset();
    m_jobFolderWatches.clear();
    {
        std::lock_guard<std::mutex> lock(m_watchedLock);
        m_watched.clear();
    }
    std::lock_guard<std::recursive_mutex> lock(m_jobFolderLock);
    jobFolders.clear();
}

void FolderWatcher::OnLoopThread(std::function<void()> work)
{
    if (wxThread::IsMain())
        work();
    else
        CallAfter(std::move(work));
}

void FolderWatcher::AddWatch(const wxString& path)
{
    OnLoopThread(
        [this, path]
        {
            if (!m_watcher || !FolderIsThere(path))
                return;
            wxLogNull quiet;
            if (!m_watcher->Add(wxFileName::DirName(path), WatchedKinds(path)))
            {
                std::lock_guard<std::mutex> lock(m_watchedLock);
                m_watched.erase(WithoutTrailingSeparator(path));
            }
        });
}

void FolderWatcher::RemoveWatch(const wxString& path)
{
    OnLoopThread(
        [this, path]
        {
            if (!m_watcher)
                return;
            wxLogNull quiet;
            m_watcher->Remove(wxFileName::DirName(path));
        });
}

void FolderWatcher::AddEntry(const wxString& path)
{
    if (path.empty())
        return;
    const wxString key = WithoutTrailingSeparator(path);
    auto isWatched = [&]
    {
        for (const wxString& watched : m_watched)
        {
            if (SamePath(watched, key))
                return true;
        }
        return false;
    };
    {
        std::lock_guard<std::mutex> lock(m_watchedLock);
        if (isWatched())
            return;
    }
    if (!FolderIsThere(path))
        return;
    {
        // Another caller may have added it while the folder was looked at.
        std::lock_guard<std::mutex> lock(m_watchedLock);
        if (isWatched())
            return;
        m_watched.insert(key);
    }
    AddWatch(path);
}

void FolderWatcher::RemoveEntry(const wxString& path)
{
    const wxString key = WithoutTrailingSeparator(path);
    auto findWatched = [&]
    {
        for (const wxString& watched : m_watched)
        {
            if (SamePath(watched, key))
                return watched;
        }
        return wxString();
    };
    {
        std::lock_guard<std::mutex> lock(m_watchedLock);
        if (findWatched().empty())
            return;
    }
    if (!FolderIsThere(path))
    {
        KVN_LOG_ERROR << "File path " << path << " does not exist";
        return;
    }
    wxString found;
    {
        // Another caller may have removed it while the folder was looked at.
        std::lock_guard<std::mutex> lock(m_watchedLock);
        found = findWatched();
        if (found.empty())
            return;
        m_watched.erase(found);
    }
    RemoveWatch(found);
}

void FolderWatcher::AddJobFolder(const wxString& path)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_jobFolderLock);
        for (const wxString& listed : jobFolders)
        {
            if (SamePath(listed, path))
                return;
        }
        jobFolders.Add(path);
    }
    // A folder that is not there yet stays listed but unwatched.
    if (FolderIsThere(path))
        FollowJobFolderList(path);
}

void FolderWatcher::RemoveJobFolder(const wxString& path)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_jobFolderLock);
        size_t i = 0;
        while (i < jobFolders.size() && !SamePath(jobFolders[i], path))
            ++i;
        if (i == jobFolders.size())
            return;
        jobFolders.RemoveAt(i);
    }
    if (FolderIsThere(path))
        FollowJobFolderList(path);
}

void FolderWatcher::FollowJobFolderList(const wxString& path)
{
    OnLoopThread(
        [this, path]
        {
            if (!m_watcher)
                return;
            const wxString key = WithoutTrailingSeparator(path);
            const bool listed = IsJobFolderListed(path);
            const bool watching = m_jobFolderWatches.count(key) != 0;
            if (listed == watching)
                return;
            wxLogNull quiet;
            if (!listed)
            {
                m_watcher->Remove(wxFileName::DirName(path));
                m_jobFolderWatches.erase(key);
            }
            else if (FolderIsThere(path) && m_watcher->Add(wxFileName::DirName(path), WatchedKinds(path)))
            {
                m_jobFolderWatches.insert(key);
            }
        });
}

bool FolderWatcher::IsJobFolderListed(const wxString& path)
{
    std::lock_guard<std::recursive_mutex> lock(m_jobFolderLock);
    for (const wxString& listed : jobFolders)
    {
        if (SamePath(listed, path))
            return true;
    }
    return false;
}

wxArrayString FolderWatcher::GetWatchedPaths()
{
    std::lock_guard<std::mutex> lock(m_watchedLock);
    wxArrayString paths;
    for (const wxString& watched : m_watched)
        paths.Add(watched + wxFILE_SEP_PATH);
    return paths;
}

void FolderWatcher::OnFileSystemEvent(wxFileSystemWatcherEvent& event)
{
    switch (event.GetChangeType())
    {
    case wxFSW_EVENT_CREATE:
        HandleCreated(event.GetPath().GetFullPath());
        break;
    case wxFSW_EVENT_DELETE:
    case wxFSW_EVENT_RENAME:
        HandleRemoved(event.GetPath().GetFullPath());
        break;
    default:
        break;
    }
}

void FolderWatcher::HandleCreated(const wxString& path)
{
    const wxFileName name(path);
    // Only two names matter, both in the engine folder: anything else is
    // dropped before the folder is looked up.
    if (name.GetFullName() != kDirlinkMarkerFileName && name.GetFullName() != kRequestFile)
        return;
    const wxString folder = name.GetPath();
    const wxString engineFolder = EngineFolder();
    if (folder != engineFolder)
        return;
    if (name.GetFullName() == kDirlinkMarkerFileName)
    {
        TellListener([](FolderChangeListener& listener) { listener.MappingChanged(); });
        const wxString marker = engineFolder + wxFILE_SEP_PATH + kDirlinkMarkerFileName;
        DeleteRegularFile(marker);
    }
    else if (name.GetFullName() == kRequestFile)
    {
        ServeRequest(path, kRequestTries);
    }
}

void FolderWatcher::HandleRemoved(const wxString& path)
{
    if (OwnChanges::Take(path))
        return;
    // An entry that is still there was not removed: a file moved in from
    // elsewhere can be reported under its new name.
    struct stat st
    {
    };
    if (::lstat(std::string(path.fn_str()).c_str(), &st) == 0)
        return;
    const wxFileName name(path);
    const wxString folder = name.GetPath();
    if (folder == EngineFolder())
        return;
    // The engine deletes the job on its server: no lock is held meanwhile,
    // and a stop, which clears the listener, waits for the call to end.
    const wxString entry = name.GetFullName();
    TellListener([&](FolderChangeListener& listener) { listener.LocalEntryRemoved(folder, entry); });
}

wxString DecodeRequestText(const std::string& bytes)
{
    auto starts = [&](const char* bom, size_t n)
    { return bytes.size() >= n && bytes.compare(0, n, bom, n) == 0; };
    if (starts("\xEF\xBB\xBF", 3))
        return wxString::FromUTF8(bytes.data() + 3, bytes.size() - 3);
    if (starts("\xFF\xFE", 2))
        return wxString(bytes.data() + 2, wxMBConvUTF16LE(), bytes.size() - 2);
    if (starts("\xFE\xFF", 2))
        return wxString(bytes.data() + 2, wxMBConvUTF16BE(), bytes.size() - 2);
    wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
    if (text.empty() && !bytes.empty())
        text = wxString(bytes.data(), wxConvLibc, bytes.size());
    if (text.empty() && !bytes.empty())
        text = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
    return text;
}

wxString ReadRequestedFolder(const wxString& requestFile, bool& refused)
{
    refused = false;
    const std::string native(requestFile.fn_str());
    const int fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return wxString();
    struct stat st
    {
    };
    std::string bytes;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    {
        char buffer[4096];
        ssize_t got;
        while (bytes.size() <= kMaxRequestBytes && (got = ::read(fd, buffer, sizeof buffer)) > 0)
            bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    if (bytes.size() > kMaxRequestBytes)
    {
        refused = true;
        KVN_LOG_ERROR << "The request file " << requestFile << " is refused: larger than " << kMaxRequestBytes
                      << " bytes";
        return wxString();
    }
    // The requester may still be writing: only a line whose end is there
    // is whole (its first part may name another folder). Outside UTF-16 the
    // first line is decoded on its own, so that a character cut off at the
    // end of what is written so far does not change how it is read.
    const bool utf16 = bytes.compare(0, 2, "\xFF\xFE", 2) == 0 || bytes.compare(0, 2, "\xFE\xFF", 2) == 0;
    const size_t byteEnd = utf16 ? std::string::npos : bytes.find_first_of("\r\n");
    if (byteEnd != std::string::npos)
        bytes.resize(byteEnd + 1);
    wxString text = DecodeRequestText(bytes);
    const size_t end = text.find_first_of("\r\n");
    if (end == wxString::npos)
        return wxString();
    wxString line = text.Left(end);
    line.Trim(true).Trim(false);
    return line;
}

wxString ReadRequestedFolder(const wxString& requestFile)
{
    bool refused = false;
    return ReadRequestedFolder(requestFile, refused);
}

namespace
{

void AnswerFolderPathRequest(const wxString& folder)
{
    if (!folder.empty())
        CreateWriteTestFile(folder);
    // The requester waits for this after every request, answered or not.
    kvnplatform::NamedEvent event(kRequestEvent);
    event.Set();
}

} // namespace

void ServeFolderPathRequest(const wxString& requestFile)
{
    AnswerFolderPathRequest(ReadRequestedFolder(requestFile));
}

void FolderWatcher::ServeRequest(const wxString& requestFile, int triesLeft)
{
    // The requester may create the file before writing its line: the line
    // is looked for again a moment later, by a timer, so that the loop
    // thread goes on serving other changes meanwhile.
    bool refused = false;
    const wxString folder = ReadRequestedFolder(requestFile, refused);
    if (folder.empty() && !refused && triesLeft > 0 && IsRegularFile(requestFile))
    {
        if (!m_requestTimer)
        {
            m_requestTimer = std::make_unique<wxTimer>(this);
            Bind(
                wxEVT_TIMER, [this](wxTimerEvent&) { ServeRequest(m_pendingRequest, m_requestTriesLeft); },
                m_requestTimer->GetId());
        }
        m_pendingRequest = requestFile;
        m_requestTriesLeft = triesLeft - 1;
        m_requestTimer->StartOnce(kRequestRetryMs);
        return;
    }
    AnswerFolderPathRequest(folder);
}

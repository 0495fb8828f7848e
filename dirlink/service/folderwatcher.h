#pragma once

// Tells the engine about changes in the engine folder (marker and request
// files), in every mapped folder and in the page folders of multi-page JPEG
// jobs. Folders are watched one level deep, for the kinds of change acted
// on: removals and renames, and creations in the engine folder.
//
// The file-system watcher lives on the event-loop thread; other threads ask
// for folders to be added or removed, and the change is handed over to that
// thread. The list of watched paths can be read from any thread.
//
// A mapped folder may lie on a share that takes long to answer: no lock of
// the watcher is held while a folder is looked at or the listener is called.

#include <wx/arrstr.h>
#include <wx/event.h>
#include <wx/fswatcher.h>
#include <wx/timer.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

// What the watcher tells the engine about changes it did not make itself.
class FolderChangeListener
{
public:
    virtual ~FolderChangeListener() = default;
    // The engine folder's marker file appeared: the mapping is read again.
    virtual void MappingChanged() = 0;
    // An entry of a mapped folder, or of a job's page folder, was removed or
    // renamed away by someone else.
    virtual void LocalEntryRemoved(const wxString& folder, const wxString& name) = 0;
};

class FolderWatcher : public wxEvtHandler
{
public:
    static FolderWatcher& Instance();

    // Who hears of changes; null while no engine runs. Set before events
    // can come and cleared before the listener goes: this returns once no
    // call of the listener it replaced is still running.
    void SetListener(FolderChangeListener* listener);

    // Whether a folder is there: the file system's answer unless another
    // check is set (null sets the file system's again).
    using FolderCheck = bool (*)(const wxString& path);
    static void SetFolderCheck(FolderCheck check);

    // Creates the file-system watcher on the running event loop; Detach
    // drops it (and every watch) before the loop goes.
    void Attach();
    void Detach();

    void AddEntry(const wxString& path);
    void RemoveEntry(const wxString& path);
    void AddJobFolder(const wxString& path);
    void RemoveJobFolder(const wxString& path);

    // The watched folders, each with a trailing separator.
    wxArrayString GetWatchedPaths();
    bool IsJobFolderListed(const wxString& path);

    void OnFileSystemEvent(wxFileSystemWatcherEvent& event);

    // What the handler does for a creation and for a removal or rename
    // (old path) in a watched folder.
    void HandleCreated(const wxString& path);
    void HandleRemoved(const wxString& path);

private:
    FolderWatcher() = default;

    void AddWatch(const wxString& path);
    void RemoveWatch(const wxString& path);
    // Makes the watch of a page folder follow the list, on the event-loop
    // thread: whatever order racing adds and removes arrive in, the folder
    // ends up watched exactly while it is listed.
    void FollowJobFolderList(const wxString& path);
    // Hands the change to the listener, if there is one, with no lock held.
    void TellListener(const std::function<void(FolderChangeListener&)>& tell);
    // Serves a write-test request on the event-loop thread; a file whose
    // line has not arrived yet is read again after a pause, up to triesLeft
    // times.
    void ServeRequest(const wxString& requestFile, int triesLeft);
    // Runs on the event-loop thread: at once there, else handed over.
    void OnLoopThread(std::function<void()> work);

    std::unique_ptr<wxFileSystemWatcher> m_watcher; // event-loop thread only
    std::unique_ptr<wxTimer> m_requestTimer;        // event-loop thread only
    std::mutex m_listenerLock;
    std::condition_variable m_listenerIdle;
    FolderChangeListener* m_listener = nullptr; // m_listenerLock
    int m_listenerCalls = 0;                    // m_listenerLock: calls running
    wxString m_pendingRequest;
    int m_requestTriesLeft = 0;
    std::mutex m_watchedLock;
    std::set<wxString> m_watched; // folders without a trailing separator
    wxArrayString jobFolders;     // guarded by m_jobFolderLock
    std::recursive_mutex m_jobFolderLock;
    // Page folders the file-system watcher watches, without a trailing
    // separator; event-loop thread only.
    std::set<wxString> m_jobFolderWatches;
};

// Serves a write-test request whose line is there: reads the first line of
// the request file, creates the test file in that folder and signals the
// requester's event (also when no folder was named).
void ServeFolderPathRequest(const wxString& requestFile);

// The first line of a request file's text, trimmed; empty when it cannot be
// read, is not a regular file, names nothing or its line end is not written
// yet. A file larger than any real
// request is refused with a logged error (refused is then set).
wxString ReadRequestedFolder(const wxString& requestFile, bool& refused);
wxString ReadRequestedFolder(const wxString& requestFile);

// Decodes request text: a byte-order mark decides, else UTF-8, else the
// local code page.
wxString DecodeRequestText(const std::string& bytes);

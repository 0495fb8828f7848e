#include "dirlink/service/dirlinkexport.h"

#include "dirlink/commonsources/kvnhelper.h"
#include "dirlink/service/dirlinkimpl.h"
#include "dirlink/service/enginelock.h"
#include "dirlink/service/folderwatcher.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "kvnservices/toolkitasserts.h"
#include "platform/ownfolder.h"
#include "platform/processlist.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include <unistd.h>

namespace
{

std::mutex g_lock;
std::condition_variable g_done;
// The library's engine: built on first use (a pause may come before any
// start) and kept until the library is unloaded.
std::mutex g_engineLock;
std::unique_ptr<DirlinkImpl> g_engine; // g_engineLock
bool g_started = false;                // from an accepted Start until its loop has returned
bool g_stopRequested = false;          // a Stop came before the loop could hear it
wxAppConsole* g_app = nullptr;         // the running application, once its loop runs
// Held from an accepted Start until its loop has returned: no other engine
// runs on this configuration directory meanwhile, in any process.
kvnplatform::RunLock g_runLock; // Start's thread only

DirlinkImpl& Engine()
{
    std::lock_guard<std::mutex> lock(g_engineLock);
    if (!g_engine)
        g_engine = std::make_unique<DirlinkImpl>();
    return *g_engine;
}

void startDirlink()
{
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, true);
    KVNLogger::SetLogDirectory(folder);
    FolderWatcher::Instance().Attach();
    FolderWatcher::Instance().AddEntry(folder);
    KVN_LOG_DEBUG << "Folder mapping started for path " << folder;
    Engine().StartDirlink();
}

// The engine's application: no window, a console event loop that carries the
// file-system watcher's events.
class DirlinkApp : public wxAppConsole
{
public:
    bool OnInit() override
    {
        // The command line belongs to the service that loaded us.
        return true;
    }

    void OnEventLoopEnter(wxEventLoopBase* loop) override
    {
        wxAppConsole::OnEventLoopEnter(loop);
        if (loop != GetMainLoop() || m_engineStarted)
            return;
        m_engineStarted = true;
        // The watcher needs the loop running, so the engine starts from it.
        CallAfter(
            [this]
            {
                startDirlink();
                m_engineRunning = true;
                std::fprintf(stderr, "Dirlink: the folder engine of %s runs (process %ld)\n",
                             static_cast<const char*>(KVNServicesUtil::GetConfigDirectory().utf8_str()),
                             static_cast<long>(::getpid()));
            });
        std::lock_guard<std::mutex> lock(g_lock);
        g_app = this;
        if (g_stopRequested)
            CallAfter([this] { ExitMainLoop(); });
    }

    int OnExit() override
    {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_app = nullptr;
        }
        if (m_engineRunning)
            Engine().StopDirlink();
        FolderWatcher::Instance().Detach();
        return wxAppConsole::OnExit();
    }

private:
    bool m_engineStarted = false;
    bool m_engineRunning = false;
};

} // namespace

void Start()
{
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_started || wxAppConsole::GetInstance())
            return;
        g_started = true;
        g_stopRequested = false;
    }
    // The engine reads its mapping and passwords there and writes job files,
    // passwords and marks where the mapping says: in a configuration
    // directory that another user decides (a folder of theirs, or a link on
    // the way), this process, root's above all, would read and write as that
    // user directs. It does not start there, and makes nothing there. Its
    // folder is made through the walk that checks the way, so that no link
    // planted meanwhile leads its files elsewhere.
    const wxString config = KVNServicesUtil::GetConfigDirectory();
    std::string notItsOwn;
    if (!kvnplatform::MakePathOfItsOwn((config + wxS("Dirlink")).utf8_string(), &notItsOwn))
    {
        std::fprintf(stderr, "Dirlink: %s; the engine does not start there\n", notItsOwn.c_str());
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_started = false;
        }
        g_done.notify_all();
        return;
    }
    // One engine per configuration directory, whichever process runs it.
    // The lock file lives in the engine folder, made here when missing.
    const wxString lockFile = EngineLockFile(config);
    {
        wxString engineFolder;
        KVNHelper::GetPasswordDirectory(engineFolder, true);
    }
    if (!g_runLock.Acquire(lockFile))
    {
        kvnplatform::ProcessHandle holder;
        const bool taken = kvnplatform::RunLock::IsTaken(lockFile, &holder);
        if (taken && holder.IsOk())
            std::fprintf(
                stderr,
                "Dirlink: the folder engine of %s already runs (process %ld); this one does not start\n",
                static_cast<const char*>(KVNServicesUtil::GetConfigDirectory().utf8_str()),
                static_cast<long>(holder.GetPid()));
        else
            std::fprintf(stderr, "Dirlink: %s cannot be locked%s; the engine does not start\n",
                         static_cast<const char*>(lockFile.utf8_str()),
                         taken ? " (another folder engine holds it)" : "");
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_started = false;
        }
        g_done.notify_all();
        return;
    }
    char name[] = "Dirlink";
    char* argv[] = {name, nullptr};
    int argc = 1;
    KVNLogger::LogToolkitAsserts();
    wxAppConsole::SetInstance(new DirlinkApp());
    wxEntry(argc, argv);
    g_runLock.Release();
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_started = false;
        g_app = nullptr;
    }
    g_done.notify_all();
}

void Stop()
{
    std::unique_lock<std::mutex> lock(g_lock);
    if (!g_started)
        return;
    g_stopRequested = true;
    if (g_app)
    {
        wxAppConsole* app = g_app;
        app->CallAfter([app] { app->ExitMainLoop(); });
    }
    g_done.wait(lock, [] { return !g_started; });
}

namespace
{

// The engine's log is told only while it runs: its folder is set by a start.
bool EngineRuns()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_started && g_app;
}

} // namespace

void Pause()
{
    Engine().Pause();
    if (EngineRuns())
        KVN_LOG_DEBUG << "Dirlink paused";
}

void Resume()
{
    Engine().Resume();
    if (EngineRuns())
        KVN_LOG_DEBUG << "Dirlink resumed";
}

#pragma once

// The folder synchronisation service as the tray program keeps it: installed
// when missing, started when it does not run, and started or stopped on
// request. Waits for a pending start or stop poll the service's state once
// per poll interval and give up after the wait limit; Cancel() ends a wait
// at once. Meant for a worker thread: nothing here touches a window.

#include "platform/processlist.h"

#include <wx/string.h>

#include <condition_variable>
#include <mutex>

// The service's name and display name.
extern const wxChar kSyncServiceName[];

class SyncServiceControl
{
public:
    static constexpr int kDefaultPollIntervalMs = 1000;
    static constexpr int kDefaultWaitLimitMs = 30000;

    // binaryPath: the service program, absolute.
    explicit SyncServiceControl(const wxString& binaryPath, int pollIntervalMs = kDefaultPollIntervalMs,
                                int waitLimitMs = kDefaultWaitLimitMs);

    // The service program beside the running executable.
    static wxString DefaultBinaryPath();
    // The command line recorded for path: the path in double quotes.
    static wxString QuotedCommandLine(const wxString& path);

    // Installs the service when the manager does not know it, then starts it
    // unless it runs. Failures are logged, never shown.
    void EnsureInstalledAndRunning();

    // Whether this user may open the service manager (change its records).
    bool IsManagerAvailable() const;
    bool IsInstalled() const;
    // Creates the service record; false (logged) when that fails.
    bool Install() const;
    // Starts the service unless it runs or is starting, then waits while it
    // reports a pending start. True when it runs at the end.
    bool Start();
    // Stops the service unless it is stopped or stopping, then waits while it
    // reports a pending stop; an engine of this configuration directory that
    // still runs without the service knowing it (its run record lost, or
    // started by hand) is asked to end too. True when no engine of the
    // directory runs at the end. An engine this user may not signal (another
    // user's) is not waited for.
    bool Stop();

    // Whether a folder engine runs with this configuration directory,
    // whether or not the service's records know it; its process when its
    // lock file names it (RunLock::IsTaken).
    static bool EngineRuns(kvnplatform::ProcessHandle* engine = nullptr);
    // The configuration directory as the service sees it (not created here).
    static wxString ConfigFolder();

    // Stops the service, then removes its record. True when it is no longer
    // installed afterwards (or was not).
    bool Uninstall();

    // Why the last Stop or Uninstall failed, for the user (a
    // clause without a full stop); empty when it did not fail, or when
    // nothing more is known than that it failed.
    wxString GetFailure() const { return m_failure; }

    // Ends the current and every later wait at once.
    void Cancel();

private:
    // Stops the installed service (the first steps of Stop).
    bool StopService();
    // Ends the engine that holds the directory's engine lock, if any.
    bool EndUnrecordedEngine();
    // Sleeps one poll interval; false when cancelled or the limit is reached.
    bool PollWait(int& waitedMs);

    wxString m_binaryPath;
    int m_pollIntervalMs;
    int m_waitLimitMs;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_cancelled = false;
    wxString m_failure; // the caller's thread only
};

#pragma once

// The suite's per-machine settings, kept in the enciphered JSON file
// kvn_config in the configuration directory. Read when made; saved after most
// changes and when destroyed. Several processes keep the file at once (the
// scan panel, the plug-in, the imaging programs), each from the copy it read
// at its start: a save therefore reads the file again under its update lock,
// makes this store's changes since its last save on what it read, and writes
// that, so that what other processes stored meanwhile stays. The store then
// holds what it wrote and the changes made since the save began.
//
// A save may wait for another process that holds the file's update lock. The
// store's own state stays free meanwhile: other threads read and change it,
// and what they change is kept for the next save. A window that must not wait
// registers a SaveObserver: its saves then run on a worker of the store's own.

#include "kvndatasource/kvndatasourceapi.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <wx/string.h>

namespace kvnplatform
{
enum class StoreReadState;
struct LockWait;
} // namespace kvnplatform

class KVNDATASOURCE_API KVNConfig
{
public:
    struct KVNConfigServerEntry
    {
        wxString ip;
        wxString name;
        wxString model;
    };

    struct KVNConfigAutoLoginEntry
    {
        wxString ip;       // the server's address
        wxString name;     // the mailbox name
        wxString password; // the mailbox password
    };

    // How a background save ended.
    struct SaveOutcome
    {
        bool saved = false;     // the file holds every change made before the save began
        bool cancelled = false; // StopWaiting ended the wait for another process
        wxString error;         // why not saved (naming the file and the cause)
    };

    // Told of the saves made in the background, on the store's worker
    // thread: a window hands what it is told to its own thread.
    class KVNDATASOURCE_API SaveObserver
    {
    public:
        virtual ~SaveObserver();
        // Another process (0: not seen) has held the file's update lock for
        // about a second and the save waits for it.
        virtual void SaveWaiting(pid_t holder) = 0;
        virtual void SaveEnded(const SaveOutcome& outcome) = 0;
    };

    explicit KVNConfig(const wxString& fileName = wxS("kvn_config"));
    // A copy writes the same file when it goes; it saves as its caller does,
    // whatever the original's observer.
    KVNConfig(const KVNConfig& other);
    KVNConfig& operator=(const KVNConfig& other);
    // Ends the background saves, then saves what is left as a caller's save
    // does (told on standard error while it waits).
    ~KVNConfig();

    // With an observer, every save that a change or Flush asks for is made
    // on the store's worker, one at a time (changes made meanwhile go into
    // the next one), and the caller never waits; the observer is told of
    // each. Null: the callers save again themselves; changes not saved yet
    // are saved in the background at once, told only on standard error.
    void SetSaveObserver(std::shared_ptr<SaveObserver> observer);
    // Ends the wait of the background save under way without saving; its
    // changes, and those made while it waited, stay for the next save that
    // a change, Flush or the store's end asks for.
    void StopWaiting();

    // Saves the changes not saved yet. True when the file holds them, or,
    // with an observer, when the save is under way.
    bool Flush();
    wxString GetConfigDirectory();

    KVNConfigServerEntry GetCurrentServer();
    // True when the file holds the new current server; on false the file is
    // as it was and the change is saved with the next save.
    bool SetCurrentServer(const KVNConfigServerEntry& server);

    std::vector<KVNConfigServerEntry> GetRecentServers();
    // Appends unless the address is already listed as an address or a name
    // (case ignored); the first entry also becomes the current server.
    // Saves in every case.
    void AddToRecentServer(KVNConfigServerEntry server);
    // Removes the first entry with exactly this address that the file holds
    // when the store saves, also one saved by another process after this
    // store read the file; saves.
    void RemoveFromRecentServer(const wxString& ip);
    bool isServerAvailableInRecent(const wxString& ipOrName);

    // Scan-setting values; keys are case-sensitive.
    wxString GetValue(const wxString& key);
    void SetValue(const wxString& key, const wxString& value, bool save);

    bool SaveMailBoxAutoLogin(const wxString& ip, const wxString& mailbox, const wxString& password);
    bool GetMailBoxAutoLogin(const wxString& ip, wxString& mailbox, wxString& password);
    // Removes the entry for ip from the file as it is now, also one saved by
    // another process after this store read the file, so that its password
    // leaves the file at once. True when an entry was removed.
    bool ClearAutoLogin(const wxString& ip);
    bool SaveMailBoxAutoLoginState(bool state);
    bool GetMailBoxAutoLoginState();

    wxString GetLastSaveJobPath();
    void SetLastSaveJobPath(const wxString& path);

    // An auto-login saved under the server's host name follows the server
    // to its address. Does not save.
    void UpdateServerAutoLogin(const wxString& newIp, const wxString& hostName);

    // Whether a text (UTF-8) given to the store reads back from the file as
    // given: bytes that are not UTF-8 are not kept as they came.
    static bool StoresAsGiven(const std::string& utf8);

    // The full path of the file.
    wxString GetFilePath();

    // A read-only store never writes the file, not even when destroyed:
    // for processes that only follow what the user interfaces chose.
    void SetReadOnly(bool readOnly);

    // Empty while the file read whole, or is missing; otherwise what is
    // wrong with it and, once a save has kept a copy aside, where. A read
    // never moves nor changes a damaged file; a save keeps one copy of it
    // aside before it replaces it.
    wxString GetDamage();
    // Why the last save did not write the file (naming it and the cause);
    // empty after a save that did.
    wxString GetSaveError();

private:
    // What the file holds.
    struct Settings
    {
        KVNConfigServerEntry currentServer;
        std::vector<KVNConfigServerEntry> recentServers;
        std::map<wxString, wxString> attributes;
        wxString lastJobSavePath;
        std::vector<KVNConfigAutoLoginEntry> autoLogins;
        int autoLoginState = 1;
    };
    // Makes a change on settings; true when the file is to be written for it.
    using Change = std::function<bool(Settings&)>;

    // Reads the file as it is now; the defaults when it is missing or
    // cannot be read (why says why).
    kvnplatform::StoreReadState ReadSettings(Settings& settings, std::string& why) const;
    void LoadSettings();
    // Makes the change on the settings held and keeps it for the next save,
    // which writes the file for it.
    void Apply(std::function<void(Settings&)> change);
    // As Apply, for a change that may find nothing to do (a removal, a
    // move): the save writes the file for it only where it changed the file
    // as the save found it.
    void ApplyRemoval(Change removal);
    // Saves at once, or asks the worker to when a window observes the saves.
    // Never called with m_mutex held: a save may wait for another process.
    bool Save();
    // True when the file holds every change kept when it began (or there was
    // none); those changes stay kept otherwise. cancelled tells whether wait
    // was cancelled.
    bool SaveSettings(const kvnplatform::LockWait& wait, bool* cancelled = nullptr);
    void SaveInBackground();
    void StopWorker();
    void CopyFrom(const KVNConfig& other);

    struct KeptChange
    {
        std::uint64_t id; // in the order made
        Change change;
    };

    Settings m_settings;
    // This store's changes since its last save, in their order.
    std::vector<KeptChange> m_changes;
    std::uint64_t m_lastChangeId = 0;
    wxString m_configDirectory;
    wxString m_filePath;
    bool m_readOnly = false;
    wxString m_damage;    // see GetDamage
    wxString m_saveError; // see GetSaveError

    // The connect sequence reaches the store from a pool thread. Never held
    // while a save waits for another process.
    mutable std::recursive_mutex m_mutex;
    // One save at a time, held across its wait: two saves must not both
    // apply the same kept changes.
    std::mutex m_saveMutex;

    // The background saves (guarded by m_mutex).
    std::shared_ptr<SaveObserver> m_observer;
    std::thread m_worker;
    pid_t m_workerProcess = 0; // the process that started it
    std::condition_variable_any m_wake;
    bool m_saveRequested = false;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_stopWaiting{false};
};

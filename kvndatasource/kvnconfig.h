#pragma once

// The suite's per-machine settings, kept in the enciphered JSON file
// kvn_config in the configuration directory. Read once when made, written
// whole after most changes and when destroyed; the process that saves last
// wins.

#include "kvndatasource/kvndatasourceapi.h"

#include <map>
#include <mutex>
#include <vector>

#include <wx/string.h>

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

    explicit KVNConfig(const wxString& fileName = wxS("kvn_config"));
    // A copy writes the same file when it goes.
    KVNConfig(const KVNConfig& other);
    KVNConfig& operator=(const KVNConfig& other);
    ~KVNConfig();

    void Flush();
    wxString GetConfigDirectory();

    KVNConfigServerEntry GetCurrentServer();
    void SetCurrentServer(const KVNConfigServerEntry& server);

    std::vector<KVNConfigServerEntry> GetRecentServers();
    // Appends unless the address is already listed as an address or a name
    // (case ignored); the first entry also becomes the current server.
    // Saves in every case.
    void AddToRecentServer(KVNConfigServerEntry server);
    // Removes the first entry with exactly this address; saves only then.
    void RemoveFromRecentServer(const wxString& ip);
    bool isServerAvailableInRecent(const wxString& ipOrName);

    // Scan-setting values; keys are case-sensitive.
    wxString GetValue(const wxString& key);
    void SetValue(const wxString& key, const wxString& value, bool save);

    bool SaveMailBoxAutoLogin(const wxString& ip, const wxString& mailbox, const wxString& password);
    bool GetMailBoxAutoLogin(const wxString& ip, wxString& mailbox, wxString& password);
    // Saves when an entry was removed, so that its password leaves the file at once.
    bool ClearAutoLogin(const wxString& ip);
    bool SaveMailBoxAutoLoginState(bool state);
    bool GetMailBoxAutoLoginState();

    wxString GetLastSaveJobPath();
    void SetLastSaveJobPath(const wxString& path);

    // An auto-login saved under the server's host name follows the server
    // to its address. Does not save.
    void UpdateServerAutoLogin(const wxString& newIp, const wxString& hostName);

    // The full path of the file.
    wxString GetFilePath();

    // A read-only store never writes the file, not even when destroyed:
    // for processes that only follow what the user interfaces chose.
    void SetReadOnly(bool readOnly);

private:
    void LoadSettings();
    void SaveSettings();
    // Moves a file that exists but cannot be read out of the way of the next save.
    void KeepUnreadableFile();
    void CopyFrom(const KVNConfig& other);

    KVNConfigServerEntry m_currentServer;
    std::vector<KVNConfigServerEntry> m_recentServers;
    std::map<wxString, wxString> m_attributes;
    wxString m_lastJobSavePath;
    wxString m_configDirectory;
    wxString m_filePath;
    std::vector<KVNConfigAutoLoginEntry> m_autoLogins;
    int m_autoLoginState = 1;
    bool m_readOnly = false;
    bool m_keepFile = false; // an unreadable file that could not be moved: never overwritten

    // The connect sequence reaches the store from a pool thread.
    mutable std::recursive_mutex m_mutex;
};

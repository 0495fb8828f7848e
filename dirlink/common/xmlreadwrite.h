#pragma once

// The mapping file KVN_Dirlink.xml: which mailboxes of which servers are
// mirrored into which folders. The mapping library is its only writer; the
// folder engine and the tray program read it. Every access is serialised
// across processes by the named mutex "KVN_XML_MUTEX".

#include "platform/atomicfile.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class named_mutex;

// Server record Status values.
enum ServerMappingStatus : int32_t
{
    ServerStatusLoggedIn = 1,         // stored for every record the mapping dialog creates
    ServerStatusUnreachable = 3,      // the server cannot be reached
    ServerStatusPasswordMismatch = 4, // reported by the mapping manager, never stored
};

// MappedFolder Status values.
enum FolderMappingStatus : int32_t
{
    FolderStatusNone = 0,        // no folder to check
    FolderStatusOk = 1,          // existed and was writable when the mapping was saved
    FolderStatusUnreachable = 2, // cannot be reached or written
};

// One mailbox mapped to a folder.
struct MappedFolderSettings
{
    wxString m_strMailboxName;
    wxString m_strPassword; // plain text, in memory only; the file names a password file
    wxString m_strFolder;
    int32_t m_nStatus = FolderStatusNone;

    // Set by the reader when the mapping names a password file that exists but
    // could not be read or deciphered. The writer then keeps that file as it is
    // instead of replacing it with an empty password. Cleared by setting a
    // new password (see SetPassword).
    bool m_bPasswordUnreadable = false;
    wxString m_strPwdFileName; // the PwdFileName read from the file, if any

    void SetPassword(const wxString& password)
    {
        m_strPassword = password;
        m_bPasswordUnreadable = false;
    }
};

// Mappings of one server, keyed by mailbox identifier; ordered by plain
// code-unit comparison (std::map over wxString), one entry per mailbox.
using MappedFolderMap = std::map<wxString, MappedFolderSettings>;

// One server with its mappings.
struct ServerSettings
{
    wxString m_strNameIP; // the key: exact, case-sensitive
    wxString m_strDisplayName;
    int32_t m_nStatus = 0;
    MappedFolderMap m_mapMappedFolders;
};

using ServerSettingsList = std::vector<ServerSettings>;

class XMLReadWrite
{
public:
    // The process-wide instance; creating it makes the "Dirlink" folder when
    // missing. Safe against concurrent first calls.
    static XMLReadWrite& GetInstance();

    // The mutex every reader and writer of the mapping file holds.
    named_mutex& GetMutex() { return *m_pMutex; }
    // Full path of KVN_Dirlink.xml.
    const wxString& GetXMLFilePath() const { return m_strXMLFilePath; }

    // Largest mapping file read; a larger one is refused with a logged error.
    static constexpr long long kMaxMappingFileSize = 4 * 1024 * 1024;
    static constexpr int kMappingFileRefused = -1;
    static constexpr int kMappingFileDamaged = -2; // cut short, not XML, or not a mapping file
    static constexpr int kMappingFileLocked = -3;  // its lock could not be taken (logged)

    // Appends the records of the mapping file to servers (never clears it).
    // The first form holds the mutex; the second reads the given file without
    // touching it, for callers that already hold it. Returns 0, also for a
    // missing file (nothing appended); kMappingFileRefused when the file is
    // too large to be read, kMappingFileDamaged when it cannot be read as a
    // mapping file, kMappingFileLocked when the mutex could not be taken
    // (nothing appended): a caller that rewrites the file must then leave it
    // alone. wait says how a wait for another process holding the mutex is
    // told and bounded (a window passes one it can cancel).
    int ReadServerSettingsFromXML(ServerSettingsList& servers,
                                  const kvnplatform::LockWait& wait = kvnplatform::LockWait());
    static int ReadServerSettingsFromXML(const wxString& path, ServerSettingsList& servers);
    // Why a read failed, for messages; empty for 0.
    static wxString ReadFailure(int result);

    // Replaces the mapping file with servers (records without mappings are
    // left out) and writes every mapping's password file. The new file is
    // complete before it replaces the old one; on failure the old file stays,
    // the failure is logged and false is returned. Once the new file is in
    // place, the password files the old one named in the "Dirlink" folder and
    // the new one no longer names (those of removed mappings) are deleted.
    // What writers of these files that died before their rename left beside
    // them is deleted first. A file at path that is not a mapping file is
    // kept under a new name beside it ("<name>.unreadable-<date>-<time>")
    // rather than written over; nothing is written when it cannot be moved.
    // A password file that cannot be written fails the write before the
    // mapping file is replaced (the mapping never names a password file that
    // is not there). With false, cause (when given) says why in words: the
    // system's reason (a full disk, a read-only file system), the lock.
    // The first form holds the mutex (waiting for another process as wait
    // says); the second does not touch it.
    bool WriteServerSettingsToXML(const ServerSettingsList& servers, std::string* cause = nullptr,
                                  const kvnplatform::LockWait& wait = kvnplatform::LockWait());
    static bool WriteServerSettingsToXML(const wxString& path, const ServerSettingsList& servers,
                                         std::string* cause = nullptr);

    // The one locked update of the mapping: under the mutex (waiting for
    // another process as wait says), the file is read again as it is now,
    // change is applied to what it holds and the file is replaced with the
    // password files of its mappings, written first; those of mappings no
    // longer there go. change may refuse (false, saying why in refused):
    // nothing is written then. A file that cannot be read as a mapping file
    // is left as it is. With false, cause (when given) says why, naming the
    // file or its lock.
    using MappingChange = std::function<bool(ServerSettingsList& current, std::string& refused)>;
    bool UpdateMapping(const MappingChange& change, std::string* cause = nullptr,
                       const kvnplatform::LockWait& wait = kvnplatform::LockWait());

    // Deletes the stray password files of the "VIZ" folder.
    static void RemoveSavedPasswordFiles();

    // The password file of one mapping: the "Dirlink" folder, then
    // "KVN_" + NameIP + "_" + the mailbox + ".viz". Separators, control
    // characters, "%" (and "_" in NameIP) are escaped as %XX, so that no two
    // mappings share a name; a name longer than a folder takes (with the
    // temporaries written beside it) keeps its start and gets a checksum of
    // the whole. Mappings stored earlier name their file in the mapping file
    // and are read from there. Exposed for the engine and tests.
    static wxString GetPasswordFilePath(const wxString& nameIP, const wxString& mailbox);

    ~XMLReadWrite();
    XMLReadWrite(const XMLReadWrite&) = delete;
    XMLReadWrite& operator=(const XMLReadWrite&) = delete;

private:
    XMLReadWrite();

    std::unique_ptr<named_mutex> m_pMutex;
    wxString m_strXMLFilePath;
};

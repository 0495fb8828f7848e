#pragma once

// The mapping file KVN_Dirlink.xml: which mailboxes of which servers are
// mirrored into which folders. The mapping library is its only writer; the
// folder engine and the tray program read it. Every change is one locked
// update under the named mutex "KVN_XML_MUTEX"; as a change replaces the
// file and its password files whole, a reader that must not wait (a window,
// a listing) reads without the mutex (ReadLatestServerSettings).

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

    // Full path of KVN_Dirlink.xml.
    const wxString& GetXMLFilePath() const { return m_strXMLFilePath; }

    // Largest mapping file read; a larger one is refused with a logged error.
    static constexpr long long kMaxMappingFileSize = 4 * 1024 * 1024;
    static constexpr int kMappingFileRefused = -1;
    static constexpr int kMappingFileDamaged = -2;  // cut short, not XML, or not a mapping file
    static constexpr int kMappingFileLocked = -3;   // its lock could not be taken (logged)
    static constexpr int kMappingFileChanging = -4; // replaced while every try read it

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
    // The file as one writer left it, read without waiting for anyone: for
    // a window's thread and for commands that only show it. Writers replace
    // the file and its password files whole, the password files before the
    // mapping that names them and those no longer named after it; a read
    // that finds the file replaced while it read it (so that a password file
    // it named may have gone) reads it again, a few times at most. The
    // lock file is only checked (what stands at its name is not used).
    // Appends to servers as the reader above does; returns 0 or a failure of
    // ReadFailure, kMappingFileLocked when the lock file cannot be used,
    // kMappingFileChanging when every try found the file replaced; cause
    // (when given) then says why in words. Writes nothing.
    int ReadLatestServerSettings(ServerSettingsList& servers, std::string* cause = nullptr);
    // Why a read failed, for messages; empty for 0.
    static wxString ReadFailure(int result);

    // Replaces the mapping with servers (records without mappings are left
    // out): the one locked update below with "replace all" for its change,
    // so that its rules hold here too (password files written before the
    // mapping that names them, those no longer named removed after it, what
    // dead writers left cleared). Unlike a change, a replacement does not
    // need what the file held: a file there that is not a mapping file is
    // kept aside (once per damage, a few copies at most) rather than
    // written over; nothing is written when no copy can be made. On failure
    // the old file stays, the failure is logged and false is returned, with
    // cause (when given) saying why in words: the system's reason (a full
    // disk, a read-only file system), the lock.
    bool WriteServerSettingsToXML(const ServerSettingsList& servers, std::string* cause = nullptr,
                                  const kvnplatform::LockWait& wait = kvnplatform::LockWait());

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

    // UpdateMapping, with a damaged file kept aside and replaced (for a
    // change that does not depend on what the file held) or left as it is.
    bool Update(const MappingChange& change, bool keepDamagedAside, std::string* cause,
                const kvnplatform::LockWait& wait);

    std::unique_ptr<named_mutex> m_pMutex;
    wxString m_strXMLFilePath;
};

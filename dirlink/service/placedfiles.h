#pragma once

// The job files and page folders this engine placed in mapped folders. Each
// entry names the path, the job (its tag, JobFileTag) and what identifies
// the very file: device and inode, and for a file its size and modification
// time. Where the folder keeps no tags (file systems without extended
// attributes: FAT, exFAT, many shares) the record alone says whose a file
// is: one at that path that is not the one recorded is not the engine's,
// whatever its bytes. After a start it also tells which job a removed file
// was before the job is listed again.
//
// The record is kept in the engine's configuration folder as a journal of
// lines: a placement adds one ("+", then path and tag in hexadecimal, then
// the identity in decimal), a removal adds one ("-" and the path), and the
// journal is written anew, holding only what is still true, when it is
// opened, and when most of its lines no longer count. A line cut short by a
// crash is skipped.

#include <wx/string.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The record's file in a configuration directory given with its trailing
// separator.
inline wxString PlacedFilesRecord(const wxString& configFolder)
{
    return configFolder + wxS("Dirlink/PlacedFiles.txt");
}

class PlacedFiles
{
public:
    PlacedFiles() = default;
    ~PlacedFiles();
    PlacedFiles(const PlacedFiles&) = delete;
    PlacedFiles& operator=(const PlacedFiles&) = delete;

    // Reads the journal at path (made when missing) and keeps it from now
    // on; entries whose file is gone or is no longer the one placed are
    // dropped. Empty: the record is kept in memory only. False when the
    // journal cannot be opened; the record is then kept in memory.
    bool Open(const wxString& path);

    // The entry at path (not followed when a link) was placed now for the job tagged so.
    void Note(const wxString& path, const std::string& tag);
    // The entry at path is no longer one the engine placed.
    void Forget(const wxString& path);
    // Whether the entry described by st, found at path, is the one placed
    // there for the job tagged so.
    bool Holds(const wxString& path, const struct stat& st, const std::string& tag) const;
    // The tag of the job whose entry was placed at path (the entry may be
    // gone since).
    std::optional<std::string> TagAt(const wxString& path) const;
    // The entries of folder (files and page folders directly in it) placed
    // for the job tagged so, and whether each is a folder; from the record
    // alone, without looking at the folder (callers may hold engine locks).
    std::vector<std::pair<wxString, bool>> EntriesOf(const wxString& folder, const std::string& tag) const;

private:
    struct Entry
    {
        std::string tag;
        uint64_t device = 0;
        uint64_t inode = 0;
        bool folder = false;
        int64_t size = 0;
        int64_t mtimeNs = 0;
    };
    static Entry Identity(const struct stat& st);
    static bool Same(const Entry& a, const Entry& b);
    // The journal's line for an entry placed at path, or for its removal
    // (entry null).
    static std::string Line(const std::string& path, const Entry* entry);
    // Writes the journal anew with what the record holds (m_lock held).
    bool Rewrite();
    // Appends one line to the journal, or writes it anew when most of its
    // lines no longer count (m_lock held).
    void Append(const std::string& path, const Entry* entry);

    // Below this many lines the journal is never written anew while the engine runs.
    static constexpr size_t kMinLinesToRewrite = 4096;

    mutable std::mutex m_lock;
    std::string m_path;                    // m_lock; the journal's
    int m_journal = -1;                    // m_lock
    size_t m_lines = 0;                    // m_lock; lines in the journal
    std::map<std::string, Entry> m_placed; // m_lock; by native path
};

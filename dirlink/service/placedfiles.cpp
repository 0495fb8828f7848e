// The files this engine placed where no tag could say whose they are.

#include "dirlink/service/placedfiles.h"

#include "kvnservices/kvnlogger.h"
#include "platform/atomicfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace
{

std::string Native(const wxString& path)
{
    return std::string(path.fn_str());
}

// Hexadecimal keeps a path or tag with spaces or line breaks in one field, since the journal is
// split at white space: "a b" becomes 612062.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2 + 1);
    for (unsigned char c : bytes)
    {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    // An empty field still takes a place on the line.
    return out.empty() ? "-" : out;
}

// Reverses Hex and accepts lowercase digits only. For "4a" the loop gives 4 * 16 + 10 = 74, the
// byte of 'J'. On false, bytes may hold a part already decoded, so callers drop it.
bool FromHex(const std::string& text, std::string& bytes)
{
    bytes.clear();
    if (text == "-")
        return true;
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        int value = 0;
        for (size_t j = i; j < i + 2; ++j)
        {
            const char c = text[j];
            const int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
            if (digit < 0)
                return false;
            value = value * 16 + digit;
        }
        bytes += static_cast<char>(value);
    }
    return true;
}

} // namespace

PlacedFiles::~PlacedFiles()
{
    if (m_journal >= 0)
        ::close(m_journal);
}

// Leaves the tag empty for the caller to fill in. A folder's size and time stay 0, so Same can
// compare the same fields for files and folders.
PlacedFiles::Entry PlacedFiles::Identity(const struct stat& st)
{
    Entry entry;
    entry.device = static_cast<uint64_t>(st.st_dev);
    entry.inode = static_cast<uint64_t>(st.st_ino);
    entry.folder = S_ISDIR(st.st_mode);
    // A page folder changes size and time as its pages come: it is known
    // by device and inode alone.
    if (!entry.folder)
    {
        entry.size = static_cast<int64_t>(st.st_size);
        entry.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return entry;
}

// Leaves the tag out of the comparison; Note and Holds check it themselves.
bool PlacedFiles::Same(const Entry& a, const Entry& b)
{
    return a.device == b.device && a.inode == b.inode && a.folder == b.folder && a.size == b.size &&
           a.mtimeNs == b.mtimeNs;
}

// Replays the journal into m_placed, drops the entries that no longer match the disk, then writes
// the rest back. The lock is held throughout, so other calls wait until the record is complete.
bool PlacedFiles::Open(const wxString& path)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_journal >= 0)
        ::close(m_journal);
    m_journal = -1;
    m_placed.clear();
    m_path.clear();
    if (path.empty())
        return true;
    const std::string journal = Native(path);
    std::string text;
    // O_NONBLOCK keeps the open from hanging on a FIFO at this path, and the S_ISREG check below
    // then leaves it unread.
    const int in = ::open(journal.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st
    {
    };
    if (in >= 0 && ::fstat(in, &st) == 0 && S_ISREG(st.st_mode))
    {
        char buffer[1 << 15];
        ssize_t got = 0;
        while ((got = ::read(in, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(got));
    }
    if (in >= 0)
        ::close(in);

    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // The last line has no end when its write was cut short.
        if (lines.eof())
            break;
        std::istringstream fields(line);
        std::string kind;
        std::string hexPath;
        std::string file;
        fields >> kind >> hexPath;
        // A path field of "-" decodes to an empty path, which names no file, so that line is
        // skipped too.
        if (!fields || !FromHex(hexPath, file) || file.empty())
            continue;
        // Lines count in the order written: a removal cancels the placement before it, and a later
        // placement of the same path replaces the earlier one.
        if (kind == "-")
        {
            m_placed.erase(file);
            continue;
        }
        std::string hexTag;
        std::string tag;
        Entry entry;
        int folder = 0;
        fields >> hexTag >> entry.device >> entry.inode >> folder >> entry.size >> entry.mtimeNs;
        if (kind != "+" || !fields || !FromHex(hexTag, tag))
            continue;
        entry.tag = tag;
        entry.folder = folder != 0;
        m_placed[file] = entry;
    }
    // What was removed or changed while the engine did not run is no
    // longer the engine's.
    for (auto it = m_placed.begin(); it != m_placed.end();)
    {
        struct stat now
        {
        };
        Entry found;
        if (::lstat(it->first.c_str(), &now) == 0)
        {
            found = Identity(now);
            found.tag = it->second.tag;
        }
        // When lstat fails, now stays zeroed and its mode is neither file nor folder, so the entry
        // goes even if the identities were to compare equal.
        if (!Same(found, it->second) || (!S_ISREG(now.st_mode) && !S_ISDIR(now.st_mode)))
        {
            it = m_placed.erase(it);
            continue;
        }
        ++it;
    }
    // Set before Rewrite, which writes to m_path. If that fails, m_placed still holds the entries
    // that were read.
    m_path = journal;
    return Rewrite();
}

std::string PlacedFiles::Line(const std::string& path, const Entry* entry)
{
    std::ostringstream out;
    if (entry)
        out << "+ " << Hex(path) << ' ' << Hex(entry->tag) << ' ' << entry->device << ' ' << entry->inode
            << ' ' << (entry->folder ? 1 : 0) << ' ' << entry->size << ' ' << entry->mtimeNs << '\n';
    else
        out << "- " << Hex(path) << '\n';
    return out.str();
}

// Starts the count again at one line per entry and reopens the journal for appending. On failure
// m_journal stays -1, which makes Append do nothing until the next Open.
bool PlacedFiles::Rewrite()
{
    if (m_journal >= 0)
        ::close(m_journal);
    m_journal = -1;
    std::string kept;
    for (const auto& placed : m_placed)
        kept += Line(placed.first, &placed.second);
    m_lines = m_placed.size();
    if (!kvnplatform::WriteFileReplacing(m_path, kept, 0600))
    {
        KVN_LOG_ERROR << "The record of the files the engine placed, " << m_path
                      << ", cannot be written: " << std::strerror(errno)
                      << "; a file it places is known as its own only until it stops";
        return false;
    }
    m_journal = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    return m_journal >= 0;
}

// Callers change m_placed first, because a rewrite here takes its lines from the map and must
// already include the change. m_lock is not recursive, so neither this nor Rewrite may lock it.
void PlacedFiles::Append(const std::string& path, const Entry* entry)
{
    if (m_journal < 0)
        return;
    // A journal mostly of lines that no longer count is written anew.
    if (++m_lines > kMinLinesToRewrite && m_lines > 2 * m_placed.size())
    {
        Rewrite();
        return;
    }
    const std::string line = Line(path, entry);
    // One write a line: a line is in the journal whole or cut short at its
    // end, which the next reading skips.
    if (!kvnplatform::WriteAll(m_journal, line.data(), line.size()))
        KVN_LOG_ERROR << "The record of the files the engine placed cannot be written: "
                      << std::strerror(errno);
}

void PlacedFiles::Note(const wxString& path, const std::string& tag)
{
    const std::string file = Native(path);
    struct stat st
    {
    };
    // With nothing at the path there is no identity to record, and an earlier entry for it stays
    // as it was.
    if (::lstat(file.c_str(), &st) != 0)
        return;
    Entry entry = Identity(st);
    entry.tag = tag;
    std::lock_guard<std::mutex> lock(m_lock);
    auto found = m_placed.find(file);
    // Noting an unchanged file again for the same job adds no line, so repeated calls do not grow
    // the journal.
    if (found != m_placed.end() && Same(found->second, entry) && found->second.tag == tag)
        return;
    m_placed[file] = entry;
    Append(file, &entry);
}

void PlacedFiles::Forget(const wxString& path)
{
    const std::string file = Native(path);
    std::lock_guard<std::mutex> lock(m_lock);
    // Only a path that was recorded gets a removal line; forgetting an unknown one writes nothing.
    if (m_placed.erase(file) != 0)
        Append(file, nullptr);
}

// Compares the caller's st and does not look at the disk, so st must come from the entry itself
// and not from a link's target.
bool PlacedFiles::Holds(const wxString& path, const struct stat& st, const std::string& tag) const
{
    const Entry found = Identity(st);
    std::lock_guard<std::mutex> lock(m_lock);
    auto entry = m_placed.find(Native(path));
    return entry != m_placed.end() && entry->second.tag == tag && Same(entry->second, found);
}

std::vector<std::pair<wxString, bool>> PlacedFiles::EntriesOf(const wxString& folder,
                                                              const std::string& tag) const
{
    // The closing slash keeps "/a/b" from matching "/a/bc". The folder is expected without a
    // trailing separator of its own.
    const std::string prefix = Native(folder) + "/";
    std::vector<std::pair<wxString, bool>> names;
    std::lock_guard<std::mutex> lock(m_lock);
    // The map is sorted by path, so paths with this prefix stand together: start at the first and
    // stop at the first that differs.
    for (auto it = m_placed.lower_bound(prefix); it != m_placed.end(); ++it)
    {
        if (it->first.compare(0, prefix.size(), prefix) != 0)
            break;
        // A further slash after the prefix means the entry lies deeper, as "/a/b/c/d" does for
        // "/a/b", and it is left out.
        if (it->second.tag == tag && it->first.find('/', prefix.size()) == std::string::npos)
            names.emplace_back(wxString(it->first.substr(prefix.size()).c_str(), *wxConvFileName),
                               it->second.folder);
    }
    return names;
}

std::optional<std::string> PlacedFiles::TagAt(const wxString& path) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto entry = m_placed.find(Native(path));
    if (entry == m_placed.end())
        return std::nullopt;
    // Returned as a copy, since the entry may be replaced or erased once the lock is released.
    return entry->second.tag;
}

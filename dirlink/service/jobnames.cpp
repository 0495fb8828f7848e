// The names jobs take in a mapped folder.

#include "dirlink/service/jobnames.h"

#include "dirlink/service/enginefilehelpers.h"
#include "dirlink/service/ownchanges.h"
#include "dirlink/service/placedfiles.h"
#include "kvnservices/kvnlogger.h"

#include <wx/filefn.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

// Linux lets an ordinary process set attributes under the "user." prefix, but only on regular
// files and directories, so a symbolic link never carries a tag.
const char* const kTagName = "user.kvn.job";
// While set, tagging fails with ENOTSUP and tag reads are skipped, so ownership rests on the
// PlacedFiles record alone.
std::atomic<bool> g_tagsOff{false};

std::string Native(const wxString& path)
{
    return std::string(path.fn_str());
}

// Makes a test file exclusively; whether that worked (errno tells why not).
bool MakeProbe(const wxString& path)
{
    // O_EXCL makes the open fail with EEXIST instead of reusing an entry that is already there, so
    // a probe never touches a file it did not make.
    const int fd =
        ::open(Native(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void RemoveProbe(const wxString& path)
{
    // Note comes first so that it is in place by the time the file goes; Take follows only when
    // the unlink failed and nothing was removed.
    OwnChanges::Note(path);
    if (::unlink(Native(path).c_str()) != 0)
        OwnChanges::Take(path);
}

// The test files take the write test's form ("KVNTest....tmp"), which no
// job takes.
std::optional<FolderNaming> ProbeFolder(const wxString& folder)
{
    // The process id keeps processes apart and the counter keeps probes within one process apart,
    // even on several threads.
    static std::atomic<unsigned> counter{0};
    const wxString stem =
        folder + wxFILE_SEP_PATH +
        wxString::Format("KVNTest%ldp%u", static_cast<long>(::getpid()), counter.fetch_add(1));
    const wxString probe = stem + "a.tmp";
    if (!MakeProbe(probe))
        return std::nullopt;
    FolderNaming naming;
    struct stat st
    {
    };
    // Only the letter case differs from the file just made: KVNTest812p0a.tmp is looked up as
    // kvntest812p0A.TMP, which lstat finds only where both spellings name one entry.
    wxString folded = stem + "A.TMP";
    folded.Replace("KVNTest", "kvntest");
    naming.ignoresCase = ::lstat(Native(folded).c_str(), &st) == 0;
    // One name with ':' and '?' stands for the whole set in IsSpecial. EEXIST says nothing about
    // the characters; after any other failure the folder counts as refusing them.
    const wxString special = stem + "b:?.tmp";
    if (MakeProbe(special))
        RemoveProbe(special);
    else if (errno != EEXIST)
        naming.refusesSpecial = true;
    RemoveProbe(probe);
    return naming;
}

// Held for lookups and updates only, not while a folder is probed, since a slow folder would then
// block callers that merely want a known answer.
std::mutex g_namingLock;
std::map<wxString, FolderNaming> g_namings; // g_namingLock
FolderProbe g_probe;                        // g_namingLock

bool IsSpecial(wxUniChar c)
{
    return c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
}

// Characters that belong to the one before them: a cut is never made
// before one of them.
bool ExtendsPrevious(wxUint32 c)
{
    // These are combining marks, variation selectors, joiners, skin tones and the like. A cut
    // between "e" and U+0301, for example, would turn an accented letter into a plain one.
    return (c >= 0x300 && c <= 0x36f) || (c >= 0x1ab0 && c <= 0x1aff) || (c >= 0x1dc0 && c <= 0x1dff) ||
           (c >= 0x20d0 && c <= 0x20ff) || (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xfe20 && c <= 0xfe2f) ||
           c == 0x200c || c == 0x200d || (c >= 0x1f3fb && c <= 0x1f3ff) || (c >= 0xe0020 && c <= 0xe007f) ||
           (c >= 0xe0100 && c <= 0xe01ef);
}

bool IsRegionalIndicator(wxUint32 c)
{
    return c >= 0x1f1e6 && c <= 0x1f1ff;
}

size_t Utf8Bytes(const wxString& text)
{
    return text.utf8_str().length();
}

// The start of name cut so that name + suffix + "." + format fits, at a
// character sequence's start.
wxString Fit(const wxString& name, const wxString& suffix, const wxString& format)
{
    // With suffix " (7)" and format "pdf", fixed is 4 + 1 + 3 = 8, which leaves 248 - 8 = 240
    // bytes for the name.
    const size_t fixed = Utf8Bytes(suffix) + (format.empty() ? 0 : 1 + Utf8Bytes(format));
    if (fixed >= kMaxJobFileNameBytes)
        return wxString();
    const size_t room = kMaxJobFileNameBytes - fixed;
    size_t bytes = 0;
    size_t cut = 0;
    // Bytes are added a whole character at a time, so the cut cannot split a multi-byte UTF-8
    // sequence.
    for (wxUniChar c : name)
    {
        const size_t size = wxString(c).utf8_str().length();
        if (bytes + size > room)
            break;
        bytes += size;
        ++cut;
    }
    if (cut == name.length())
        return name;
    // name[cut] exists here, because a name that fits whole has already been returned. The second
    // test keeps a joiner from being left at the end with nothing to join.
    while (cut > 0 && (ExtendsPrevious(name[cut].GetValue()) || name[cut - 1].GetValue() == 0x200d))
        --cut;
    // A flag is a pair of regional indicators: an odd run before the cut
    // ends in half a flag.
    size_t run = 0;
    while (run < cut && IsRegionalIndicator(name[cut - 1 - run].GetValue()))
        ++run;
    // With room for three of four indicators, run is 3 and the next character is one too, so the
    // cut drops to 2 and the first flag stays whole. If something else follows, the cut breaks no
    // pair and stays.
    if (run % 2 == 1 && IsRegionalIndicator(name[cut].GetValue()))
        --cut;
    return name.Left(cut);
}

// Checks against the folder's entries go through this, because a paged job appears there as a
// folder without the format.
wxString EntryName(const wxString& name, const wxString& format, bool paged)
{
    return paged ? name : JobFileName(name, format);
}

// A name with three slashes gives its reason once. The test is a substring search, so a reason
// contained in another one would be lost after it.
void AddReason(wxString& why, const wxString& reason)
{
    if (why.Find(reason) != wxNOT_FOUND)
        return;
    if (!why.empty())
        why += "; ";
    why += reason;
}

} // namespace

FolderNaming NamingOfFolder(const wxString& folder)
{
    FolderProbe probe;
    {
        std::lock_guard<std::mutex> lock(g_namingLock);
        auto found = g_namings.find(folder);
        if (found != g_namings.end())
            return found->second;
        probe = g_probe;
    }
    std::optional<FolderNaming> naming;
    if (probe)
        naming = probe(folder);
    else
        naming = ProbeFolder(folder);
    if (!naming)
        return FolderNaming();
    // Two threads may probe the same folder at once. emplace keeps the entry stored first, so both
    // return the same answer and a refusal noted meanwhile is not overwritten.
    std::lock_guard<std::mutex> lock(g_namingLock);
    return g_namings.emplace(folder, *naming).first->second;
}

// Gives the defaults for a folder with no entry yet, so NamingOfFolder has to run earlier for the
// answer to reflect the folder.
FolderNaming KnownNamingOfFolder(const wxString& folder)
{
    std::lock_guard<std::mutex> lock(g_namingLock);
    auto found = g_namings.find(folder);
    return found == g_namings.end() ? FolderNaming() : found->second;
}

void NoteFolderRefusesNames(const wxString& folder)
{
    std::lock_guard<std::mutex> lock(g_namingLock);
    // The flag is changed in place, so an ignoresCase already found is kept.
    g_namings[folder].refusesSpecial = true;
}

void SetFolderProbe(FolderProbe probe)
{
    std::lock_guard<std::mutex> lock(g_namingLock);
    g_probe = std::move(probe);
    // Cached answers came from the previous probe and would otherwise hide the new one.
    g_namings.clear();
}

// Both sides of a comparison need keys made with the same naming: "Scan.PDF" and "scan.pdf" share
// a key only when ignoresCase is set.
wxString FolderNameKey(const wxString& entry, const FolderNaming& naming)
{
    return naming.ignoresCase ? entry.Lower() : entry;
}

wxString FormatRefusal(const wxString& format)
{
    // The limit works out at 225 bytes. With the longest suffix and the dot that still leaves Fit
    // 4 bytes, enough for one character of any size.
    if (Utf8Bytes(format) > kMaxJobFormatBytes)
        return wxString::Format("its format is %zu bytes long, and a file name leaves room for at most %zu",
                                Utf8Bytes(format), kMaxJobFormatBytes);
    if (!IsSafeJobFormat(format))
        return "its format holds a separator or a control character, or is \".\" or \"..\", and so cannot "
               "end a file name";
    return wxString();
}

bool IsReservedFileName(const wxString& entry)
{
    const wxString name = entry.Lower();
    if (name == "desktop.ini" || name == "vntest_rwtest.tmp")
        return true;
    // The temporaries of the icon settings' rewrite, the write test's and
    // the probe's files and the part files of moves across file systems.
    // None holds a space, so a name with the " (ID)" suffix is never one.
    if (name.Find(' ') != wxNOT_FOUND)
        return false;
    return name.StartsWith("desktop.ini.") || (name.StartsWith("kvntest") && name.EndsWith(".tmp")) ||
           name.StartsWith(".kvnpart");
}

// Builds base, a cleaned form of the listed name, and collects in why what was wrong with it. Base
// is used as it is only when why is empty and the entry is free; otherwise suffixed forms are
// tried. A reason forces the suffix even when base is free: "Q1/Q2" of job 7 becomes "Q1_Q2 (7)".
ChosenName ChooseLocalName(const wxString& listed, const wxString& format, bool paged, int jobId,
                           const FolderNaming& naming, const std::function<bool(const wxString& key)>& taken)
{
    ChosenName chosen;
    const wxString refusal = FormatRefusal(format);
    if (!refusal.empty())
    {
        chosen.refused = true;
        chosen.why = refusal;
    }
    wxString base;
    for (wxUniChar c : listed)
    {
        const wxUint32 v = c.GetValue();
        if (v == '/' || v == '\\' || v < 0x20 || v == 0x7f)
        {
            AddReason(chosen.why, "it holds a character no file name may hold");
            base += '_';
        }
        else if (naming.refusesSpecial && IsSpecial(c))
        {
            AddReason(chosen.why, "it holds a character this folder refuses");
            base += '_';
        }
        else
        {
            // The listing could not carry the name whole.
            if (v == 0xfffd)
                AddReason(chosen.why, "it is not valid UTF-8 or holds a zero byte");
            base += c;
        }
    }
    // An empty name becomes "_" and ".." becomes "__", so there is something to put the suffix
    // after.
    if (base.empty() || base == "." || base == "..")
    {
        AddReason(chosen.why, "it names no file");
        base = wxString(base.empty() ? 1 : base.length(), '_');
    }
    // Only the entry's last character matters: a suffix comes before the format.
    const wxString& last = paged || format.empty() ? base : format;
    // Base keeps its final dot, and the suffix then takes the end: a paged job listed as "Draft."
    // becomes "Draft. (7)". With format "pdf" the dot is not at the entry's end and needs no
    // change.
    if (naming.refusesSpecial && (last.EndsWith(".") || last.EndsWith(" ")))
        AddReason(chosen.why, "it ends in a dot or a space, which this folder refuses");
    if (IsReservedFileName(EntryName(base, format, paged)))
        AddReason(chosen.why, "it is the name of one of the engine's own files");
    // The format counts for a paged job too, although its folder does not carry it.
    if (Utf8Bytes(JobFileName(base, format)) > kMaxJobFileNameBytes)
        AddReason(chosen.why, "it is longer than a file name may be");

    const auto free = [&](const wxString& name)
    {
        const wxString entry = EntryName(name, format, paged);
        return !IsReservedFileName(entry) && !taken(FolderNameKey(entry, naming));
    };
    // A refused job still gets its cleaned name, but no suffix, and taken is not asked.
    if (chosen.refused)
    {
        chosen.name = base;
        return chosen;
    }
    if (chosen.why.empty() && free(base))
    {
        chosen.name = base;
        return chosen;
    }
    // Stopping at 9999 keeps N to four digits: " (2147483647-9999)" is exactly the 18 bytes that
    // kMaxJobFormatBytes sets aside.
    for (int n = 1; n < 10000; ++n)
    {
        const wxString suffix =
            n == 1 ? wxString::Format(" (%d)", jobId) : wxString::Format(" (%d-%d)", jobId, n);
        const wxString name = Fit(base, suffix, format) + suffix;
        if (n == 1)
            chosen.name = name;
        if (free(name))
        {
            chosen.name = name;
            break;
        }
    }
    return chosen;
}

// Takes the name back out of a recorded entry by stripping the ending: "Scan (7).pdf" gives "Scan
// (7)". The first entry to pass every test wins, and its why stays empty, so ReportChosenName logs
// nothing for it.
ChosenName ChooseNewJobName(const PlacedFiles& placed, const wxString& folder, const std::string& tag,
                            const wxString& listed, const wxString& format, bool paged, int jobId,
                            const FolderNaming& naming, const std::function<bool(const wxString& key)>& taken)
{
    if (FormatRefusal(format).empty())
    {
        const wxString ending = paged || format.empty() ? wxString() : "." + format;
        for (const auto& [entry, isFolder] : placed.EntriesOf(folder, tag))
        {
            // An entry that is nothing but the ending would leave an empty name.
            if (!entry.EndsWith(ending) || entry.length() == ending.length())
                continue;
            ChosenName chosen;
            chosen.name = entry.Left(entry.length() - ending.length());
            // A record of a file does not serve a job now stored as a page folder, nor the
            // reverse.
            if (IsSafeJobName(chosen.name) && !IsReservedFileName(entry) && isFolder == paged &&
                !taken(FolderNameKey(entry, naming)))
                return chosen;
        }
    }
    return ChooseLocalName(listed, format, paged, jobId, naming, taken);
}

void ReportChosenName(const ChosenName& chosen, const wxString& format, int jobId, const wxString& mailboxId,
                      const wxString& server)
{
    // This also covers a name that got its suffix only because the plain one was taken.
    if (chosen.why.empty())
        return;
    if (chosen.refused)
    {
        KVN_LOG_ERROR << "Job " << jobId << " of mailbox " << mailboxId << " on server " << server
                      << " is not stored: " << chosen.why;
        return;
    }
    KVN_LOG_ERROR << "Job " << jobId << " of mailbox " << mailboxId << " on server " << server
                  << " is kept as \"" << JobFileName(chosen.name, format)
                  << "\": its listed name cannot be used, " << chosen.why;
}

// Job 7 of mailbox "in" on server "srv" gives "srv", "in" and "7" joined by newlines. Tags are
// compared as whole strings, so a change of layout would make files already tagged look like
// another job's.
std::string JobFileTag(const wxString& server, const wxString& mailboxId, int jobId)
{
    return std::string(server.utf8_str()) + "\n" + std::string(mailboxId.utf8_str()) + "\n" +
           std::to_string(jobId);
}

bool ReadJobFileTag(const std::string& tag, wxString& server, wxString& mailboxId, int& jobId)
{
    const size_t first = tag.find('\n');
    const size_t second = first == std::string::npos ? first : tag.find('\n', first + 1);
    if (second == std::string::npos)
        return false;
    const std::string id = tag.substr(second + 1);
    // Ten digits at most keep std::stoll within range; 2147483648 passes here and is turned down
    // by the INT32_MAX test below.
    if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long value = std::stoll(id);
    if (value > INT32_MAX)
        return false;
    // The outputs are written only after every check has passed, so a failed read leaves the
    // caller's values alone.
    server = wxString::FromUTF8(tag.substr(0, first).c_str());
    mailboxId = wxString::FromUTF8(tag.substr(first + 1, second - first - 1).c_str());
    jobId = static_cast<int>(value);
    return true;
}

// Flags of 0 create the attribute or replace the one there, so a file can be tagged again. With
// tags off, errno reads as it would on a file system without them.
bool TagJobFile(int fd, const std::string& tag)
{
    if (g_tagsOff)
        return errno = ENOTSUP, false;
    return ::fsetxattr(fd, kTagName, tag.data(), tag.size(), 0) == 0;
}

bool TagJobFile(const wxString& path, const std::string& tag)
{
    if (g_tagsOff)
        return errno = ENOTSUP, false;
    return ::lsetxattr(Native(path).c_str(), kTagName, tag.data(), tag.size(), 0) == 0;
}

void SetFileTagsOff(bool off)
{
    g_tagsOff = off;
}

bool IsAnotherJobsEntry(const wxString& path, const std::string& tag, const PlacedFiles& placed)
{
    char value[512];
    ssize_t size = -1;
    // Set beforehand because no call sets errno when tags are off, and a leftover ERANGE would be
    // taken for an overlong tag.
    errno = ENOTSUP;
    if (!g_tagsOff)
        size = ::lgetxattr(Native(path).c_str(), kTagName, value, sizeof value);
    if (size >= 0)
        return std::string(value, static_cast<size_t>(size)) != tag;
    if (errno == ERANGE)
        return true; // a tag longer than any of the engine's
    struct stat st
    {
    };
    if (::lstat(Native(path).c_str(), &st) != 0)
        return false;
    return !placed.Holds(path, st, tag);
}

// Stat and tag are read through one descriptor, so both describe the same file even if the path is
// replaced meanwhile. A read error other than a missing or unsupported tag gives false without
// asking the record.
bool HoldsJob(const wxString& path, const std::string& tag, const PlacedFiles& placed)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOFOLLOW makes it
    // fail on a link.
    const int fd = ::open(Native(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool holds = false;
    struct stat st
    {
    };
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    {
        char value[512];
        ssize_t size = -1;
        errno = ENOTSUP;
        if (!g_tagsOff)
            size = ::fgetxattr(fd, kTagName, value, sizeof value);
        if (size >= 0)
            holds = std::string(value, static_cast<size_t>(size)) == tag;
        else if (errno == ENODATA || errno == ENOTSUP)
            // Untagged: the job's only when this engine put this very file
            // there for the job. Bytes prove nothing: another engine's job
            // (another server's job of the same id) can have the same ones.
            holds = placed.Holds(path, st, tag);
    }
    ::close(fd);
    return holds;
}

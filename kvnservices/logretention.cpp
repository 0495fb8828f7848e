/*
 * Trims a log folder by size and count while sparing files still being written. PruneLogFiles
 * picks out files by name, orders them newest first, finds where a limit is reached and unlinks
 * what follows. The two halves meet in flock: LogFileClaim holds a shared lock on the file being
 * written, and pruning tries an exclusive one, which fails while such a claim exists. A process
 * must therefore release its own claim before it prunes, or its file counts as claimed too.
 */
#include "kvnservices/logretention.h"

#include "platform/atomicfile.h"

#include <wx/string.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kvn::logging
{

namespace
{

struct LogFile
{
    wxString path;
    wxString stem;         // the path up to the last underscore
    std::time_t start = 0; // start time of the run, from the name
    unsigned long long counter = 0;
    std::uint64_t size = 0;
};

bool AllDigits(const wxString& text, size_t from, size_t count)
{
    if (from + count > text.length())
        return false;
    for (size_t i = from; i < from + count; ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

// "YYYY_MM_DD_hh_mm_ss" as a local time.
bool ReadStartTime(const wxString& text, std::time_t& start)
{
    std::tm tm{};
    const std::string narrow = text.ToStdString();
    if (std::sscanf(narrow.c_str(), "%4d_%2d_%2d_%2d_%2d_%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Minus one lets mktime work out whether daylight saving time applied on that date.
    tm.tm_isdst = -1;
    start = std::mktime(&tm);
    return start != static_cast<std::time_t>(-1);
}

bool IsClaimedElsewhere(const wxString& path)
{
    const std::string native = path.utf8_string();
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Tried without blocking, so pruning never waits for a writer. Only EWOULDBLOCK means that
    // someone holds the file; a lock gained here ends with the close.
    const bool claimed = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return claimed;
}

} // namespace

bool IsLogFileName(const wxString& fileName, const wxString& logFileName)
{
    // <name>_ then 19 characters of time, _, at least five digits, .log
    const wxString prefix = logFileName + wxS("_");
    if (logFileName.empty() || !fileName.StartsWith(prefix) || !fileName.EndsWith(wxS(".log")))
        return false;
    // The 4 is the length of ".log". The prefix ends in an underscore, so it cannot overlap that
    // ending and the length cannot go negative. KVNLog_2024_03_05_14_07_09_00012.log leaves 25
    // characters, the shortest rest accepted.
    const wxString rest = fileName.Mid(prefix.length(), fileName.length() - prefix.length() - 4);
    if (rest.length() < 19 + 1 + 5)
        return false;
    static const size_t digitRuns[][2] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    for (const auto& run : digitRuns)
    {
        if (!AllDigits(rest, run[0], run[1]))
            return false;
    }
    for (size_t at : {4, 7, 10, 13, 16, 19})
    {
        if (rest[at] != '_')
            return false;
    }
    return AllDigits(rest, 20, rest.length() - 20);
}

void PruneLogFiles(const wxString& folder, const wxString& logFileName, std::uint64_t sizeLimit,
                   std::uint32_t countLimit)
{
    // Runs at process exit, possibly after wxWidgets has shut down: list the
    // folder with the system's calls, not wxDir and wxLog.
    const std::string nativeFolder = folder.utf8_string();
    DIR* dir = ::opendir(nativeFolder.c_str());
    if (dir == nullptr)
        return;

    std::vector<LogFile> files;
    while (const dirent* entry = ::readdir(dir))
    {
        const wxString name = wxString::FromUTF8(entry->d_name);
        if (!IsLogFileName(name, logFileName))
            continue;
        LogFile file;
        file.path = folder;
        if (!file.path.EndsWith(wxS("/")))
            file.path += wxS("/");
        file.path += name;
        const wxString base = name.BeforeLast('.');
        const wxString stamp = base.Mid(logFileName.length() + 1);
        file.stem = file.path.BeforeLast('_');
        if (!ReadStartTime(stamp.Left(19), file.start))
            file.start = 0;
        stamp.Mid(20).ToULongLong(&file.counter);
        struct stat info;
        const std::string native = file.path.utf8_string();
        if (::stat(native.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        file.size = static_cast<std::uint64_t>(info.st_size);
        files.push_back(file);
    }
    ::closedir(dir);
    if (files.empty())
        return;

    // Files of one run share their start time, so they end up side by side, as the stem loop below
    // needs. The path settles ties, making the order independent of the listing.
    std::sort(files.begin(), files.end(),
              [](const LogFile& a, const LogFile& b)
              {
                  if (a.start != b.start)
                      return a.start > b.start;
                  if (a.counter != b.counter)
                      return a.counter > b.counter;
                  return a.path > b.path;
              });

    std::uint64_t total = 0;
    size_t k = 0;
    bool stopped = false;
    for (; k < files.size(); ++k)
    {
        // With sizes of 40 and a limit of 100 the totals run 40, 80, 120: the walk stops at index
        // 2, so at least three files stay. With a count limit of 10 it stops at index 10, so at
        // least eleven stay.
        total += files[k].size;
        if (total >= sizeLimit || k >= countLimit)
        {
            stopped = true;
            break;
        }
    }
    if (!stopped)
        return;
    // The rest of the last kept file's run stays with it.
    while (k + 1 < files.size() && files[k + 1].stem == files[k].stem)
        ++k;

    for (size_t i = k + 1; i < files.size(); ++i)
    {
        if (IsClaimedElsewhere(files[i].path))
            continue;
        const std::string native = files[i].path.utf8_string();
        ::unlink(native.c_str());
    }
}

LogFileClaim::~LogFileClaim()
{
    Release();
}

bool LogFileClaim::Claim(const wxString& path, std::chrono::milliseconds giveUpAfter)
{
    // One object holds one claim, so moving to the next file frees the previous one, even if the
    // new claim fails.
    Release();
    const std::string native = path.utf8_string();
    // O_NONBLOCK keeps the open from hanging on a pipe, O_NOFOLLOW refuses a symbolic link as the
    // last part, and O_CLOEXEC keeps a started program from inheriting the descriptor and, with
    // it, the lock.
    const int fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        return false;
    }
    if (info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        ::fchmod(fd, info.st_mode & 0700);

    // Told once, when the wait is given up: the one line names the holder.
    kvnplatform::LockWait wait;
    wait.tellAfter = giveUpAfter;
    wait.giveUpAfter = giveUpAfter;
    wait.waiting = [](const std::string&, pid_t) {};
    pid_t holder = 0;
    // Shared, so several processes that append to one file can each claim it.
    const int error = kvnplatform::TakeFileLock(fd, LOCK_SH, native, wait, holder);
    if (error != 0)
    {
        if (error == ETIMEDOUT)
            std::fprintf(
                stderr, "%s: cannot claim the log file %s: it is held by %s; logging goes on unclaimed\n",
                program_invocation_short_name, native.c_str(), kvnplatform::DescribeProcess(holder).c_str());
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void LogFileClaim::Release()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        // Makes a repeated call do nothing; otherwise the destructor could close a number that by
        // then belongs to another file.
        m_fd = -1;
    }
}

} // namespace kvn::logging

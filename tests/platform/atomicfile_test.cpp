// Replacing a file as a whole: the new contents or the old ones, never a
// link followed, nothing left beside the file.

#include "platform/atomicfile.h"
#include "tests/platform/lockholder.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using kvnplatform::FileUpdateLock;
using kvnplatform::WriteFileReplacing;

std::set<std::string> Names(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

TEST(AtomicFile, ReplacesTheContentsAndLeavesNoTemporary)
{
    const std::string folder = kvntest::MakeTempDir("replace");
    const std::string path = folder + "/settings";
    ASSERT_TRUE(WriteFileReplacing(path, "first"));
    ASSERT_TRUE(WriteFileReplacing(path, std::string("second\0with a zero", 17)));
    EXPECT_EQ(kvntest::ReadFile(path), std::string("second\0with a zero", 17));
    ASSERT_TRUE(WriteFileReplacing(path, ""));
    EXPECT_EQ(kvntest::ReadFile(path), "");
    EXPECT_EQ(Names(folder), std::set<std::string>{"settings"});
}

TEST(AtomicFile, TheModeIsTheNewFilesLessTheUmask)
{
    const std::string path = kvntest::MakeTempDir("mode") + "/secret";
    kvntest::WriteFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(WriteFileReplacing(path, "login", 0600));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the old file's wider mode is not kept";
}

TEST(AtomicFile, ALinkAtThePathIsReplacedNotFollowed)
{
    const std::string folder = kvntest::MakeTempDir("link");
    const std::string elsewhere = folder + "/elsewhere";
    kvntest::WriteFile(elsewhere, "someone else's");
    const std::string path = folder + "/settings";
    ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
    ASSERT_TRUE(WriteFileReplacing(path, "mine"));
    EXPECT_EQ(kvntest::ReadFile(elsewhere), "someone else's");
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kvntest::ReadFile(path), "mine");
}

// A replacement that keeps who may use the file: a private file stays
// private whatever the writer's umask, with its owner and group.
TEST(AtomicFile, AReplacementKeepingAccessKeepsModeOwnerAndGroup)
{
    const std::string folder = kvntest::MakeTempDir("keep");
    const bool root = ::geteuid() == 0;
    // Root may give the file any owner and group; another writer only its own.
    const uid_t owner = root ? 1234 : ::geteuid();
    const gid_t group = root ? 5678 : ::getegid();
    const mode_t previousUmask = ::umask(022);
    for (const mode_t mode : {0600, 0640, 0660, 0604, 0444})
    {
        SCOPED_TRACE(mode);
        const std::string path = folder + "/registry";
        kvntest::WriteFile(path, "old");
        ASSERT_EQ(::chown(path.c_str(), owner, group), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_TRUE(kvnplatform::WriteFileReplacingKeepingAccess(path, "new", 0666));
        struct stat st;
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_EQ(st.st_gid, group);
        EXPECT_EQ(kvntest::ReadFile(path), "new");
    }
    // Where nothing was, the new file's mode less the umask.
    const std::string fresh = folder + "/fresh";
    ASSERT_TRUE(kvnplatform::WriteFileReplacingKeepingAccess(fresh, "new", 0666));
    struct stat st;
    ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ::umask(previousUmask);
    EXPECT_EQ(Names(folder), (std::set<std::string>{"fresh", "registry"}));
}

// A writer that may not give the file its group takes the group's bits
// away: the group the file becomes is not one that was let in.
TEST(AtomicFile, AGroupTheWriterCannotGiveLosesItsPermissions)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to write as another user a file of a group that user is not in";
    const std::string folder = kvntest::MakeTempDir("keepgroup");
    kvntest::LetAnotherUserRead(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    const std::string path = folder + "/registry";
    kvntest::WriteFile(path, "old");
    ASSERT_EQ(::chown(path.c_str(), 65534, 5678), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
    EXPECT_EQ(kvntest::RunAsAnotherUser(
                  [&] { return kvnplatform::WriteFileReplacingKeepingAccess(path, "new") ? 0 : 1; }),
              0);
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_NE(st.st_gid, 5678u);
    EXPECT_EQ(kvntest::ReadFile(path), "new");
}

TEST(AtomicFile, ExclusiveWritesOnlyWhereNothingIs)
{
    const std::string folder = kvntest::MakeTempDir("exclusive");
    const std::string path = folder + "/record";
    ASSERT_TRUE(WriteFileReplacing(path, "first", 0666, true));
    errno = 0;
    EXPECT_FALSE(WriteFileReplacing(path, "second", 0666, true));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(kvntest::ReadFile(path), "first");
    // Not even a dangling link is written through.
    const std::string dangling = folder + "/dangling";
    ASSERT_EQ(::symlink((folder + "/nowhere").c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(WriteFileReplacing(dangling, "x", 0666, true));
    EXPECT_FALSE(kvntest::FileExists(folder + "/nowhere"));
    EXPECT_EQ(Names(folder), (std::set<std::string>{"dangling", "record"}));
}

TEST(AtomicFile, AFailureKeepsTheOldFileAndSaysWhy)
{
    const std::string folder = kvntest::MakeTempDir("fail");
    errno = 0;
    EXPECT_FALSE(WriteFileReplacing(folder + "/missing/settings", "x"));
    EXPECT_EQ(errno, ENOENT);
    // A folder at the path: the new file cannot take its place.
    const std::string path = folder + "/taken";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    errno = 0;
    EXPECT_FALSE(WriteFileReplacing(path, "x"));
    EXPECT_NE(errno, 0);
    EXPECT_EQ(Names(folder), std::set<std::string>{"taken"}) << "the temporary file is gone";
}

// A name that fits the folder fits with its temporary too: the temporary's
// name never grows past 255 bytes.
TEST(AtomicFile, ANameUpToTheLongestAFolderTakesIsWritten)
{
    std::string twoByteName;
    while (twoByteName.size() + 2 <= 254)
        twoByteName += "\xc3\xa9"; // é
    twoByteName += "x";
    const std::string names[] = {
        std::string(200, 'a'),
        std::string(233, 'b'),
        std::string(255, 'c'),
        twoByteName,
    };
    for (const std::string& name : names)
    {
        SCOPED_TRACE(name.size());
        const std::string folder = kvntest::MakeTempDir("long");
        const std::string path = folder + "/" + name;
        ASSERT_TRUE(WriteFileReplacing(path, "first")) << std::strerror(errno);
        ASSERT_TRUE(WriteFileReplacing(path, "second")) << std::strerror(errno);
        EXPECT_EQ(kvntest::ReadFile(path), "second");
        EXPECT_EQ(Names(folder), std::set<std::string>{name});
        FileUpdateLock lock(folder + "/" + name.substr(0, 200));
        EXPECT_TRUE(lock.Held());
    }
}

TEST(AtomicFile, AWriteBeyondTheFileSizeLimitFailsInsteadOfEndingTheProcess)
{
    const std::string folder = kvntest::MakeTempDir("fsize");
    const std::string path = folder + "/settings";
    kvntest::WriteFile(path, "old");
    // A child, so that the limit and the signal's disposition are its own, as
    // in a program run under `ulimit -f` that never touched SIGXFSZ.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        errno = 0;
        const bool written = WriteFileReplacing(path, std::string(100000, 'x'));
        const int error = errno;
        // An ignored signal survives exec: every program started afterwards
        // would inherit it.
        struct sigaction after = {};
        ::sigaction(SIGXFSZ, nullptr, &after);
        if (after.sa_handler != SIG_DFL)
            ::_exit(12);
        ::_exit(written ? 10 : (error == EFBIG ? 0 : 11));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10: written, 11: another error than EFBIG, 12: SIGXFSZ left changed";
    EXPECT_EQ(kvntest::ReadFile(path), "old");
    EXPECT_EQ(Names(folder), std::set<std::string>{"settings"});
}

// Processes that each read a count, add one and write it back: under the lock
// no update is lost, however the processes interleave.
TEST(FileUpdateLock, ReadChangeAndReplaceUnderTheLockLoseNoUpdate)
{
    const std::string path = kvntest::MakeTempDir("update") + "/count";
    kvntest::WriteFile(path, "0");
    constexpr int kProcesses = 6;
    constexpr int kUpdates = 40;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            for (int n = 0; n < kUpdates; ++n)
            {
                FileUpdateLock lock(path);
                if (!lock.Held())
                    ::_exit(1);
                const int count = std::atoi(kvntest::ReadFile(path).c_str());
                if (!WriteFileReplacing(path, std::to_string(count + 1)))
                    ::_exit(2);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children)
    {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(kvntest::ReadFile(path), std::to_string(kProcesses * kUpdates));
}

TEST(FileUpdateLock, IsTakenOnlyOnARegularFileOfItsOwn)
{
    struct Case
    {
        const char* what;
        const char* said; // in the cause
        void (*plant)(const std::string& lockPath, const std::string& folder);
    };
    const Case cases[] = {
        {"a symbolic link to another file", "symbolic link",
         [](const std::string& lock, const std::string& folder)
         {
             kvntest::WriteFile(folder + "/other", "someone else's");
             ASSERT_EQ(::symlink((folder + "/other").c_str(), lock.c_str()), 0);
         }},
        {"a dangling symbolic link", "symbolic link",
         [](const std::string& lock, const std::string& folder)
         { ASSERT_EQ(::symlink((folder + "/nowhere").c_str(), lock.c_str()), 0); }},
        {"a hard link to another file", "hard link",
         [](const std::string& lock, const std::string& folder)
         {
             kvntest::WriteFile(folder + "/other", "someone else's");
             ASSERT_EQ(::link((folder + "/other").c_str(), lock.c_str()), 0);
         }},
        {"a FIFO", "FIFO",
         [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a folder", "folder",
         [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string folder = kvntest::MakeTempDir("planted");
        const std::string path = folder + "/settings";
        c.plant(path + ".lock", folder);
        const std::set<std::string> before = Names(folder);
        FileUpdateLock lock(path);
        EXPECT_FALSE(lock.Held());
        EXPECT_NE(lock.Error(), 0);
        EXPECT_NE(lock.Cause().find(c.said), std::string::npos)
            << "the cause names what stands there: " << lock.Cause();
        EXPECT_EQ(Names(folder), before);
        EXPECT_FALSE(kvntest::FileExists(folder + "/nowhere"));
        if (kvntest::FileExists(folder + "/other"))
        {
            EXPECT_EQ(kvntest::ReadFile(folder + "/other"), "someone else's");
        }
    }
}

// Root's lock in a folder of root's cannot be held by a user who may only
// read there; root's lock in a user's folder is that user's, who can then
// take it on their own file.
TEST(FileUpdateLock, IsHeldOnlyByThoseWhoMayWriteTheLockFile)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make the lock of one user and take it as another";
    const std::string rootsFolder = kvntest::MakeTempDir("roots");
    const std::string rootsFile = rootsFolder + "/registry";
    kvntest::WriteFile(rootsFile, "[SOFTWARE]");
    {
        FileUpdateLock lock(rootsFile);
        ASSERT_TRUE(lock.Held());
    }
    struct stat st;
    ASSERT_EQ(::stat((rootsFile + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    kvntest::LetAnotherUserRead(rootsFolder);
    ASSERT_EQ(::chmod((rootsFile + ".lock").c_str(), 0644), 0); // even where it may be read
    EXPECT_EQ(kvntest::RunAsAnotherUser(
                  [&]
                  {
                      FileUpdateLock lock(rootsFile);
                      return lock.Held() ? 1 : (lock.Error() == EACCES ? 0 : 2);
                  }),
              0)
        << "1: a reader held root's lock";

    const std::string usersFolder = kvntest::MakeTempDir("users");
    ASSERT_EQ(::chown(usersFolder.c_str(), 65534, 65534), 0);
    kvntest::LetAnotherUserRead(usersFolder);
    const std::string usersFile = usersFolder + "/kvn_config";
    {
        FileUpdateLock lock(usersFile);
        ASSERT_TRUE(lock.Held());
    }
    ASSERT_EQ(::stat((usersFile + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(kvntest::RunAsAnotherUser([&] { return FileUpdateLock(usersFile).Held() ? 0 : 1; }), 0)
        << "the user cannot take the lock root made in their folder";
}

// A lock file left readable by others (by an earlier version, or a wide
// umask) is made private again: a reader could otherwise hold it.
TEST(FileUpdateLock, ALockFileOthersMayReadIsMadePrivate)
{
    const std::string path = kvntest::MakeTempDir("wide") + "/settings";
    kvntest::WriteFile(path + ".lock", "");
    ASSERT_EQ(::chmod((path + ".lock").c_str(), 0644), 0);
    FileUpdateLock lock(path);
    ASSERT_TRUE(lock.Held());
    struct stat st;
    ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A lock file of another user's is theirs to hold: it is not used, and not
// changed.
TEST(FileUpdateLock, ALockFileOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the lock file to another user";
    const std::string folder = kvntest::MakeTempDir("foreign");
    const std::string path = folder + "/registry";
    kvntest::WriteFile(path + ".lock", "");
    ASSERT_EQ(::chown((path + ".lock").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((path + ".lock").c_str(), 0600), 0);
    FileUpdateLock lock(path);
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(lock.Error(), EPERM);
    EXPECT_NE(lock.Cause().find("65534"), std::string::npos) << lock.Cause();
    struct stat st;
    ASSERT_EQ(::stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

// Root making a lock in a user's folder gives it to the owner of the folder
// it was made in, never to the owner of what the path named a moment
// earlier: a user who swaps the folder with a link to a folder of root's
// gets no lock file of theirs made there.
TEST(FileUpdateLock, TheLockFilesOwnerIsThatOfTheFolderItWasMadeIn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to make a lock in another user's folder";
    const std::string parent = kvntest::MakeTempDir("swap");
    const std::string rootsFolder = kvntest::MakeTempDir("swap-roots");
    const std::string user = parent + "/user";
    const std::string other = parent + "/other";
    ASSERT_EQ(::mkdir(user.c_str(), 0755), 0);
    ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::symlink(rootsFolder.c_str(), other.c_str()), 0);
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0)
    {
        ::close(stop[1]);
        ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
        char byte;
        for (int i = 0; i < 1000000 && ::read(stop[0], &byte, 1) < 0; ++i)
            ::renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        ::_exit(0);
    }
    ::close(stop[0]);
    int foreign = 0;
    for (int i = 0; i < 3000 && foreign == 0; ++i)
    {
        {
            FileUpdateLock lock(user + "/registry");
        }
        struct stat st;
        if (::lstat((rootsFolder + "/registry.lock").c_str(), &st) == 0 && st.st_uid != 0)
            ++foreign;
        ::unlink((rootsFolder + "/registry.lock").c_str());
        ::unlink((user + "/registry.lock").c_str());
        ::unlink((other + "/registry.lock").c_str());
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
    EXPECT_EQ(foreign, 0) << "lock files of the user's made in root's folder";
}

// A wait for another process is told once, naming the holder, and ends
// without the lock at the deadline or when cancelled.
TEST(FileUpdateLock, AWaitIsToldWithItsHolderAndEndsAtTheDeadlineOrACancel)
{
    const std::string path = kvntest::MakeTempDir("wait") + "/registry";
    kvntest::LockHolderProcess holder(path);
    ASSERT_TRUE(holder.Holding());
    struct Case
    {
        const char* what;
        bool cancel;
        int error;
    };
    for (const Case& c : {Case{"deadline", false, ETIMEDOUT}, Case{"cancel", true, ECANCELED}})
    {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, pid_t>> told;
        kvnplatform::LockWait wait;
        wait.tellAfter = std::chrono::milliseconds(50);
        // Far off when a cancel ends the wait: only the cancel may end it.
        wait.giveUpAfter = c.cancel ? std::chrono::minutes(5) : std::chrono::milliseconds(300);
        wait.waiting = [&](const std::string& lockPath, pid_t pid) { told.emplace_back(lockPath, pid); };
        wait.cancelled = [&] { return c.cancel && !told.empty(); };
        FileUpdateLock lock(path, wait);
        EXPECT_FALSE(lock.Held());
        EXPECT_EQ(lock.Error(), c.error);
        EXPECT_EQ(lock.Holder(), holder.Pid());
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].first, path + ".lock");
        EXPECT_EQ(told[0].second, holder.Pid());
        EXPECT_NE(lock.Cause().find("process " + std::to_string(holder.Pid())), std::string::npos)
            << lock.Cause();
    }
    holder.Release();
    FileUpdateLock lock(path);
    EXPECT_TRUE(lock.Held());
}

// The process that took a lock and then ended or closed its copy no longer
// holds it: a process it forked that kept the open lock file does (as it is,
// or in a program it ran), and a waiter names that one.
TEST(FileUpdateLock, AWaitNamesTheLiveProcessThatKeptAnInheritedLock)
{
    struct Case
    {
        const char* what;
        bool takerEnds;  // else it lives on, its copy closed
        bool keeperRuns; // the keeper runs the shell, the lock file kept open
    };
    std::string ownName;
    std::getline(std::ifstream("/proc/self/comm"), ownName);
    for (const Case& c : {Case{"taker ended", true, false}, Case{"taker closed its copy", false, false},
                          Case{"keeper ran a program", true, true}})
    {
        SCOPED_TRACE(c.what);
        const std::string path = kvntest::MakeTempDir("inherited") + "/file";
        int up[2];
        int down[2];
        ASSERT_EQ(::pipe(up), 0);
        ASSERT_EQ(::pipe(down), 0);
        const pid_t taker = ::fork();
        ASSERT_GE(taker, 0);
        if (taker == 0)
        {
            ::close(up[0]);
            ::close(down[1]);
            const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                ::_exit(1);
            const pid_t keeper = ::fork();
            auto waitForTheTest = [&]
            {
                char byte;
                while (::read(down[0], &byte, 1) < 0 && errno == EINTR)
                {
                }
            };
            if (keeper == 0)
            {
                ::close(up[1]);
                if (c.keeperRuns)
                {
                    // The shell reads its standard input until the test closes it.
                    if (::fcntl(fd, F_SETFD, 0) != 0 || ::dup2(down[0], STDIN_FILENO) < 0)
                        ::_exit(1);
                    ::execl("/bin/sh", "sh", "-c", "read line", static_cast<char*>(nullptr));
                    ::_exit(1);
                }
                waitForTheTest();
                ::_exit(0);
            }
            ::close(fd); // no unlock: the keeper's copy keeps the lock
            if (::write(up[1], &keeper, sizeof keeper) != static_cast<ssize_t>(sizeof keeper))
                ::_exit(1);
            if (!c.takerEnds)
                waitForTheTest();
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        pid_t keeper = 0;
        ASSERT_EQ(::read(up[0], &keeper, sizeof keeper), static_cast<ssize_t>(sizeof keeper));
        ::close(up[0]);
        ASSERT_GT(keeper, 0);
        if (c.takerEnds)
        {
            ASSERT_EQ(::waitpid(taker, nullptr, 0), taker);
        }
        if (c.keeperRuns)
        {
            ASSERT_TRUE(kvntest::PollUntil(
                [keeper]
                {
                    std::string name;
                    std::getline(std::ifstream("/proc/" + std::to_string(keeper) + "/comm"), name);
                    return name == "sh";
                },
                20000));
        }

        std::vector<pid_t> told;
        kvnplatform::LockWait wait;
        wait.tellAfter = std::chrono::milliseconds(20);
        wait.giveUpAfter = std::chrono::milliseconds(200);
        wait.waiting = [&](const std::string&, pid_t pid) { told.push_back(pid); };
        {
            FileUpdateLock lock(path, wait);
            EXPECT_FALSE(lock.Held());
            EXPECT_EQ(lock.Error(), ETIMEDOUT);
            EXPECT_EQ(told, std::vector<pid_t>{keeper});
            EXPECT_EQ(lock.Holder(), keeper);
            const std::string name = c.keeperRuns ? "sh" : ownName;
            EXPECT_NE(lock.Cause().find("process " + std::to_string(keeper) + " (" + name + ")"),
                      std::string::npos)
                << lock.Cause();
        }

        ::close(down[1]); // the keeper ends, and with it the lock
        if (!c.takerEnds)
        {
            EXPECT_EQ(::waitpid(taker, nullptr, 0), taker);
        }
        wait.waiting = nullptr;
        wait.giveUpAfter = std::chrono::seconds(60);
        FileUpdateLock lock(path, wait);
        EXPECT_TRUE(lock.Held()) << lock.Cause();
    }
}

// With the plain constructor a wait says so on standard error, and the lock
// is had once its holder lets go.
TEST(FileUpdateLock, APlainWaitIsToldOnStandardErrorAndEndsWhenReleased)
{
    const std::string path = kvntest::MakeTempDir("told") + "/kvn_config";
    kvntest::LockHolderProcess holder(path);
    ASSERT_TRUE(holder.Holding());
    kvntest::StandardErrorChild waiter([&path] { return FileUpdateLock(path).Held() ? 0 : 1; });
    EXPECT_TRUE(waiter.Says("\n", 20000)) << waiter.Said();
    EXPECT_NE(waiter.Said().find(path + ".lock"), std::string::npos) << waiter.Said();
    EXPECT_NE(waiter.Said().find("process " + std::to_string(holder.Pid())), std::string::npos)
        << waiter.Said();
    holder.Release();
    EXPECT_EQ(waiter.ExitCode(), 0);
}

// A process forked without exec that runs the lock's destructor (leaves the
// scope, or exits) never releases its parent's lock.
TEST(FileUpdateLock, AForkedProcessThatEndsItsCopyLeavesTheParentsLockHeld)
{
    const std::string path = kvntest::MakeTempDir("forkcopy") + "/file";
    auto lock = std::make_unique<FileUpdateLock>(path);
    ASSERT_TRUE(lock->Held());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        lock.reset();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const int other = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the child released the parent's lock";
    lock.reset();
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the parent's release ends it";
    ::close(other);
}

TEST(FileUpdateLock, RemovesTheTemporariesThatDeadWritersLeftAndNothingElse)
{
    const std::string folder = kvntest::MakeTempDir("left");
    const std::string path = folder + "/KVN_server_box.viz";
    kvntest::WriteFile(path, "current");
    const std::set<std::string> kept = {
        "KVN_server_box.viz",
        "KVN_server_box.viz.tmp",
        "KVN_server_box.viz.12.3.abcdefg0.tmp",  // not hexadecimal
        "KVN_server_box.viz.12.3.abcdef.tmp",    // too short
        "KVN_server_box.viz.x.3.abcdef01.tmp",   // not a process
        "KVN_server_box.viz.12.3.abcdef01.tmp~", // another ending
        "KVN_server_box.viz2.12.3.abcdef01.tmp", // another file's
        "KVN_other.viz.12.3.abcdef01.tmp",
    };
    for (const std::string& name : kept)
        if (name != "KVN_server_box.viz")
            kvntest::WriteFile(folder + "/" + name, "keep");
    const std::string elsewhere = kvntest::MakeTempDir("left-elsewhere") + "/target";
    kvntest::WriteFile(elsewhere, "not touched");
    kvntest::WriteFile(folder + "/KVN_server_box.viz.4242.0.0123abcd.tmp", "enciphered copy");
    kvntest::WriteFile(folder + "/KVN_server_box.viz.7.15.FFFFFFFF.tmp", "another");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (folder + "/KVN_server_box.viz.8.1.00000000.tmp").c_str()), 0);

    {
        FileUpdateLock lock(path);
        ASSERT_TRUE(lock.Held());
        std::set<std::string> expected = kept;
        expected.insert("KVN_server_box.viz.lock");
        EXPECT_EQ(Names(folder), expected);
    }
    EXPECT_EQ(kvntest::ReadFile(elsewhere), "not touched");
    EXPECT_EQ(kvntest::ReadFile(path), "current");
}

} // namespace

// A process forked by another thread while the lock was held shares the open
// lock file until it executes or ends: the lock still ends with its holder.
TEST(FileUpdateLock, EndsWithItsHolderWhileAForkedProcessLives)
{
    const std::string path = kvntest::MakeTempDir("forked") + "/file";
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = -1;
    {
        FileUpdateLock lock(path);
        ASSERT_TRUE(lock.Held());
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            ::close(release[1]);
            char byte;
            while (::read(release[0], &byte, 1) < 0 && errno == EINTR)
            {
            }
            ::_exit(0);
        }
    }
    const int other = ::open((path + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0) << "the forked process keeps the lock";
    ::close(other);
    ::close(release[1]);
    ::close(release[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
}

// Replacing a file as a whole: the new contents or the old ones, never a
// link followed, nothing left beside the file.

#include "platform/atomicfile.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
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
        ::_exit(written ? 10 : (errno == EFBIG ? 0 : 11));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: written, 11: another error than EFBIG";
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
        void (*plant)(const std::string& lockPath, const std::string& folder);
    };
    const Case cases[] = {
        {"a symbolic link to another file",
         [](const std::string& lock, const std::string& folder)
         {
             kvntest::WriteFile(folder + "/other", "someone else's");
             ASSERT_EQ(::symlink((folder + "/other").c_str(), lock.c_str()), 0);
         }},
        {"a dangling symbolic link", [](const std::string& lock, const std::string& folder)
         { ASSERT_EQ(::symlink((folder + "/nowhere").c_str(), lock.c_str()), 0); }},
        {"a FIFO",
         [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"a folder",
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

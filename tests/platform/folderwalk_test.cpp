// Reaching a folder through descriptors: which ways are a user's own, which
// lead root into another user's hands, and that what is done through the
// reached folder's descriptor stays in that folder while the way changes.

#include "platform/folderwalk.h"
#include "platform/ownfolder.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kvnplatform::MissingFolders;
using kvnplatform::ReachFolder;

constexpr uid_t kOther = 65534;
constexpr uid_t kThird = 65533;

void MakeFolder(const std::string& path, mode_t mode = 0755, uid_t owner = 0)
{
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    if (owner != 0)
    {
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
    }
}

void MakeLink(const std::string& target, const std::string& path, uid_t owner = 0)
{
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    if (owner != 0)
    {
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path;
    }
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Ways as root sees them, on folders of root's, of another user's and of a
// third user's. A way that passes into a user's hands stays in that user's
// folders; a link of that user's that leads elsewhere is not followed.
TEST(FolderWalk, RootIsLedNowhereOutsideTheFoldersOfTheUserWhoseWayItIs)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give folders and links to other users";
    const std::string t = kvntest::MakeTempDir("walk-root");
    MakeFolder(t + "/roots");         // root's own
    MakeFolder(t + "/sticky", 01777); // as /tmp
    MakeFolder(t + "/shared", 0777);  // anyone may write it, not sticky
    MakeFolder(t + "/shared/in");     // root's, inside it
    MakeFolder(t + "/user", 0755, kOther);
    MakeFolder(t + "/user/config", 0755, kOther);
    MakeFolder(t + "/third", 0755, kThird);
    MakeLink(t + "/roots", t + "/user/toroots", kOther);   // absolute, out of the user's folders
    MakeLink("../roots", t + "/user/uptoroots", kOther);   // relative, out of them
    MakeLink(t + "/third", t + "/user/tothird", kOther);   // into a third user's
    MakeLink("config", t + "/user/toconfig", kOther);      // within the user's own
    MakeLink(t + "/roots", t + "/sticky/planted", kOther); // a user's link in a sticky folder
    MakeLink(t + "/roots", t + "/rootslink");              // root's own link
    MakeFolder(t + "/roots/byuser", 0755, kOther);
    MakeFolder(t + "/roots/byuser/rootsagain"); // root's inside a user's folder

    const struct
    {
        const char* what;
        std::string path;
        bool reached;
        bool ofItsOwn;
        uid_t owner;
        const char* problem; // a part of it, when not reached
    } cases[] = {
        {"root's folder", t + "/roots", true, true, 0, ""},
        {"through root's link", t + "/rootslink", true, true, 0, ""},
        {"the user's folder", t + "/user/config", true, false, kOther, ""},
        {"the user's link within the user's folders", t + "/user/toconfig", true, false, kOther, ""},
        {"the user's absolute link to root's folder", t + "/user/toroots", false, false, 0,
         "outside the folders of the user"},
        {"the user's relative link to root's folder", t + "/user/uptoroots", false, false, 0,
         "which the user"},
        {"the user's link to a third user's folder", t + "/user/tothird", false, false, 0, "third"},
        {"the user's link planted in a sticky folder", t + "/sticky/planted", false, false, 0,
         "outside the folders of the user"},
        {"root's folder inside the user's", t + "/roots/byuser/rootsagain", false, false, 0,
         "which the user"},
        {"a folder anyone may change", t + "/shared/in", false, false, 0, "may be changed by every user"},
        {"up out of the user's folder", t + "/user/config/../..", false, false, 0, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const kvnplatform::ReachedFolder reached = ReachFolder(c.path);
        EXPECT_EQ(reached.Reached(), c.reached) << reached.problem;
        EXPECT_EQ(reached.OfItsOwn(), c.ofItsOwn);
        if (c.reached)
            EXPECT_EQ(reached.owner, c.owner);
        else
            EXPECT_TRUE(Contains(reached.problem, c.problem)) << reached.problem;
        EXPECT_EQ(reached.folder.IsOpen(), c.reached);
    }
}

// Ways as a user who is not root sees them: a link of root's (as /home ->
// /var/home) or of the user's own is the user's way; a folder of root's that
// anyone may write is not the user's, nor is another user's.
TEST(FolderWalk, AUsersOwnWayMayPassThroughLinksOfRootsAndOfItsOwn)
{
    // As root, the way's folders and links are given to another user, who
    // walks it; otherwise this user walks its own (root's links are then its
    // own links, and there is no third user to give a folder to).
    const bool asRoot = ::geteuid() == 0;
    const uid_t user = asRoot ? kOther : 0;
    const std::string t = kvntest::MakeTempDir("walk-user");
    MakeFolder(t + "/var");
    MakeFolder(t + "/var/home");
    MakeFolder(t + "/var/home/user", 0755, user);
    MakeFolder(t + "/var/home/user/real", 0755, user);
    MakeLink(t + "/var/home", t + "/home");                              // root's
    MakeLink(t + "/var/home/user/real", t + "/var/home/user/own", user); // the user's
    MakeFolder(t + "/sticky", 01777);
    MakeLink(t + "/var/home/user/real", t + "/sticky/userslink", user);
    MakeFolder(t + "/shared", 0777);
    if (asRoot)
        MakeFolder(t + "/third", 0755, kThird);
    MakeFolder(t + "/var/home/user/closed", 0700, user);
    MakeFolder(t + "/var/home/user/closed/in", 0755, user);
    ASSERT_EQ(::chmod((t + "/var/home/user/closed").c_str(), 0), 0);
    kvntest::LetAnotherUserRead(t);

    const struct
    {
        const char* what;
        std::string path;
        bool ofItsOwn;
        const char* why; // a part of the message, when not its own
    } cases[] = {
        {"a home through root's link", t + "/home/user/real", true, ""},
        {"a home through a link of the user's own", t + "/home/user/own", true, ""},
        {"a user's link in a sticky folder", t + "/sticky/userslink", true, ""},
        {"missing folders below its own", t + "/home/user/real/ProgramData/Kavenna", true, ""},
        {"root's folder that anyone may write", t + "/shared", false, "may be changed by every user"},
        {"a third user's folder", t + "/third", false, "is of the user"},
        {"its own folder that it may not search", t + "/home/user/closed/in", false, "Permission denied"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (!asRoot && c.path == t + "/third")
            continue;
        const auto walk = [&]
        {
            std::string why;
            const bool own = kvnplatform::IsPathOfItsOwn(c.path, &why);
            if (own != c.ofItsOwn)
                return 1;
            if (!own && (!Contains(why, c.why) || Contains(why, "user root")))
                return 2;
            return 0;
        };
        EXPECT_EQ(asRoot ? kvntest::RunAsAnotherUser(walk) : walk(), 0);
    }
    ::chmod((t + "/var/home/user/closed").c_str(), 0700);
}

// Missing folders: allowed, the walk stops at the last one there; made
// through descriptors; and never made where another user controls the way.
TEST(FolderWalk, MakesMissingFoldersOnlyOnAWayOfItsOwn)
{
    const std::string t = kvntest::MakeTempDir("walk-make");
    const std::string missing = t + "/a/b/c";

    kvnplatform::ReachedFolder reached = ReachFolder(missing, MissingFolders::Allow);
    EXPECT_TRUE(reached.Reached());
    EXPECT_FALSE(reached.whole);
    EXPECT_FALSE(ReachFolder(missing, MissingFolders::Refuse).Reached());
    EXPECT_FALSE(kvntest::FileExists(t + "/a"));

    reached = ReachFolder(missing, MissingFolders::Make);
    ASSERT_TRUE(reached.Reached()) << reached.problem;
    EXPECT_TRUE(reached.whole);
    // The descriptor's path names the made folder.
    kvntest::WriteFile(reached.folder.Path() + "/file", "x");
    EXPECT_EQ(kvntest::ReadFile(missing + "/file"), "x");

    // A file in the way is no folder.
    kvntest::WriteFile(t + "/file", "");
    EXPECT_TRUE(Contains(ReachFolder(t + "/file/below", MissingFolders::Make).problem, "is not a folder"));

    if (::geteuid() != 0)
        return;
    MakeFolder(t + "/user", 0755, kOther);
    std::string why;
    EXPECT_FALSE(kvnplatform::MakePathOfItsOwn(t + "/user/ProgramData/Kavenna", &why));
    EXPECT_TRUE(Contains(why, "is not a folder of this user's")) << why;
    EXPECT_FALSE(kvntest::FileExists(t + "/user/ProgramData")) << "root made a folder in the user's";
}

// A user swaps a folder of theirs on root's way with a link to a folder of
// root's, over and over. Whatever root reaches, it writes and chowns through
// the reached folder's descriptor: nothing of it ever lands in root's folder.
TEST(FolderWalk, WhatIsDoneThroughTheReachedFolderStaysThereWhileTheWayIsSwapped)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to act on another user's folder";
    const std::string t = kvntest::MakeTempDir("walk-swap");
    MakeFolder(t + "/roots", 0700);
    MakeFolder(t + "/user", 0755, kOther);
    MakeFolder(t + "/user/Services", 0755, kOther);
    MakeLink(t + "/roots", t + "/user/decoy", kOther);
    kvntest::LetAnotherUserRead(t);
    ::chmod((t + "/roots").c_str(), 0700);

    const std::function<void()> stopSwapping = kvntest::RepeatAsAnotherUser(
        [&] { kvntest::ExchangeNames(t + "/user/Services", t + "/user/decoy"); });
    int reachedTimes = 0;
    for (int i = 0; i < 400; ++i)
    {
        const kvnplatform::ReachedFolder reached = ReachFolder(t + "/user/Services");
        if (!reached.Reached())
            continue;
        ++reachedTimes;
        EXPECT_EQ(reached.owner, kOther);
        const int fd =
            ::openat(reached.folder.Get(), "record.lock", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
        {
            EXPECT_EQ(::fchown(fd, reached.owner, reached.owner), 0);
            ::close(fd);
        }
        kvntest::WriteFile(reached.folder.Path() + "/record", "x");
        ::unlinkat(reached.folder.Get(), "record", 0);
    }
    stopSwapping();
    EXPECT_EQ(kvntest::RunCommand("find '" + t + "/roots' -mindepth 1").out, "")
        << "root wrote into its own folder through the user's link";
    // Not every walk may have met the folder, but the loop was long enough
    // for some to.
    EXPECT_GT(reachedTimes, 0);
}

} // namespace

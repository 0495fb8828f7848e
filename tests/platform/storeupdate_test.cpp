// The one update every store uses: operations on the file as it is now,
// under its lock; files that cannot be read whole are never written over.

#include "platform/storeupdate.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace
{

using kvnplatform::StoreReadState;
using kvnplatform::StoreUpdateOptions;
using kvnplatform::StoreUpdateResult;
using kvnplatform::StoreUpdateSteps;

// A store of lines that must each start with "line ": its operation adds one.
StoreUpdateResult AddLine(const std::string& path, const std::string& line,
                          const StoreUpdateOptions& options = {})
{
    // Both steps work on this one string by reference: read fills it and apply builds on it, so
    // apply is right only after read has run. It lives in this frame, which is enough because
    // UpdateStore is called before AddLine returns.
    std::string current;
    StoreUpdateSteps steps;
    steps.read = [&](std::string& why)
    {
        // Start empty, so that nothing from an earlier read can reach apply.
        current.clear();
        const StoreReadState state = kvnplatform::ReadStoreFile(path, 4096, current, why);
        std::istringstream lines(current);
        // The state is tested before getline, so a file that was not read keeps its own state and
        // skips the line check. A last line without a newline is still checked.
        for (std::string each; state == StoreReadState::Read && std::getline(lines, each);)
        {
            // With position 0, rfind looks at the start of the line only, which makes it a prefix
            // test. A blank line fails it too, and the whole store counts as damaged.
            if (each.rfind("line ", 0) != 0)
            {
                why = "it holds something other than lines";
                // If the update goes on after damage, apply must not carry the bad bytes over:
                // from "junk" the new store becomes just the added line.
                current.clear();
                return StoreReadState::Damaged;
            }
        }
        return state;
    };
    steps.apply = [&](std::string& bytes, bool& unchanged, std::string&)
    {
        unchanged = current.find(line + "\n") != std::string::npos;
        bytes = current + line + "\n";
        // False together with unchanged means there is nothing to do, not a failure: the update is
        // then ok but not written.
        return !unchanged;
    };
    return kvnplatform::UpdateStore(path, "the test store", steps, options);
}

// The inode number shows whether a file was replaced by another one under the same name, even with
// equal bytes. It is 0 when nothing can be found at the path.
ino_t Identity(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Processes that all read the store before any of them writes lose none of
// each other's operations.
TEST(StoreUpdateTest, ProcessesUpdatingAtOnceLoseNothing)
{
    const std::string path = kvntest::MakeTempDir("store-at-once") + "/store";
    constexpr int kProcesses = 6;
    const std::vector<int> results = kvntest::RunInChildren(
        kProcesses,
        [&](int i, const std::function<void()>& together)
        {
            together();
            for (int n = 0; n < 10; ++n)
                if (!AddLine(path, "line " + std::to_string(i) + "." + std::to_string(n)).ok)
                    return 1;
            return 0;
        });
    EXPECT_EQ(results, std::vector<int>(kProcesses, 0));
    const std::string bytes = kvntest::ReadFile(path);
    for (int i = 0; i < kProcesses; ++i)
        for (int n = 0; n < 10; ++n)
            EXPECT_NE(bytes.find("line " + std::to_string(i) + "." + std::to_string(n) + "\n"),
                      std::string::npos)
                << i << "." << n;
}

// A store with a lock of its own: the update holds that one, never the
// file's, waits for it as the options say, and tells the store whether its
// bytes replaced the file; a lock not taken is named and nothing is read.
TEST(StoreUpdateTest, AStoresOwnLockIsHeldInsteadOfTheFiles)
{
    for (const bool taken : {true, false})
    {
        SCOPED_TRACE(taken ? "taken" : "not taken");
        const std::string path = kvntest::MakeTempDir("store-own-lock") + "/store";
        bool heldDuringRead = false, toldReplaced = false;
        // The reference count stands in for the lock: 1 while only the test has it, more while the
        // update holds the copy handed out below. The lambdas capture it by reference and so add
        // nothing to the count.
        auto holding = std::make_shared<int>(0);
        // A value no option sets here, so a lock function that is never called fails the check for
        // 1234.
        std::chrono::milliseconds waitGiven{-1};
        StoreUpdateOptions options;
        options.wait.giveUpAfter = std::chrono::milliseconds(1234);
        options.lock = [&](const kvnplatform::LockWait& wait, std::string& cause) -> std::shared_ptr<void>
        {
            waitGiven = wait.giveUpAfter;
            if (!taken)
            {
                cause = "the lock L cannot be taken: it is held by process 42";
                return nullptr;
            }
            // Converting to a shared_ptr<void> keeps the same count, so the holder stays visible
            // through holding.
            return holding;
        };
        StoreUpdateSteps steps;
        steps.read = [&](std::string&)
        {
            heldDuringRead = holding.use_count() > 1;
            return StoreReadState::Missing;
        };
        steps.apply = [](std::string& bytes, bool&, std::string&)
        {
            bytes = "line a\n";
            return true;
        };
        // True needs both facts at once: the file was replaced and the lock is still held when
        // done is called.
        steps.done = [&](bool replaced) { toldReplaced = replaced && holding.use_count() > 1; };
        const StoreUpdateResult result = kvnplatform::UpdateStore(path, "the test store", steps, options);

        EXPECT_EQ(waitGiven, std::chrono::milliseconds(1234));
        EXPECT_FALSE(kvntest::FileExists(path + ".lock")) << "the file's own lock was made";
        EXPECT_EQ(holding.use_count(), 1) << "the lock outlived the update";
        EXPECT_EQ(result.ok, taken);
        EXPECT_EQ(heldDuringRead, taken);
        EXPECT_EQ(toldReplaced, taken) << "done is told under the lock";
        if (taken)
        {
            EXPECT_EQ(kvntest::ReadFile(path), "line a\n");
        }
        else
        {
            // The error is built from the store's description, its path and the cause set by the
            // lock function, word for word.
            EXPECT_NE(result.error.find("cannot write the test store " + path +
                                        ": the lock L cannot be taken: it is held by process 42"),
                      std::string::npos)
                << result.error;
            EXPECT_FALSE(kvntest::FileExists(path));
        }
    }
}

// What an update does with what it finds at the store's name.
TEST(StoreUpdateTest, WhatIsFoundDecidesWhatIsWritten)
{
    struct Case
    {
        const char* what;
        std::function<void(const std::string& path)> place;
        // Goes into keepDamagedAside: the same junk file is replaced when this is true and refused
        // when it is false.
        bool keepAside;
        bool ok;
        bool written;
        bool damaged;
        // An update that is ok can have text here too: a damaged file kept aside is reported
        // although the new store was written.
        const char* says; // part of the error, if any
    };
    // Sizes and names follow AddLine: 5000 bytes exceed its limit of 4096, and without a lock
    // function the lock is the path plus ".lock", where a folder is in the way.
    const Case cases[] = {
        {"nothing yet", [](const std::string&) {}, true, true, true, false, ""},
        {"the operation already done",
         [](const std::string& path) { kvntest::WriteFile(path, "line a\nline new\n"); }, true, true, false,
         false, ""},
        {"a damaged file, kept aside", [](const std::string& path) { kvntest::WriteFile(path, "junk\n"); },
         true, true, true, true, "was damaged (it holds something other than lines); a copy is kept as"},
        {"a damaged file, refused", [](const std::string& path) { kvntest::WriteFile(path, "junk\n"); },
         false, false, false, true, ": it holds something other than lines"},
        {"a file larger than the store may be",
         [](const std::string& path) { kvntest::WriteFile(path, std::string(5000, 'x')); }, false, false,
         false, true, ": it is larger than 4096 bytes"},
        {"a folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }, true, false,
         false, false, ": it is a folder"},
        {"a lock that cannot be taken",
         [](const std::string& path) { ASSERT_EQ(::mkdir((path + ".lock").c_str(), 0700), 0); }, true, false,
         false, false, ".lock cannot be taken: "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string path = kvntest::MakeTempDir("store-found") + "/store";
        c.place(path);
        // The state before the update is taken here, after place and before AddLine, to compare
        // with later.
        const bool wasFile = kvntest::FileExists(path);
        const std::string before = wasFile ? kvntest::ReadFile(path) : std::string();
        const ino_t identity = Identity(path);
        StoreUpdateOptions options;
        options.keepDamagedAside = c.keepAside;
        const StoreUpdateResult result = AddLine(path, "line new", options);
        EXPECT_EQ(result.ok, c.ok) << result.error;
        EXPECT_EQ(result.written, c.written);
        EXPECT_EQ(result.damaged, c.damaged);
        EXPECT_NE(result.error.find(c.says), std::string::npos) << result.error;
        if (*c.says)
        {
            EXPECT_NE(result.error.find(path), std::string::npos) << result.error;
        }
        if (c.written)
        {
            EXPECT_NE(kvntest::ReadFile(path).find("line new\n"), std::string::npos);
        }
        else if (wasFile)
        {
            // Bytes alone would not reveal a rewrite with the same content, and the inode alone
            // would not reveal a write in place, so both are compared.
            EXPECT_EQ(Identity(path), identity) << "not replaced";
            EXPECT_EQ(kvntest::ReadFile(path), before);
        }
        const std::vector<std::string> kept = kvnplatform::KeptAsideCopies(path);
        // Damage alone leaves no copy: a refused file is still at its own name, so only a damaged
        // file that was replaced has one, holding the old bytes.
        if (c.damaged && c.written)
        {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(kept[0], result.keptAs);
            EXPECT_EQ(kvntest::ReadFile(kept[0]), before);
        }
        else
        {
            EXPECT_TRUE(kept.empty());
        }
    }
}

} // namespace

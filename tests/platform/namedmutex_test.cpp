// The named mutex shared by processes: ownership per thread, recursion,
// waiting for other threads and processes, abandonment by a dead holder.

#include "platform/namedmutex.h"
#include "tests/platform/mutexholder.h"
#include "platform/textconv.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// Where a taker waits for a holder: a thread of this process on the
// mutex's condition (a futex), another process in the pause between tries
// of the lock file, which keep the wait bounded.
constexpr long kWaitForThread = SYS_futex;
constexpr long kWaitForProcess = SYS_clock_nanosleep;

// Takes the mutex on a thread of its own; Acquired() tells when it got it.
class Taker
{
public:
    explicit Taker(const wxString& name)
        : m_thread(
              [this, name]
              {
                  named_mutex mutex(name);
                  m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
                  m_result = mutex.lock();
                  m_acquired = true;
                  mutex.unlock();
              })
    {
    }
    ~Taker() { Join(); }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    bool Acquired() const { return m_acquired; }
    bool Result() const { return m_result; }
    // Waits until the thread sleeps in lock()'s wait for the holder (call:
    // kWaitForThread or kWaitForProcess), or has the mutex. Its id is known
    // only right before it calls lock(): a wait seen from then on is lock()'s.
    bool Waits(long call) const
    {
        return kvntest::PollUntil([this, call] { return m_acquired || kvntest::ThreadWaitsIn(m_tid, call); },
                                  10000);
    }

private:
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_acquired{false};
    std::atomic<bool> m_result{false};
    std::thread m_thread;
};

// A take on a thread of its own with a given wait; Done() tells when it ended.
class WaitingTaker
{
public:
    WaitingTaker(const wxString& name, const kvnplatform::LockWait& wait)
        : m_thread(
              [this, name, wait]
              {
                  named_mutex mutex(name);
                  m_taken = mutex.take(wait, &m_cause);
                  if (m_taken != named_mutex::Taken::No)
                      mutex.unlock();
                  m_done = true;
              })
    {
    }
    ~WaitingTaker() { Join(); }
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }
    // Whether take() ended within a deadline far beyond any wait the tests
    // give it.
    bool EndsInTime() const
    {
        return kvntest::PollUntil([this] { return m_done.load(); }, 10000);
    }
    // Read after Join().
    named_mutex::Taken Taken() const { return m_taken; }
    const std::string& Cause() const { return m_cause; }

private:
    std::atomic<bool> m_done{false};
    named_mutex::Taken m_taken = named_mutex::Taken::No;
    std::string m_cause;
    std::thread m_thread;
};

// What a wait was told: the lock files and holders, in order.
struct Told
{
    std::mutex guard;
    std::vector<std::pair<std::string, pid_t>> calls;
    void Add(const std::string& lockPath, pid_t holder)
    {
        std::lock_guard<std::mutex> lock(guard);
        calls.emplace_back(lockPath, holder);
    }
    std::size_t Count()
    {
        std::lock_guard<std::mutex> lock(guard);
        return calls.size();
    }
};

// Another thread of this process holding the mutex is waited for as another
// process is: told once naming this process, ended at the deadline or by a
// cancel, and the holder keeps it.
TEST(NamedMutex, AWaitForAnotherThreadIsToldAndEndsAtTheDeadlineOrACancel)
{
    const std::string lockPath = kvnplatform::ToUtf8(named_mutex::LockDirectory()) + "thread-held.lock";
    const std::string self = "process " + std::to_string(::getpid());
    struct Case
    {
        const char* what;
        bool cancel;
        bool toStandardError; // no teller of its own
        const char* said;
    };
    const Case cases[] = {
        {"deadline", false, false, "given up after waiting"},
        {"cancel", true, false, "the wait was cancelled"},
        {"told on standard error", false, true, "given up after waiting"},
    };
    named_mutex held(wxS("thread-held"));
    ASSERT_TRUE(held.lock());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto told = std::make_shared<Told>();
        kvnplatform::LockWait wait;
        wait.tellAfter = 50ms;
        // Far off when a cancel ends the wait: only the cancel may end it.
        wait.giveUpAfter = c.cancel ? std::chrono::milliseconds(5min) : std::chrono::milliseconds(300);
        if (!c.toStandardError)
            wait.waiting = [told](const std::string& path, pid_t holder) { told->Add(path, holder); };
        const bool cancel = c.cancel;
        wait.cancelled = [told, cancel] { return cancel && told->Count() > 0; };
        if (c.toStandardError)
            testing::internal::CaptureStderr();
        WaitingTaker taker(wxS("thread-held"), wait);
        const bool ended = taker.EndsInTime();
        EXPECT_TRUE(ended) << "the wait for a thread has no end";
        if (!ended)
            held.unlock(); // lets the taker end, to fail rather than hang
        taker.Join();
        if (!ended)
        {
            ASSERT_TRUE(held.lock());
        }
        const std::string said = c.toStandardError ? testing::internal::GetCapturedStderr() : std::string();
        EXPECT_EQ(taker.Taken(), named_mutex::Taken::No);
        EXPECT_NE(taker.Cause().find(lockPath), std::string::npos) << taker.Cause();
        EXPECT_NE(taker.Cause().find(self), std::string::npos) << taker.Cause();
        EXPECT_NE(taker.Cause().find("this process itself"), std::string::npos) << taker.Cause();
        EXPECT_NE(taker.Cause().find(c.said), std::string::npos) << taker.Cause();
        if (c.toStandardError)
        {
            EXPECT_NE(said.find("waiting for the lock " + lockPath + ": it is held by " + self),
                      std::string::npos)
                << said;
        }
        else
        {
            ASSERT_EQ(told->Count(), 1u);
            EXPECT_EQ(told->calls[0].first, lockPath);
            EXPECT_EQ(told->calls[0].second, ::getpid());
        }
    }
    // The takers that gave up took nothing from the holder.
    Taker other(wxS("thread-held"));
    EXPECT_TRUE(other.Waits(kWaitForThread));
    EXPECT_FALSE(other.Acquired());
    held.unlock();
    other.Join();
    EXPECT_TRUE(other.Result());
}

// Told that another thread holds it, a waiter still gets the mutex when that
// thread lets go before the deadline.
TEST(NamedMutex, AToldWaitForAnotherThreadTakesItWhenReleased)
{
    named_mutex held(wxS("thread-release"));
    ASSERT_TRUE(held.lock());
    auto told = std::make_shared<Told>();
    kvnplatform::LockWait wait;
    wait.tellAfter = 20ms;
    wait.giveUpAfter = 5min;
    wait.waiting = [told](const std::string& path, pid_t holder) { told->Add(path, holder); };
    WaitingTaker taker(wxS("thread-release"), wait);
    EXPECT_TRUE(kvntest::PollUntil([&] { return told->Count() > 0; }, 20000));
    held.unlock();
    taker.Join();
    EXPECT_EQ(taker.Taken(), named_mutex::Taken::Normally);
    EXPECT_EQ(told->Count(), 1u);
}

// A thread that waits behind another thread, itself waiting for another
// process, names that process and ends at its own deadline.
TEST(NamedMutex, AWaitBehindAThreadThatWaitsForAProcessNamesTheProcess)
{
    kvntest::MutexHolderProcess holder(wxS("queued"));
    ASSERT_TRUE(holder.Holding());
    Taker first(wxS("queued")); // the default wait, longer than this test
    ASSERT_TRUE(first.Waits(kWaitForProcess));

    auto told = std::make_shared<Told>();
    kvnplatform::LockWait wait;
    wait.tellAfter = 50ms;
    wait.giveUpAfter = 300ms;
    wait.waiting = [told](const std::string& path, pid_t pid) { told->Add(path, pid); };
    WaitingTaker second(wxS("queued"), wait);
    const bool ended = second.EndsInTime();
    EXPECT_TRUE(ended) << "the wait behind a thread has no end";
    if (ended)
    {
        second.Join();
        EXPECT_EQ(second.Taken(), named_mutex::Taken::No);
        EXPECT_NE(second.Cause().find("process " + std::to_string(holder.Pid())), std::string::npos)
            << second.Cause();
        ASSERT_EQ(told->Count(), 1u);
        EXPECT_EQ(told->calls[0].second, holder.Pid());
    }
    EXPECT_EQ(holder.Release(), 0);
    first.Join();
    second.Join();
    EXPECT_TRUE(first.Result());
}

TEST(NamedMutex, LockFileLivesInTheConfigurationDirectory)
{
    named_mutex mutex(wxS("KVN_XML_MUTEX"));
    ASSERT_TRUE(mutex.IsOk());
    EXPECT_TRUE(mutex.lock());
    EXPECT_TRUE(wxFileExists(named_mutex::LockDirectory() + wxS("KVN_XML_MUTEX.lock")));
    mutex.unlock();
}

TEST(NamedMutex, NameCannotLeaveTheLockDirectory)
{
    named_mutex mutex(wxS("../../escape\\name"));
    ASSERT_TRUE(mutex.lock());
    mutex.unlock();
    EXPECT_FALSE(wxFileExists(named_mutex::LockDirectory() + wxS("../../escape_name.lock")));
    EXPECT_TRUE(wxFileExists(named_mutex::LockDirectory() + wxS(".._.._escape_name.lock")));
}

TEST(NamedMutex, RecursiveForTheHoldingThreadAcrossObjects)
{
    named_mutex first(wxS("recursive"));
    named_mutex second(wxS("recursive"));
    ASSERT_TRUE(first.lock());
    EXPECT_TRUE(second.lock()); // the same thread owns it already
    first.unlock();

    // Still held once: another thread must wait.
    Taker other(wxS("recursive"));
    EXPECT_TRUE(other.Waits(kWaitForThread));
    EXPECT_FALSE(other.Acquired());

    second.unlock();
    other.Join();
    EXPECT_TRUE(other.Acquired());
    EXPECT_TRUE(other.Result());
}

TEST(NamedMutex, UnlockByAThreadThatDoesNotHoldItIsIgnored)
{
    named_mutex mutex(wxS("not-mine"));
    ASSERT_TRUE(mutex.lock());
    std::thread([] { named_mutex(wxS("not-mine")).unlock(); }).join();

    Taker other(wxS("not-mine"));
    EXPECT_TRUE(other.Waits(kWaitForThread));
    EXPECT_FALSE(other.Acquired());
    mutex.unlock();
    other.Join();
    EXPECT_TRUE(other.Acquired());
}

TEST(NamedMutex, AnotherProcessHoldingItMakesUsWait)
{
    kvntest::MutexHolderProcess holder(wxS("shared"));
    ASSERT_TRUE(holder.Holding());

    Taker taker(wxS("shared"));
    EXPECT_TRUE(taker.Waits(kWaitForProcess));
    EXPECT_FALSE(taker.Acquired());

    EXPECT_EQ(holder.Release(), 0);
    taker.Join();
    EXPECT_TRUE(taker.Acquired());
    EXPECT_TRUE(taker.Result()) << "released in order, not abandoned";
}

TEST(NamedMutex, HolderThatDiesReleasesItAsAbandoned)
{
    {
        kvntest::MutexHolderProcess holder(wxS("abandoned"));
        ASSERT_TRUE(holder.Holding());
        EXPECT_EQ(holder.Die(), 3);
    }
    named_mutex mutex(wxS("abandoned"));
    EXPECT_FALSE(mutex.lock()) << "the wait reports the abandonment";
    mutex.unlock();
    // The next owner gets it normally again.
    EXPECT_TRUE(mutex.lock());
    mutex.unlock();
}

TEST(NamedMutex, ReleasedByUsTheChildGetsItNormally)
{
    named_mutex mutex(wxS("handover"));
    ASSERT_TRUE(mutex.lock());
    mutex.unlock();
    kvntest::MutexHolderProcess holder(wxS("handover"));
    EXPECT_TRUE(holder.Holding());
    EXPECT_EQ(holder.Release(), 0);
}

// What stands at the lock file's name is never followed, emptied or written,
// and the mutex is then not had: its taker is told why.
TEST(NamedMutex, IsTakenOnlyOnARegularFileOfItsOwn)
{
    const std::string folder = kvnplatform::ToUtf8(named_mutex::LockDirectory());
    const std::string other = kvntest::MakeTempDir("mutex-other") + "/target";
    struct Case
    {
        const char* name;
        const char* said; // in the cause
        void (*plant)(const std::string& lock, const std::string& other);
    };
    const Case cases[] = {
        {"planted-symlink", "symbolic link",
         [](const std::string& lock, const std::string& other)
         { ASSERT_EQ(::symlink(other.c_str(), lock.c_str()), 0); }},
        {"planted-hardlink", "hard link",
         [](const std::string& lock, const std::string& other)
         { ASSERT_EQ(::link(other.c_str(), lock.c_str()), 0); }},
        {"planted-fifo", "FIFO",
         [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
        {"planted-folder", "folder",
         [](const std::string& lock, const std::string&) { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        kvntest::WriteFile(other, "someone else's");
        const std::string lock = folder + c.name + ".lock";
        named_mutex mutex(wxString::FromUTF8(c.name)); // makes the folder
        c.plant(lock, other);
        std::string cause;
        EXPECT_EQ(mutex.take(kvnplatform::LockWait(), &cause), named_mutex::Taken::No);
        EXPECT_NE(cause.find(lock), std::string::npos) << cause;
        EXPECT_NE(cause.find(c.said), std::string::npos) << cause;
        mutex.unlock();
        EXPECT_EQ(kvntest::ReadFile(other), "someone else's");
        ::unlink(other.c_str());
    }
}

// Only its user may take the lock: a reader could hold off every writer.
TEST(NamedMutex, TheLockFileIsPrivate)
{
    const std::string lock = kvnplatform::ToUtf8(named_mutex::LockDirectory()) + "private.lock";
    named_mutex(wxS("private")); // makes the folder
    kvntest::WriteFile(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0); // as earlier versions left it
    for (const bool made : {false, true})
    {
        SCOPED_TRACE(made ? "made" : "found");
        if (made)
        {
            ASSERT_EQ(::unlink(lock.c_str()), 0);
        }
        named_mutex mutex(wxS("private"));
        ASSERT_TRUE(mutex.lock());
        mutex.unlock();
        struct stat st;
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST(NamedMutex, AWaitForAnotherProcessEndsAtItsDeadlineNamingTheHolder)
{
    kvntest::MutexHolderProcess holder(wxS("deadline"));
    ASSERT_TRUE(holder.Holding());
    named_mutex mutex(wxS("deadline"));
    kvnplatform::LockWait wait;
    wait.tellAfter = std::chrono::milliseconds(50);
    wait.giveUpAfter = std::chrono::milliseconds(300);
    pid_t told = 0;
    wait.waiting = [&](const std::string&, pid_t holder) { told = holder; };
    std::string cause;
    EXPECT_EQ(mutex.take(wait, &cause), named_mutex::Taken::No);
    EXPECT_GT(told, 0);
    EXPECT_NE(cause.find("process " + std::to_string(told)), std::string::npos) << cause;
    // Not owned: another thread takes it once the holder lets go.
    EXPECT_EQ(holder.Release(), 0);
    Taker other(wxS("deadline"));
    other.Join();
    EXPECT_TRUE(other.Result());
}

} // namespace

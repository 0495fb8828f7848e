// The running engine while everything outside it acts at once: the server's
// events, the user's removals, lost links and changed mappings. Each outside
// caller goes through the engine's own entry points, so every engine lock is
// taken by the engine's code and in its order; the ThreadSanitizer build
// reports any two locks taken in both orders, deadlock or not.

#include "dirlink/service/dirlinkimpl.h"
#include "dirlink/service/serverconnectionthread.h"
#include "tests/dirlink/service/fakewrapper.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const wxString kServer = "127.0.0.9";

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s.c_str());
}

bool WaitFor(const std::function<bool()>& condition, int ms = 30000)
{
    return kvntest::PollUntil(condition, ms);
}

// The files of a folder (no staging or page folders are expected here).
std::set<std::string> FilesIn(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (dirent* entry = ::readdir(dir))
    {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

// Events come on a connection of their own, as the server-access API
// delivers them; the engine finds the server by it.
VelkoraConnection EventConnection()
{
    static int tag;
    return reinterpret_cast<VelkoraConnection>(&tag);
}

class EventWrapper : public FakeWrapper
{
public:
    bool IsSameConnection(VelkoraConnection connection) const override
    {
        return connection == EventConnection();
    }
};

void SendEvent(DirlinkImpl& engine, int type, int jobId)
{
    VelkoraScanEventEx event{};
    event.type = type;
    event.scanId = jobId;
    event.connection = EventConnection();
    engine.ProcessJobEvent(event);
}

TEST(EngineLockOrder, EverythingAtOnceLeavesAWorkingEngine)
{
    const std::string first = kvntest::MakeTempDir("first");
    const std::string second = kvntest::MakeTempDir("second");
    auto fake = std::make_shared<EventWrapper>();
    std::vector<ServerEntry> mapping(1);
    mapping[0].nameIP = kServer;
    mapping[0].state = kServerToConnect;
    for (const auto& box : {std::make_pair("Box", first), std::make_pair("Other", second)})
    {
        MailboxEntry mailbox;
        mailbox.folder = W(box.second);
        mailbox.password = "secret";
        mailbox.state = kMailboxToSync;
        mapping[0].mailboxes[box.first] = mailbox;
    }
    {
        std::lock_guard<std::mutex> hold(fake->lock);
        for (int id = 1; id <= 6; ++id)
            fake->jobs[id] =
                FakeJob{id % 2 ? "Box" : "Other", "Old" + std::to_string(id), {"PDF"}, false, {"old"}};
    }

    auto engine = std::make_unique<DirlinkImpl>();
    engine->SetWrapperFactory([fake] { return fake; });
    ServerConnectionThread::SetMappingReader([mapping] { return mapping; });
    engine->StartDirlink();
    ASSERT_TRUE(
        WaitFor([&] { return FilesIn(first).count("Old1.PDF") && FilesIn(second).count("Old2.PDF"); }));

    // The server: new jobs in both mailboxes, one after the other as the
    // engine takes them, and now and then a job deleted there.
    constexpr int kJobs = 40;
    std::atomic<bool> serverDone{false};
    std::thread server(
        [&]
        {
            for (int round = 0; round < kJobs; ++round)
            {
                const int id = 100 + round;
                {
                    std::lock_guard<std::mutex> hold(fake->lock);
                    fake->jobs[id] = FakeJob{
                        round % 2 ? "Box" : "Other", "New" + std::to_string(id), {"PDF"}, false, {"new"}};
                }
                SendEvent(*engine, VELKORA_SCAN_EVENT_CREATED, id);
                if (round % 4 == 3)
                {
                    {
                        std::lock_guard<std::mutex> hold(fake->lock);
                        fake->jobs.erase(id - 2);
                    }
                    SendEvent(*engine, VELKORA_SCAN_EVENT_DELETED, id - 2);
                }
                WaitFor([&] { return engine->IsQueueEmpty(); }, 5000);
            }
            serverDone = true;
        });
    // The user removes files from the folders, as the folder watcher reports.
    std::atomic<int> removed{0};
    std::thread user(
        [&]
        {
            for (int round = 0; !serverDone; ++round)
            {
                const std::string& folder = round % 2 ? first : second;
                for (const std::string& name : FilesIn(folder))
                {
                    if (name.rfind("New", 0) == 0 && ::unlink((folder + "/" + name).c_str()) == 0)
                    {
                        engine->LocalEntryRemoved(W(folder), W(name));
                        ++removed;
                        break;
                    }
                }
                WaitFor([&] { return serverDone.load(); }, 20);
            }
        });
    // Meanwhile the link is lost and the mapping file touched, each time
    // once the connection thread has listed the mailboxes again.
    std::atomic<int> passes{0};
    std::atomic<int> lostReports{0};
    std::thread outside(
        [&]
        {
            for (int round = 0; !serverDone; ++round)
            {
                const int before = fake->listings;
                if (round % 2)
                    lostReports += fake->ReportLinkLost() ? 1 : 0;
                else
                    engine->MappingChanged();
                engine->State().Servers();
                if (WaitFor([&] { return fake->listings > before || serverDone; }, 5000) && !serverDone)
                    ++passes;
            }
        });
    server.join();
    user.join();
    outside.join();
    EXPECT_GT(passes, 1) << "no pass ran among the events";
    EXPECT_GT(lostReports, 0) << "the engine never watched the link";
    EXPECT_GT(removed, 0) << "no file was removed among the events";

    // The engine still works: a job made now arrives and a job deleted now
    // loses its file.
    {
        std::lock_guard<std::mutex> hold(fake->lock);
        fake->jobs[500] = FakeJob{"Box", "After", {"PDF"}, false, {"after"}};
        fake->jobs.erase(1);
    }
    SendEvent(*engine, VELKORA_SCAN_EVENT_CREATED, 500);
    SendEvent(*engine, VELKORA_SCAN_EVENT_DELETED, 1);
    EXPECT_TRUE(WaitFor([&] { return kvntest::FileExists(first + "/After.PDF"); }));
    EXPECT_TRUE(WaitFor([&] { return !kvntest::FileExists(first + "/Old1.PDF"); }));
    EXPECT_EQ(kvntest::ReadFile(first + "/After.PDF"), "after");

    engine->StopDirlink();
    engine.reset();
    ServerConnectionThread::SetMappingReader(nullptr);
}

// A wrapper that checks, when it is let go of, that the releasing thread
// holds none of the engine's locks: a helper takes each of them, which it
// can do at once unless the releasing thread, waiting here, holds one.
class ReleaseCheckedWrapper : public FakeWrapper
{
public:
    struct Record
    {
        std::atomic<int> made{0};
        std::atomic<int> released{0};
        std::atomic<int> releasedUnderLock{0};
        std::mutex lock;
        std::vector<std::future<void>> probes; // ended once the locks are free
        std::weak_ptr<ReleaseCheckedWrapper> latest;
    };

    ReleaseCheckedWrapper(DirlinkImpl& engine, Record& record) : m_engine(engine), m_record(record)
    {
        ++record.made;
    }

    ~ReleaseCheckedWrapper() override
    {
        DirlinkImpl* engine = &m_engine;
        std::future<void> probe = std::async(std::launch::async,
                                             [engine]
                                             {
                                                 engine->State().Servers();
                                                 engine->State().ChangeKnownJobs([](KnownJobs&) {});
                                                 engine->GetWrapper(kServer);
                                                 engine->IsQueueEmpty();
                                             });
        if (probe.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            ++m_record.releasedUnderLock;
        ++m_record.released;
        std::lock_guard<std::mutex> hold(m_record.lock);
        m_record.probes.push_back(std::move(probe));
    }

private:
    DirlinkImpl& m_engine;
    Record& m_record;
};

// A wrapper is let go of both when its server is connected again and when
// its server leaves the mapping; its release closes the connection, so no
// engine lock may be held then.
TEST(EngineLockOrder, AWrapperIsNeverLetGoOfUnderAnEngineLock)
{
    const std::string folder = kvntest::MakeTempDir("released");
    std::vector<ServerEntry> mapped(1);
    mapped[0].nameIP = kServer;
    mapped[0].state = kServerToConnect;
    MailboxEntry mailbox;
    mailbox.folder = W(folder);
    mailbox.password = "secret";
    mailbox.state = kMailboxToSync;
    mapped[0].mailboxes["Box"] = mailbox;
    auto mappingLock = std::make_shared<std::mutex>();
    auto mapping = std::make_shared<std::vector<ServerEntry>>(mapped);

    ReleaseCheckedWrapper::Record record;
    auto engine = std::make_unique<DirlinkImpl>();
    DirlinkImpl* raw = engine.get();
    engine->SetWrapperFactory(
        [raw, &record]
        {
            auto wrapper = std::make_shared<ReleaseCheckedWrapper>(*raw, record);
            std::lock_guard<std::mutex> hold(record.lock);
            record.latest = wrapper;
            return wrapper;
        });
    ServerConnectionThread::SetMappingReader(
        [mappingLock, mapping]
        {
            std::lock_guard<std::mutex> hold(*mappingLock);
            return *mapping;
        });
    engine->StartDirlink();
    auto latest = [&]
    {
        std::lock_guard<std::mutex> hold(record.lock);
        return record.latest.lock();
    };
    // Holds the newest wrapper while it is asked, so it cannot go in between.
    auto latestHasListed = [&]
    {
        const auto wrapper = latest();
        return wrapper && wrapper->listings > 0;
    };
    ASSERT_TRUE(WaitFor(latestHasListed));

    // The link is lost: the server is connected again with a new wrapper,
    // which replaces the old one.
    ASSERT_TRUE(latest()->ReportLinkLost());
    ASSERT_TRUE(WaitFor([&] { return record.released >= 1; }));
    ASSERT_TRUE(WaitFor([&] { return record.made >= 2 && latestHasListed(); }));

    // The server leaves the mapping.
    {
        std::lock_guard<std::mutex> hold(*mappingLock);
        mapping->clear();
    }
    engine->MappingChanged();
    ASSERT_TRUE(WaitFor([&] { return record.released >= 2; }));
    EXPECT_EQ(record.releasedUnderLock, 0) << "of " << record.released << " wrappers let go of";

    engine->StopDirlink();
    {
        std::lock_guard<std::mutex> hold(record.lock);
        for (std::future<void>& probe : record.probes)
            probe.wait();
    }
    engine.reset();
    ServerConnectionThread::SetMappingReader(nullptr);
}

} // namespace

// The folder watcher while a folder on a share is slow to answer, and while
// the engine takes its time over a removal: other callers go on meanwhile.

#include "dirlink/common/markerfile.h"
#include "dirlink/commonsources/kvnhelper.h"
#include "dirlink/service/folderwatcher.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr auto kDeadline = std::chrono::seconds(10);

wxString W(const std::string& s)
{
    return wxString::FromUTF8(s.c_str());
}

// A folder check that, for one folder, answers only when the test lets it:
// a share that takes its time.
class SlowShare
{
public:
    static SlowShare& Get()
    {
        static SlowShare share;
        return share;
    }

    static bool Check(const wxString& path) { return Get().Answer(path); }

    void Hold(const wxString& folder)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_folder = folder;
        m_asked = false;
        m_released = false;
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

    bool WaitAsked()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kDeadline, [this] { return m_asked; });
    }

private:
    bool Answer(const wxString& path)
    {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            if (!m_folder.empty() && path == m_folder)
            {
                m_asked = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_released; });
            }
        }
        return wxDirExists(path);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    wxString m_folder;
    bool m_asked = false;
    bool m_released = true;
};

class FolderWatcherTest : public testing::Test
{
protected:
    void SetUp() override { FolderWatcher::SetFolderCheck(&SlowShare::Check); }

    void TearDown() override
    {
        SlowShare::Get().Release();
        FolderWatcher::SetFolderCheck(nullptr);
        FolderWatcher::Instance().SetListener(nullptr);
        // Forgets every folder listed here.
        FolderWatcher::Instance().Detach();
    }

    FolderWatcher& watcher = FolderWatcher::Instance();
};

bool Watched(FolderWatcher& watcher, const wxString& folder)
{
    return watcher.GetWatchedPaths().Index(folder + wxFILE_SEP_PATH) != wxNOT_FOUND;
}

TEST_F(FolderWatcherTest, ASlowFolderHoldsUpNoOtherCaller)
{
    struct Case
    {
        const char* call;
        std::function<void(FolderWatcher&, const wxString&)> before;
        std::function<void(FolderWatcher&, const wxString&)> run;
        std::function<bool(FolderWatcher&, const wxString&)> after;
    };
    const Case cases[] = {
        {"AddEntry", nullptr, [](FolderWatcher& w, const wxString& f) { w.AddEntry(f); },
         [](FolderWatcher& w, const wxString& f) { return Watched(w, f); }},
        {"RemoveEntry", [](FolderWatcher& w, const wxString& f) { w.AddEntry(f); },
         [](FolderWatcher& w, const wxString& f) { w.RemoveEntry(f); },
         [](FolderWatcher& w, const wxString& f) { return !Watched(w, f); }},
        {"AddJobFolder", nullptr, [](FolderWatcher& w, const wxString& f) { w.AddJobFolder(f); },
         [](FolderWatcher& w, const wxString& f) { return w.IsJobFolderListed(f); }},
        {"RemoveJobFolder", [](FolderWatcher& w, const wxString& f) { w.AddJobFolder(f); },
         [](FolderWatcher& w, const wxString& f) { w.RemoveJobFolder(f); },
         [](FolderWatcher& w, const wxString& f) { return !w.IsJobFolderListed(f); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.call);
        const wxString slow = W(kvntest::MakeTempDir("share"));
        const wxString local = W(kvntest::MakeTempDir("local"));
        const wxString pages = W(kvntest::MakeTempDir("pages"));
        if (c.before)
            c.before(watcher, slow);

        SlowShare::Get().Hold(slow);
        std::thread caller([&] { c.run(watcher, slow); });
        ASSERT_TRUE(SlowShare::Get().WaitAsked());

        // While the share has not answered, the other calls of the watcher
        // are served.
        auto others = std::async(std::launch::async,
                                 [&]
                                 {
                                     watcher.GetWatchedPaths();
                                     watcher.IsJobFolderListed(pages);
                                     watcher.AddEntry(local);
                                     watcher.AddJobFolder(pages);
                                 });
        const bool served = others.wait_for(kDeadline) == std::future_status::ready;
        SlowShare::Get().Release();
        caller.join();
        others.wait();
        EXPECT_TRUE(served) << "another caller waited for the slow folder";

        EXPECT_TRUE(c.after(watcher, slow));
        EXPECT_TRUE(Watched(watcher, local));
        EXPECT_TRUE(watcher.IsJobFolderListed(pages));
        watcher.RemoveEntry(local);
        watcher.RemoveJobFolder(pages);
    }
}

TEST_F(FolderWatcherTest, AMissingFolderIsNeitherWatchedNorForgottenWhileListed)
{
    const wxString gone = W(kvntest::MakeTempDir("gone"));
    watcher.AddEntry(gone);
    ASSERT_TRUE(Watched(watcher, gone));
    ASSERT_TRUE(wxRmdir(gone));

    // Listed but gone: the watcher keeps it, and a folder that is not there
    // is not added.
    watcher.RemoveEntry(gone);
    EXPECT_TRUE(Watched(watcher, gone));
    const wxString never = gone + "-never";
    watcher.AddEntry(never);
    EXPECT_FALSE(Watched(watcher, never));

    // A page folder is listed before it exists, and once only.
    watcher.AddJobFolder(never);
    watcher.AddJobFolder(never + wxFILE_SEP_PATH);
    EXPECT_TRUE(watcher.IsJobFolderListed(never));
    watcher.RemoveJobFolder(never);
    EXPECT_FALSE(watcher.IsJobFolderListed(never));
}

// A listener whose handling of a removal lasts until the test lets it end:
// a deletion on a server that is slow to answer.
class SlowListener : public FolderChangeListener
{
public:
    void MappingChanged() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_mappingChanges;
    }

    void LocalEntryRemoved(const wxString& /*folder*/, const wxString& name) override
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_removed.push_back(name);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }

    bool WaitRemovals(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_removed.size() >= count; });
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

    int MappingChanges()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_mappingChanges;
    }

    size_t Removals()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_removed.size();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_released = false;
    int m_mappingChanges = 0;
    std::vector<wxString> m_removed;
};

TEST_F(FolderWatcherTest, ARemovalBeingHandledHoldsUpOnlyTheStop)
{
    const std::string folder = kvntest::MakeTempDir("mapped");
    wxString engineFolder;
    ASSERT_TRUE(KVNHelper::GetPasswordDirectory(engineFolder, true));
    auto listener = std::make_unique<SlowListener>();
    watcher.SetListener(listener.get());

    std::thread removal([&] { watcher.HandleRemoved(W(folder + "/Gone.PDF")); });
    ASSERT_TRUE(listener->WaitRemovals(1));

    // The mapping library's marker is handed on meanwhile.
    auto marker =
        std::async(std::launch::async,
                   [&] { watcher.HandleCreated(engineFolder + wxFILE_SEP_PATH + kDirlinkMarkerFileName); });
    const bool markerServed = marker.wait_for(kDeadline) == std::future_status::ready;

    // A stop waits for the removal's end: the listener may go after it.
    auto stop = std::async(std::launch::async, [&] { watcher.SetListener(nullptr); });
    const bool stopWaited = stop.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;

    listener->Release();
    const bool stopped = stop.wait_for(kDeadline) == std::future_status::ready;
    removal.join();
    marker.wait();
    EXPECT_TRUE(markerServed) << "the marker waited for the removal";
    EXPECT_EQ(listener->MappingChanges(), 1);
    EXPECT_TRUE(stopWaited) << "the stop did not wait for the removal being handled";
    ASSERT_TRUE(stopped);

    // Stopped: nothing reaches the listener any more.
    watcher.HandleRemoved(W(folder + "/Later.PDF"));
    watcher.HandleCreated(engineFolder + wxFILE_SEP_PATH + kDirlinkMarkerFileName);
    EXPECT_EQ(listener->Removals(), 1u);
    EXPECT_EQ(listener->MappingChanges(), 1);
    listener.reset();
}

// A listener that hands the watcher on from inside its own call when told
// of "Handover", and holds its call of "Hold" until released.
class HandingOverListener : public FolderChangeListener
{
public:
    HandingOverListener(FolderWatcher& watcher, FolderChangeListener* next) : m_watcher(watcher), m_next(next)
    {
    }

    void MappingChanged() override {}

    void LocalEntryRemoved(const wxString& /*folder*/, const wxString& name) override
    {
        if (name == "Handover")
        {
            m_watcher.SetListener(m_next);
            return;
        }
        std::unique_lock<std::mutex> lock(m_lock);
        m_holding = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }

    bool WaitHolding()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, kDeadline, [this] { return m_holding; });
    }

    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_released = true;
        }
        m_changed.notify_all();
    }

private:
    FolderWatcher& m_watcher;
    FolderChangeListener* m_next;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_holding = false;
    bool m_released = false;
};

TEST_F(FolderWatcherTest, AListenerReplacedFromInsideItsOwnCallWaitsOnlyForOtherCalls)
{
    const std::string folder = kvntest::MakeTempDir("mapped");
    SlowListener next;
    next.Release();
    HandingOverListener first(watcher, &next);

    // Alone: the replacement from inside the call returns, and the next
    // removal reaches the new listener. A replacement that waited for its
    // own call would never return; the test then cannot go on.
    watcher.SetListener(&first);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> handedOver = done->get_future();
    std::thread(
        [this, folder, done]
        {
            watcher.HandleRemoved(W(folder + "/Handover"));
            done->set_value();
        })
        .detach();
    if (handedOver.wait_for(kDeadline) != std::future_status::ready)
    {
        std::fprintf(stderr, "FAILED: the listener replaced from inside its own call never returned\n");
        std::_Exit(1);
    }
    watcher.HandleRemoved(W(folder + "/After.PDF"));
    EXPECT_EQ(next.Removals(), 1u);

    // Beside a call of another thread: the replacement still waits for that
    // one to end.
    watcher.SetListener(&first);
    std::thread held([&] { watcher.HandleRemoved(W(folder + "/Hold")); });
    ASSERT_TRUE(first.WaitHolding());
    auto replace = std::async(std::launch::async, [&] { watcher.HandleRemoved(W(folder + "/Handover")); });
    const bool waited = replace.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
    first.Release();
    const bool returned = replace.wait_for(kDeadline) == std::future_status::ready;
    held.join();
    EXPECT_TRUE(waited) << "the replacement did not wait for the other thread's call";
    ASSERT_TRUE(returned);
    watcher.HandleRemoved(W(folder + "/Later.PDF"));
    EXPECT_EQ(next.Removals(), 2u);
}

} // namespace

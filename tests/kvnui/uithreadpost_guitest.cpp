// Work posted from other threads to a window: it runs on the window's
// thread, in order, and never once the window is gone.

#include "kvnui/uithreadpost.h"

#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/thread.h>

#include <atomic>
#include <thread>
#include <vector>

namespace
{

class Owner : public wxFrame
{
public:
    Owner() : wxFrame(nullptr, wxID_ANY, "owner"), post(this) {}
    ~Owner() override
    {
        post.Revoke();
        ++*destroyed;
    }

    std::vector<int> received;
    std::atomic<int>* destroyed = nullptr;
    UiThreadPost post;
};

TEST(UiThreadPostTest, WorkRunsOnTheWindowsThreadInOrder)
{
    std::atomic<int> destroyed{0};
    auto* owner = new Owner;
    owner->destroyed = &destroyed;
    UiPoster poster = owner->post.GetPoster();
    std::atomic<int> offThread{0};
    std::thread worker(
        [&]
        {
            for (int i = 0; i < 50; ++i)
                EXPECT_TRUE(poster.Post(
                    [owner, i, &offThread]
                    {
                        if (!wxThread::IsMain())
                            ++offThread;
                        owner->received.push_back(i);
                    }));
        });
    worker.join();
    ASSERT_TRUE(kvntest::WaitFor([&] { return owner->received.size() == 50; }));
    EXPECT_EQ(offThread, 0);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(owner->received[i], i);
    delete owner;
}

// Posts race with the window's destruction; nothing runs once it is gone
// and later posts are refused (the sanitizers watch the rest).
TEST(UiThreadPostTest, NothingRunsOnceTheWindowIsGone)
{
    std::atomic<int> destroyed{0};
    auto* owner = new Owner;
    owner->destroyed = &destroyed;
    UiPoster poster = owner->post.GetPoster();
    std::atomic<int> ranAfterDestruction{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
        workers.emplace_back(
            [&]
            {
                // Bounded, so that the window's thread is not flooded.
                for (int i = 0; i < 3000 && !stop; ++i)
                    poster.Post(
                        [&, owner]
                        {
                            if (destroyed)
                                ++ranAfterDestruction;
                            owner->received.push_back(0);
                        });
            });
    ASSERT_TRUE(kvntest::WaitFor([&] { return owner->received.size() > 100; }));
    delete owner;
    EXPECT_FALSE(poster.IsAlive());
    EXPECT_FALSE(poster.Post([] { ADD_FAILURE() << "ran after revoke"; }));
    stop = true;
    for (auto& worker : workers)
        worker.join();
    kvntest::PumpEvents();
    EXPECT_EQ(ranAfterDestruction, 0);
}

} // namespace

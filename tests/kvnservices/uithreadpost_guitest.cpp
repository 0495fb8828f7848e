// Work posted from other threads to a window or another event handler: it
// runs on the owner's thread, in order, and never once the owner is gone or
// the application is shutting down.

#include "kvnservices/uithreadpost.h"

#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/thread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

namespace
{

// What a test reaches of an owner, whatever it is.
struct PostOwner
{
    virtual ~PostOwner() = default;
    std::vector<int> received;
    UiThreadPost* post = nullptr;
};

// An owner as the suite writes one: the token is revoked first in the
// destructor.
template <class Base>
class Owner : public Base, public PostOwner
{
public:
    template <class... Args>
    explicit Owner(Args&&... args) : Base(std::forward<Args>(args)...), m_post(this)
    {
        post = &m_post;
    }
    ~Owner() override { m_post.Revoke(); }

private:
    UiThreadPost m_post;
};

struct OwnerKind
{
    const char* name;
    PostOwner* (*make)();
};

void PrintTo(const OwnerKind& kind, std::ostream* out)
{
    *out << kind.name;
}

const OwnerKind kOwnerKinds[] = {
    {"Window", []() -> PostOwner* { return new Owner<wxFrame>(nullptr, wxID_ANY, "owner"); }},
    // Not a window: the tray icon is such an owner.
    {"EventHandler", []() -> PostOwner* { return new Owner<wxEvtHandler>; }},
};

class UiThreadPostOwnerTest : public ::testing::TestWithParam<OwnerKind>
{
protected:
    PostOwner* MakeOwner() const { return GetParam().make(); }
};

INSTANTIATE_TEST_SUITE_P(Owners, UiThreadPostOwnerTest, ::testing::ValuesIn(kOwnerKinds),
                         [](const ::testing::TestParamInfo<OwnerKind>& info) { return info.param.name; });

// Posts work(0) .. work(count - 1) from a thread of its own, each accepted.
void PostFromAnotherThread(const UiPoster& poster, int count, const std::function<void(int)>& work)
{
    std::thread worker(
        [&]
        {
            for (int i = 0; i < count; ++i)
                EXPECT_TRUE(poster.Post([work, i] { work(i); }));
        });
    worker.join();
}

TEST_P(UiThreadPostOwnerTest, WorkFromAnotherThreadRunsOnTheOwnersThreadInOrder)
{
    PostOwner* owner = MakeOwner();
    UiPoster poster = owner->post->GetPoster();
    std::atomic<int> offThread{0};
    PostFromAnotherThread(poster, 50,
                          [owner, &offThread](int i)
                          {
                              if (!wxThread::IsMain())
                                  ++offThread;
                              owner->received.push_back(i);
                          });
    ASSERT_TRUE(kvntest::WaitFor([&] { return owner->received.size() == 50; }));
    EXPECT_EQ(offThread, 0);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(owner->received[i], i);
    delete owner;
}

// Queued, then the owner goes before its thread gets to the work.
TEST_P(UiThreadPostOwnerTest, WorkQueuedBeforeTheOwnerIsDestroyedNeverRuns)
{
    PostOwner* owner = MakeOwner();
    UiPoster poster = owner->post->GetPoster();
    std::atomic<int> ran{0};
    PostFromAnotherThread(poster, 10, [&ran](int) { ++ran; });
    delete owner;
    EXPECT_FALSE(poster.IsAlive());
    EXPECT_FALSE(poster.Post([&ran] { ++ran; })) << "a post after the owner went is refused";
    kvntest::PumpEvents();
    EXPECT_EQ(ran, 0);
}

// The owner stays (a controller that posted through it went): what was
// queued before the revoke is dropped.
TEST_P(UiThreadPostOwnerTest, WorkQueuedBeforeARevokeNeverRuns)
{
    std::unique_ptr<PostOwner> owner(MakeOwner());
    UiPoster poster = owner->post->GetPoster();
    std::atomic<int> ran{0};
    PostFromAnotherThread(poster, 1, [&ran](int) { ++ran; });
    owner->post->Revoke();
    EXPECT_FALSE(poster.Post([&ran] { ++ran; }));
    kvntest::PumpEvents();
    EXPECT_EQ(ran, 0);
}

// Posts race with the window's destruction; nothing runs once it is gone
// and later posts are refused (the sanitizers watch the rest).
TEST(UiThreadPostTest, NothingRunsOnceTheWindowIsGone)
{
    PostOwner* owner = kOwnerKinds[0].make();
    UiPoster poster = owner->post->GetPoster();
    std::atomic<bool> destroyed{false};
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
    destroyed = true;
    EXPECT_FALSE(poster.IsAlive());
    EXPECT_FALSE(poster.Post([] { ADD_FAILURE() << "ran after revoke"; }));
    stop = true;
    for (auto& worker : workers)
        worker.join();
    kvntest::PumpEvents();
    EXPECT_EQ(ranAfterDestruction, 0);
}

// Once the application object is gone (a program or a library that ran wx
// for one dialog is ending), nothing is queued for a window still around.
TEST(UiThreadPostTest, NothingIsQueuedWithoutAnApplication)
{
    std::unique_ptr<PostOwner> owner(kOwnerKinds[0].make());
    UiPoster poster = owner->post->GetPoster();
    wxAppConsole* const app = wxApp::GetInstance();
    wxApp::SetInstance(nullptr);
    const bool queued = poster.Post([] { ADD_FAILURE() << "queued without an application"; });
    wxApp::SetInstance(app);
    EXPECT_FALSE(queued);
    kvntest::PumpEvents();
    EXPECT_TRUE(poster.IsAlive());
    bool ran = false;
    EXPECT_TRUE(poster.Post([&ran] { ran = true; }));
    EXPECT_TRUE(kvntest::WaitFor([&] { return ran; }));
}

} // namespace

// The GUI host's stop signals: the first of them ends it, however many come
// and on whatever thread, and the event loop learns of it once.

#include "hosts/guihost/stopsignal.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

namespace
{

std::vector<int> g_told;

void Told(int signal)
{
    g_told.push_back(signal);
}

// Handles the stop signals as the host does while its event loop runs, and
// gives them their default back at the end.
class GuiHostStopSignalTest : public testing::Test
{
protected:
    void SetUp() override
    {
        g_told.clear();
        guihost::NoteFirstStopSignal();
        guihost::CallOnStopFromEventLoop(Told);
    }
    void TearDown() override { guihost::EndStopSignalHandling(); }

    // Until the loop has been told, and then whatever else is pending.
    static void WaitUntilTold()
    {
        EXPECT_TRUE(kvntest::WaitFor([] { return !g_told.empty(); }));
        kvntest::PumpEvents();
    }
};

// Signals that come one after another before the loop runs: the first ends
// the program, whatever the order of their numbers.
TEST_F(GuiHostStopSignalTest, TheFirstOfSeveralBeforeTheLoopRunsIsTheOneTold)
{
    const struct
    {
        const char* name;
        std::vector<int> sent;
    } cases[] = {
        {"TERM then INT", {SIGTERM, SIGINT}},
        {"INT then TERM", {SIGINT, SIGTERM}},
        {"TERM then HUP then INT", {SIGTERM, SIGHUP, SIGINT}},
        {"HUP twice", {SIGHUP, SIGHUP}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        for (const int signal : c.sent)
            std::raise(signal);
        EXPECT_EQ(guihost::FirstStopSignal(), c.sent.front());
        WaitUntilTold();
        EXPECT_EQ(g_told, std::vector<int>{c.sent.front()});
    }
}

// The three stop signals at the same moment on three threads: one of them is
// the first, the loop is told once, and the toolkit does not assert (the
// test main fails a test on any assert).
TEST_F(GuiHostStopSignalTest, SignalsAtOnceOnSeveralThreadsAreToldOnce)
{
    for (int round = 0; round < 20; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        TearDown();
        SetUp();
        std::atomic<int> waiting{3};
        std::vector<std::thread> senders;
        for (const int signal : {SIGHUP, SIGINT, SIGTERM})
            senders.emplace_back(
                [&waiting, signal]
                {
                    --waiting;
                    while (waiting.load() > 0)
                    {
                    }
                    ::pthread_kill(::pthread_self(), signal);
                });
        for (std::thread& sender : senders)
            sender.join();
        const int first = guihost::FirstStopSignal();
        EXPECT_TRUE(first == SIGHUP || first == SIGINT || first == SIGTERM) << first;
        WaitUntilTold();
        EXPECT_EQ(g_told, std::vector<int>{first});
    }
}

// A stop signal ignored at the start stays ignored; the others still count.
TEST_F(GuiHostStopSignalTest, ASignalIgnoredAtTheStartStaysIgnored)
{
    TearDown();
    std::signal(SIGHUP, SIG_IGN);
    SetUp();
    std::raise(SIGHUP);
    std::raise(SIGTERM);
    EXPECT_EQ(guihost::FirstStopSignal(), SIGTERM);
    WaitUntilTold();
    EXPECT_EQ(g_told, std::vector<int>{SIGTERM});
    struct sigaction hup
    {
    };
    ::sigaction(SIGHUP, nullptr, &hup);
    EXPECT_EQ(hup.sa_handler, SIG_IGN);
    std::signal(SIGHUP, SIG_DFL);
}

} // namespace

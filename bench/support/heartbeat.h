// The user-interface thread's stalls, seen as the delays of a beat posted to
// it every 2 ms from a thread of its own: each beat notes when it was sent
// and when the UI thread got to it.
#pragma once

#include "bench/support/timing.h"

#include <wx/app.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

namespace kvnbench
{

class Heartbeat
{
public:
    using Beat = std::pair<Clock::time_point, Clock::time_point>; // sent, seen

    Heartbeat()
        : m_thread(
              [this]
              {
                  while (m_beating)
                  {
                      const auto sent = Clock::now();
                      wxTheApp->CallAfter([this, sent] { m_beats.emplace_back(sent, Clock::now()); });
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                  }
              })
    {
    }
    ~Heartbeat() { Stop(); }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

    // Sends no more beats. Those already posted arrive while the loop runs
    // on: run it a little before reading the beats, and keep this alive until
    // then.
    void Stop()
    {
        m_beating = false;
        if (m_thread.joinable())
            m_thread.join();
    }

    const std::vector<Beat>& Beats() const { return m_beats; } // on the UI thread only

    double LongestMs() const
    {
        double longest = 0;
        for (const Beat& beat : m_beats)
            longest = std::max(longest, Ms(beat.second - beat.first));
        return longest;
    }

private:
    std::atomic<bool> m_beating{true};
    std::vector<Beat> m_beats;
    std::thread m_thread; // last: it starts once the rest is ready
};

} // namespace kvnbench

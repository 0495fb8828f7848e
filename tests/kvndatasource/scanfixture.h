#pragma once

// A connected server on the simulator, with its scan component: the starting
// point of the mailbox, scan and reader tests.

#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvndatasource/torvoscanapicomponent.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace kvntest
{

class ConnectedServerTest : public ::testing::Test
{
protected:
    // Starts the simulator with the scenario and connects to its first server.
    // A link silent for monitorLimitMs counts as lost.
    void Connect(const std::string& scenario, const char* monitorLimitMs = "1500")
    {
        setenv("VELKORA_TIMEOUT_MS", "30000", 1);
        setenv("VELKORA_MONITOR_INTERVAL_MS", "200", 1);
        setenv("VELKORA_MONITOR_LIMIT_MS", monitorLimitMs, 1);
        TorvoScanAPIComponent::SetFirstEventTimeout(std::chrono::milliseconds(1500));
        ASSERT_TRUE(sim.Start(scenario));
        server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
        ASSERT_TRUE(server->Connect(wxS("guest"), wxString(), false));
        component = server->GetScanAPIComponent();
        ASSERT_TRUE(component);
    }

    void TearDown() override
    {
        component.reset();
        server.reset();
    }

    // Waits up to a few seconds for a condition that another thread makes true.
    template <typename Predicate>
    static bool Eventually(Predicate predicate, int ms = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline)
        {
            if (predicate())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return predicate();
    }

    TorvoSim sim;
    std::shared_ptr<Server> server;
    std::shared_ptr<ScanAPIComponent> component;
};

} // namespace kvntest

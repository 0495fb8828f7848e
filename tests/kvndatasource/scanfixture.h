#pragma once

// A connected server on the simulator, with its scan component: the starting
// point of the mailbox, scan and reader tests.

#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "kvndatasource/torvoscanapicomponent.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kvntest
{

class ConnectedServerTest : public ::testing::Test
{
protected:
    // Starts the simulator with the scenario and connects to its first server.
    // A closed link is noticed at once; one silent for monitorLimitMs counts
    // as lost (long, so that a slow answer on a loaded machine is no loss).
    void Connect(const std::string& scenario, const char* monitorLimitMs = "30000")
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
    static bool Eventually(const std::function<bool()>& predicate, int ms = 5000)
    {
        return PollUntil(predicate, ms);
    }

    TorvoSim sim;
    std::shared_ptr<Server> server;
    std::shared_ptr<ScanAPIComponent> component;
};

} // namespace kvntest

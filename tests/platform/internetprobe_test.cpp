/*
 * Checks that the connection probe and the proxy request work with loopback addresses only. The
 * first test feeds endpoint texts to the parser; the second uses a real listener and a closed
 * port, then reads what the listener received.
 */
#include "platform/internetprobe.h"

#include "tests/kvnui/loopbacklistener.h"

#include <gtest/gtest.h>

namespace
{

TEST(InternetProbeTest, OnlyLoopbackEndpointsAreAccepted)
{
    const struct
    {
        const char* text;
        bool accepted;
        const char* host;
        int port;
    } cases[] = {
        {"127.0.0.1", true, "127.0.0.1", 80},
        {"127.1.2.3:8080", true, "127.1.2.3", 8080},
        {"http://127.0.0.1:81/path", true, "127.0.0.1", 81},
        {"LOCALHOST:99", true, "127.0.0.1", 99},
        {"10.0.0.1", false, "", 0},
        {"128.0.0.1:80", false, "", 0},
        {"example.com", false, "", 0},
        {"http://198.51.100.4/", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:x", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        kvnplatform::ProbeEndpoint endpoint;
        EXPECT_EQ(c.accepted, kvnplatform::ParseLoopbackEndpoint(c.text, 80, endpoint));
        if (c.accepted)
        {
            EXPECT_EQ(c.host, endpoint.host);
            EXPECT_EQ(c.port, endpoint.port);
        }
    }
}

TEST(InternetProbeTest, ConnectsAndSendsOnlyWhereSomeoneListens)
{
    kvntest::LoopbackListener listener;
    // The counterpart to the listener: connecting here has to fail.
    const std::string closed = "127.0.0.1:" + std::to_string(kvntest::ClosedLoopbackPort());
    EXPECT_TRUE(kvnplatform::CheckInternetConnection("http://" + listener.Address(), 2000));
    EXPECT_FALSE(kvnplatform::CheckInternetConnection("http://" + closed, 2000));

    EXPECT_TRUE(kvnplatform::SendRequestThroughProxy(listener.Address(), "127.0.0.9:81", "agent", 2000));
    EXPECT_FALSE(kvnplatform::SendRequestThroughProxy(closed, "127.0.0.9", "agent", 2000));
    // A host off loopback is refused even through a loopback proxy.
    EXPECT_FALSE(kvnplatform::SendRequestThroughProxy(listener.Address(), "203.0.113.5", "agent", 2000));
    // The connection check sent nothing; the request went out whole.
    ASSERT_TRUE(kvntest::WaitForRequests(listener, 2));
    // Requests are indexed in order of arrival, so the connection check must stay the first call
    // to reach the listener and the proxy request the second.
    EXPECT_EQ("", listener.Requests().at(0));
    EXPECT_EQ("GET http://127.0.0.9:81/ HTTP/1.1\r\nHost: 127.0.0.9:81\r\nUser-Agent: agent\r\n"
              "Connection: Keep-Alive\r\n\r\n",
              listener.Requests().at(1));
}

} // namespace

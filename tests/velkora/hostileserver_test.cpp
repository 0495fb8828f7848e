// A server that answers with malformed, truncated or hostile replies: every
// case gives an error code, never a crash, an over-read or a write past the
// caller's buffer.
#include "simserver.h"

#include "velkora/velkora.h"
#include "velkora/wire/frame.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace wire = velkora::wire;

namespace
{

using Responder = std::function<std::string(const wire::Header&)>;

// Copies the operation and id from the request, because the client checks both: a case below that
// changes the operation gets a protocol error, and one that changes the id is never matched.
std::string Reply(const wire::Header& h, const std::string& body, wire::Kind kind = wire::Kind::Reply)
{
    return wire::EncodeFrame(h.op, kind, h.id, body);
}
// A body holding nothing but the status. Zero means success, and another value such as -77 comes
// back to the caller as the result of its call.
std::string Status(std::int32_t status)
{
    wire::Writer w;
    w.I32(status);
    return w.Take();
}
// Writes the header fields one by one with no check against what follows, so a test can announce a
// length of 100 and send 4 bytes, which EncodeFrame has no parameter for.
std::string RawHeader(std::uint32_t magic, std::uint32_t length, wire::Op op, std::uint16_t kind,
                      std::uint32_t id)
{
    wire::Writer w;
    w.U32(magic);
    w.U32(length);
    w.U16(static_cast<std::uint16_t>(op));
    w.U16(kind);
    w.U32(id);
    return w.Take();
}

// A listening socket on 127.0.0.5 at the port, which the client is told to use.
int ListenForClients(unsigned short port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets the bind succeed while an earlier connection on the same port is still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.5", &sa.sin_addr);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(listener, 4);
    // The socket already listens here, so a client that connects before the server thread reaches
    // accept waits in the backlog. The variable holds one port for the whole process: the server
    // built last is the one Connect reaches.
    setenv("VELKORA_PORT", std::to_string(port).c_str(), 1);
    // The caller owns the descriptor and has to close it.
    return listener;
}

// Accepts one client on 127.0.0.5, answers its login, then lets `respond`
// write whatever it likes for each further request.
class FakeServer
{
public:
    explicit FakeServer(Responder respond) : m_respond(std::move(respond))
    {
        m_port = velkoratest::FreePort();
        m_listen = ListenForClients(m_port);
        // Started last, since Serve reads m_listen and m_respond as soon as it runs.
        m_thread = std::thread([this] { Serve(); });
    }
    ~FakeServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        if (m_client >= 0)
            ::shutdown(m_client, SHUT_RDWR);
        // The shutdowns come first because Serve may be blocked in accept or recv, and the join
        // would wait for it. The client descriptor is closed only after the join, so the thread
        // cannot use a number that has been closed and given to another socket.
        m_thread.join();
        if (m_client >= 0)
            ::close(m_client);
    }

private:
    // Serves a single client and returns when accept fails, when the client closes or the link
    // breaks, or when the responder asks for a close.
    void Serve()
    {
        m_client = ::accept(m_listen, nullptr, nullptr);
        if (m_client < 0)
            return;
        wire::FrameAssembler frames;
        char buf[65536];
        for (;;)
        {
            const ssize_t n = ::recv(m_client, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            // One recv may bring part of a frame or several at once. The assembler keeps an
            // unfinished frame until the next Feed, and the inner loop takes out each complete
            // one.
            frames.Feed(buf, static_cast<std::size_t>(n));
            wire::Header h;
            std::string body;
            while (frames.Next(h, body))
            {
                // The login is answered here with status 0 and never reaches the responder, so a
                // responder that counts requests starts with the first one after the login.
                const std::string out = h.op == wire::Op::Connect ? Reply(h, Status(0)) : m_respond(h);
                // This text is a command to end the link and is not sent to the client.
                if (out == "close")
                {
                    ::shutdown(m_client, SHUT_RDWR);
                    return;
                }
                // An empty text leaves the request unanswered. MSG_NOSIGNAL keeps a client that
                // has already gone from ending the test process with SIGPIPE; the failed send is
                // ignored and the next recv ends the loop.
                if (!out.empty())
                    ::send(m_client, out.data(), out.size(), MSG_NOSIGNAL);
            }
        }
    }

    Responder m_respond;
    unsigned short m_port = 0;
    int m_listen = -1;
    int m_client = -1;
    std::thread m_thread;
};

// Takes every link on 127.0.0.5 and reads what comes, but never answers.
class SilentServer
{
public:
    SilentServer()
    {
        m_port = velkoratest::FreePort();
        m_listen = ListenForClients(m_port);
        m_thread = std::thread(
            [this]
            {
                // Accepts one link, which is enough for the single connect made against it.
                const int client = ::accept(m_listen, nullptr, nullptr);
                if (client < 0)
                    return;
                char buf[4096];
                // The bytes are read and dropped until recv gives 0 for a closed link or a
                // negative value for an error.
                while (::recv(client, buf, sizeof buf, 0) > 0)
                {
                }
                ::close(client);
            });
    }
    ~SilentServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        // Shutting the listener ends only a waiting accept. Once a client is connected, the join
        // returns after that link has ended from the client's side, because the descriptor is
        // local to the thread.
        m_thread.join();
    }

private:
    unsigned short m_port = 0;
    int m_listen = -1;
    std::thread m_thread;
};

// Needs a server built beforehand, since its constructor sets the port. A failed login is recorded
// without stopping the test, and the handle may then be null, so callers that go on to use it
// should check it first.
VelkoraConnection Connect()
{
    VelkoraConnection c = nullptr;
    EXPECT_EQ(INIT_connectUTF8("127.0.0.5", "guest", "", "Kavenna", velkoratest::AppKey(), "trpc", -1, -1, 1,
                               1, false, &c, 0),
              0);
    return c;
}

// The info is freed whatever the result, so callers see only the code and have nothing to release.
int CallServerInfo(VelkoraConnection c)
{
    VelkoraServerInfo* info = nullptr;
    const int rc = SERVER_getInfo(c, &info, 0);
    SERVER_freeInfo(c, info, 0);
    return rc;
}

// One piece of a listing: one job and the flag that says whether more follow.
std::string Piece(const wire::Header& h, std::int32_t job, std::uint8_t more)
{
    // Each piece is a complete reply frame with its own status and the id of the same request. A
    // responder can therefore join several into one text, and the client has to put the listing
    // together.
    wire::Writer w;
    w.I32(0);
    wire::PutJobEntries(w, {{job, 10, "j", {}}});
    w.U8(more);
    return Reply(h, w.Take());
}

// The number of jobs listed, or the error.
int ListCount(VelkoraConnection c)
{
    // Success gives a count and failure an error code through the same int, so one expected value
    // serves both: 2 for two joined pieces, -77 for a server error.
    VelkoraJobList* list = nullptr;
    int rc = SCAN_getJobListInMailbox(c, "m", "", &list, 0);
    if (rc == 0)
    {
        rc = list->count;
        SCAN_freeScanJobList(list, 0);
    }
    else
    {
        // On an error the list must still be null, even if a valid piece came before it, because
        // the caller has nothing to free then.
        EXPECT_EQ(list, nullptr);
    }
    return rc;
}

TEST(HostileServer, ServerThatNeverAnswersFailsTheConnectWithinTheConnectTimeout)
{
    // The request time-out (60 s) is far beyond the deadline: only the
    // connect time-out can end the login in time.
    unsetenv("VELKORA_TIMEOUT_MS");
    // The three times are far apart on purpose: 300 ms for the connect, 20 s for the test's
    // patience and 60 s for a request. A result within 20 s can only come from the connect
    // time-out.
    setenv("VELKORA_CONNECT_TIMEOUT_MS", "300", 1);
    SilentServer server;
    // Runs on its own thread so that the test can time the wait instead of being blocked inside
    // the connect.
    auto connect = std::async(std::launch::async,
                              []
                              {
                                  VelkoraConnection c = nullptr;
                                  const int rc = INIT_connectUTF8("127.0.0.5", "guest", "", "Kavenna",
                                                                  velkoratest::AppKey(), "trpc", -1, -1, 1, 1,
                                                                  false, &c, 0);
                                  return std::make_pair(rc, c);
                              });
    const bool returned = connect.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // Cleared before the assertion, which returns from the test on failure and would leave the
    // short time-out set for later tests.
    unsetenv("VELKORA_CONNECT_TIMEOUT_MS");
    ASSERT_TRUE(returned) << "the connect waited for the request time-out";
    const auto result = connect.get();
    EXPECT_EQ(result.first, VELKORA_E_TIMEOUT);
    EXPECT_EQ(result.second, nullptr);
}

TEST(HostileServer, RequestToAServerThatStoppedAnsweringEndsWhenTheLibraryIsUnloaded)
{
    unsetenv("VELKORA_TIMEOUT_MS");
    // Raised on the server's thread and read on this one, hence atomic.
    std::atomic<int> asked{0};
    FakeServer server(
        [&](const wire::Header&)
        {
            ++asked;
            return std::string();
        });
    VelkoraConnection c = Connect();
    ASSERT_NE(c, nullptr);
    // The call blocks because the responder returns an empty text, so it needs a thread of its own
    // while this one unloads the library.
    auto request = std::async(std::launch::async, [c] { return CallServerInfo(c); });
    // Waits up to 1000 × 10 ms, or 10 s, for the request to reach the server. Unloading earlier
    // could end it before it was sent, and the test would not cover a request already waiting for
    // its reply.
    for (int i = 0; i < 1000 && asked == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(asked.load(), 0);
    velkora_unload();
    // The limit of 20 s is below the 60 s request time-out, so a request that is ready by now was
    // ended by the unload.
    ASSERT_EQ(request.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the request waited for its time-out";
    EXPECT_EQ(request.get(), VELKORA_E_LINK_LOST);
}

TEST(HostileServer, MalformedRepliesGiveErrorCodes)
{
    struct Case
    {
        const char* what;
        Responder respond;
        std::function<int(VelkoraConnection)> call;
        int expected;
    };
    // Status 0 followed by a count of 4294967295 and no entries at all. The job and the feature
    // listing share this body, and both must refuse the count from the bytes present.
    wire::Writer bigCount;
    bigCount.I32(0);
    bigCount.U32(0xffffffffu);
    const std::string hugeList = bigCount.Take();
    // The expected code follows from where the damage lies. A bad frame header, or a frame of the
    // wrong kind, loses the link. A bad body in a well-formed frame is a protocol error for that
    // call. A reply that is incomplete or belongs to another request leaves the caller waiting
    // until its time-out.
    const Case cases[] = {
        {"fields missing", [](const wire::Header& h) { return Reply(h, Status(0)); }, CallServerInfo,
         VELKORA_E_PROTOCOL},
        {"no status at all", [](const wire::Header& h) { return Reply(h, ""); }, CallServerInfo,
         VELKORA_E_PROTOCOL},
        {"trailing bytes",
         [](const wire::Header& h)
         {
             // All five fields are valid here, so only the 4 bytes after them can cause the error.
             wire::Writer w;
             w.I32(0);
             wire::PutServerInfo(w, {"a", "b", "c", "d", "e"});
             return Reply(h, w.Take() + "junk");
         },
         CallServerInfo, VELKORA_E_PROTOCOL},
        {"text length past the body",
         [](const wire::Header& h)
         {
             // The text claims 1000 bytes but only the 5 of "short" follow, so reading by the
             // claimed length would run past the body.
             wire::Writer w;
             w.I32(0);
             w.U32(1000);
             return Reply(h, w.Take() + "short");
         },
         CallServerInfo, VELKORA_E_PROTOCOL},
        {"job count of 4 billion", [hugeList](const wire::Header& h) { return Reply(h, hugeList); },
         [](VelkoraConnection c)
         {
             VelkoraJobList* list = nullptr;
             const int rc = SCAN_getJobListInMailbox(c, "m", "", &list, 0);
             EXPECT_EQ(list, nullptr);
             return rc;
         },
         VELKORA_E_PROTOCOL},
        {"feature count of 4 billion", [hugeList](const wire::Header& h) { return Reply(h, hugeList); },
         [](VelkoraConnection c)
         {
             char** names = nullptr;
             char** values = nullptr;
             int count = 0;
             return FEAT_getFeatureList(c, &names, &values, &count, 0);
         },
         VELKORA_E_PROTOCOL},
        {"listing joined from pieces", [](const wire::Header& h) { return Piece(h, 1, 1) + Piece(h, 2, 0); },
         ListCount, 2},
        {"listing piece flag of 2", [](const wire::Header& h) { return Piece(h, 1, 2); }, ListCount,
         VELKORA_E_PROTOCOL},
        {"listing piece then an error",
         [](const wire::Header& h) { return Piece(h, 1, 1) + Reply(h, Status(-77)); }, ListCount, -77},
        {"listing pieces that never end",
         [](const wire::Header& h) { return Piece(h, 1, 1) + Piece(h, 2, 1); }, ListCount, VELKORA_E_TIMEOUT},
        {"reply names another operation",
         [](const wire::Header& h)
         {
             // The id still matches, so the reply reaches the waiting call and fails there at once
             // instead of being passed over.
             wire::Header other = h;
             other.op = wire::Op::Ping;
             return Reply(other, Status(0));
         },
         CallServerInfo, VELKORA_E_PROTOCOL},
        {"server error code passes on", [](const wire::Header& h) { return Reply(h, Status(-77)); },
         CallServerInfo, -77},
        {"wrong magic",
         [](const wire::Header& h) { return RawHeader(0x50545448, 4, h.op, 1, h.id) + Status(0); },
         CallServerInfo, VELKORA_E_LINK_LOST},
        {"body length of 4 GiB",
         [](const wire::Header& h) { return RawHeader(wire::kMagic, 0xffffffffu, h.op, 1, h.id); },
         CallServerInfo, VELKORA_E_LINK_LOST},
        {"server sends a request",
         [](const wire::Header& h) { return Reply(h, Status(0), wire::Kind::Request); }, CallServerInfo,
         VELKORA_E_LINK_LOST},
        {"link closed mid-frame",
         [](const wire::Header& h) { return RawHeader(wire::kMagic, 100, h.op, 1, h.id) + Status(0); },
         [](VelkoraConnection c)
         {
             // The fake server then goes quiet; the short time-out ends the wait.
             return CallServerInfo(c);
         },
         VELKORA_E_TIMEOUT},
        {"reply for another request only",
         [](const wire::Header& h)
         {
             // The operation and body are fine, but no call waits for this id, so the request
             // stays open until its 300 ms are over.
             wire::Header other = h;
             other.id = h.id + 1000;
             return Reply(other, Status(0));
         },
         CallServerInfo, VELKORA_E_TIMEOUT},
        {"malformed push is dropped, the reply still counts",
         [](const wire::Header& h)
         {
             // Two pushes come ahead of the reply in the same send: a known operation with the
             // 2-byte body "xx", and operation number 99 with an empty body. Neither may cost the
             // link or hide the reply.
             wire::Header push{0, wire::Op::ScanEvent, wire::Kind::Push, 0};
             wire::Header unknown{0, static_cast<wire::Op>(99), wire::Kind::Push, 0};
             wire::Writer w;
             w.I32(0);
             w.I32(5);
             return Reply(push, "xx", wire::Kind::Push) + Reply(unknown, "", wire::Kind::Push) +
                    Reply(h, w.Take());
         },
         [](VelkoraConnection c)
         {
             // Starts at 0, so the 5 can only have come from the reply behind the two pushes.
             int n = 0;
             const int rc = DEV_getNumDevices(c, &n, 0);
             EXPECT_EQ(n, 5);
             return rc;
         },
         0},
    };
    for (const auto& c : cases)
    {
        // Only the cases that wait for a reply that never comes get a short wait.
        if (c.expected == VELKORA_E_TIMEOUT)
            setenv("VELKORA_TIMEOUT_MS", "300", 1);
        else
            unsetenv("VELKORA_TIMEOUT_MS");
        // Each case gets its own server and login, so a link lost in one case cannot affect the
        // next. The time-out is set before the connect.
        FakeServer server(c.respond);
        VelkoraConnection conn = Connect();
        ASSERT_NE(conn, nullptr) << c.what;
        EXPECT_EQ(c.call(conn), c.expected) << c.what;
        INIT_disconnect(conn, 0);
    }
    unsetenv("VELKORA_TIMEOUT_MS");
    // A server that answers the disconnect with garbage keeps the link (a
    // refusal): close what is left so its threads do not outlive the test.
    velkora_unload();
}

TEST(HostileServer, ABlockStillArrivingWhenItsCallerComesReachesItWhole)
{
    // Read front to back, the third block is asked for ahead of its caller.
    // The server sends half of it, and the rest only with the reply to the
    // next request, which the library sends once the caller has come: the
    // caller arrives while its block is coming in.
    const std::uint32_t block = 64 * 1024;
    // The pattern repeats every 251 bytes, which does not divide 65536, and each block starts 7
    // further on: first bytes 0, 7, 14 and 21. Swapped blocks, or halves joined at the wrong
    // place, therefore do not compare equal.
    auto bytesOf = [&](int index)
    {
        std::string bytes(block, '\0');
        for (std::uint32_t i = 0; i < block; ++i)
            bytes[i] = static_cast<char>((index * 7 + i) % 251);
        return bytes;
    };
    // Status, data length and data, the layout the client expects for a block.
    auto dataReply = [&](const wire::Header& h, int index)
    {
        wire::Writer w;
        w.I32(0);
        w.U32(block);
        return Reply(h, w.Take() + bytesOf(index));
    };
    int requests = 0;
    std::string held;
    FakeServer server(
        [&](const wire::Header& h)
        {
            // Counts requests in the order they arrive and takes that number as the block index,
            // so it relies on the library asking for the blocks front to back.
            const int index = requests++;
            if (index == 2)
            {
                const std::string reply = dataReply(h, index);
                // Holds back the last 32768 bytes. The first part carries the frame header, the
                // status, the length and the first 32768 bytes of data, so the client knows the
                // full size while half is still to come.
                const std::size_t half = reply.size() - block / 2;
                held = reply.substr(half);
                return reply.substr(0, half);
            }
            // The held bytes must go first: the client is still inside the frame of the third
            // block and would otherwise take the start of this reply as the rest of that data.
            if (index == 3)
                return held + dataReply(h, index);
            return dataReply(h, index);
        });
    VelkoraConnection conn = Connect();
    for (int index = 0; index < 4; ++index)
    {
        // The filler makes bytes that were never written show up in the comparison.
        std::vector<unsigned char> buffer(block, 0xEE);
        // Holds the capacity on the way in and the number of bytes delivered on the way out, so it
        // is set again for each block.
        int length = static_cast<int>(block);
        ASSERT_EQ(SCAN_getDataInMailbox(conn, "m", "", 1, nullptr, index * static_cast<int>(block),
                                        buffer.data(), &length, 0),
                  0)
            << "block " << index;
        ASSERT_EQ(length, static_cast<int>(block)) << "block " << index;
        // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 64 KiB.
        EXPECT_TRUE(std::string(buffer.begin(), buffer.end()) == bytesOf(index)) << "block " << index;
    }
    INIT_disconnect(conn, 0);
}

TEST(HostileServer, DataRepliesNeverWritePastTheCallersCapacity)
{
    struct Case
    {
        const char* what;
        // The length announced in the reply, set apart from the bytes really sent. In the first
        // case the two agree at 32 but exceed the 16 asked for; in the next two they contradict
        // each other, and 4 against 12 is refused although both would fit.
        std::uint32_t lengthField;
        std::size_t bytesSent;
        int expected;
    };
    const Case cases[] = {
        {"more than asked for", 32, 32, VELKORA_E_PROTOCOL},
        {"length field larger than the body", 16, 8, VELKORA_E_PROTOCOL},
        {"length field smaller than the body", 4, 12, VELKORA_E_PROTOCOL},
        {"exactly the capacity", 16, 16, 0},
    };
    for (const auto& c : cases)
    {
        FakeServer server(
            [&](const wire::Header& h)
            {
                wire::Writer w;
                w.I32(0);
                w.U32(c.lengthField);
                return Reply(h, w.Take() + std::string(c.bytesSent, 'D'));
            });
        VelkoraConnection conn = Connect();
        // The call is told of 16 bytes while the buffer has 64, so the 48 behind them act as guard
        // bytes and an overrun lands in memory the test owns.
        std::vector<unsigned char> buffer(64, 0xEE);
        int length = 16;
        EXPECT_EQ(SCAN_getDataInMailbox(conn, "m", "", 1, nullptr, 0, buffer.data(), &length, 0), c.expected)
            << c.what;
        // On an error the length must come back as 0, so a caller that trusts it reads no data
        // from a refused reply.
        EXPECT_EQ(length, c.expected == 0 ? 16 : 0) << c.what;
        // Checks bytes 16 to 63 in every case, the accepted one included.
        for (std::size_t i = 16; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << c.what << " byte " << i;
        INIT_disconnect(conn, 0);
    }
    unsetenv("VELKORA_TIMEOUT_MS");
}

} // namespace

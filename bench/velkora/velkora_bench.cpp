// Reads a 256 MiB job through SCAN_getDataInMailbox in 1 MiB blocks and moves
// the same bytes over a plain loopback socket, warmed and tuned as the
// protocol's link is, in interleaved rounds; prints the medians, their ratio
// (target: at least 0.8) and the machine's load; then how fast the server
// makes a synthetic job, and the listing of a mailbox of 10,000 jobs. The
// server runs in this process, on its own thread.
#include "torvosim/apiserver.h"
#include "torvosim/pages.h"
#include "torvosim/scenario.h"
#include "torvosim/world.h"
#include "velkora/velkora.h"

#include "bench/support/loadaverage.h"
#include "bench/support/statistics.h"
#include "bench/support/timing.h"

#include <kvnbuildsettings.h>

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{

constexpr std::size_t kJobBytes = 256u << 20;
constexpr int kBlock = 1 << 20;
constexpr int kListedJobs = 10000;

using kvnbench::Clock;
using kvnbench::LoadAverage;
using kvnbench::Median;
using kvnbench::Seconds;

// A TCP socket bound to a free loopback port; sa says which.
int BoundLoopbackSocket(sockaddr_in& sa)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sa = sockaddr_in{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return fd;
}

unsigned short FreePort()
{
    sockaddr_in sa;
    ::close(BoundLoopbackSocket(sa));
    return ntohs(sa.sin_port);
}

// The same bytes over a plain loopback socket, tuned as the protocol's link
// is (no coalescing delay, a send buffer that holds more than one block) and
// kept open between rounds, so that neither the connection's start nor its
// untuned buffers count against it: a ratio above 1 would then be real.
class RawLink
{
public:
    explicit RawLink(const std::string& bytes) : m_bytes(bytes)
    {
        sockaddr_in sa;
        const int listener = BoundLoopbackSocket(sa);
        ::listen(listener, 1);
        m_reader = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(m_reader, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        int one = 1;
        setsockopt(m_reader, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_writer = ::accept(listener, nullptr, nullptr);
        // As the server's side of the protocol: no delay, a 4 MiB send
        // buffer; the receiver keeps the system's own tuning, as the client does.
        setsockopt(m_writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int size = 4 << 20;
        setsockopt(m_writer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::close(listener);
        m_sender = std::thread([this] { SendLoop(); });
    }
    ~RawLink()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_sender.join();
        ::close(m_writer);
        ::close(m_reader);
    }

    // One transfer of all the bytes, read 1 MiB at a time; its seconds.
    double Round()
    {
        std::vector<unsigned char> buffer(kBlock);
        const auto start = Clock::now();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_requested;
        }
        m_cv.notify_all();
        std::size_t total = 0;
        // Whole blocks per call, as the client takes a block: the reader
        // wakes once per block instead of once per segment.
        while (total < m_bytes.size())
        {
            const ssize_t n = ::recv(m_reader, buffer.data(),
                                     std::min<std::size_t>(kBlock, m_bytes.size() - total), MSG_WAITALL);
            if (n <= 0)
                break;
            total += static_cast<std::size_t>(n);
        }
        const double s = Seconds(Clock::now() - start);
        if (total != m_bytes.size())
            std::fprintf(stderr, "plain socket moved %zu bytes\n", total);
        return s;
    }

private:
    void SendLoop()
    {
        int done = 0;
        for (;;)
        {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [&] { return m_stop || m_requested > done; });
                if (m_stop)
                    return;
                ++done;
            }
            for (std::size_t off = 0; off < m_bytes.size();)
            {
                const ssize_t n = ::send(m_writer, m_bytes.data() + off, m_bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                off += static_cast<std::size_t>(n);
            }
        }
    }

    const std::string& m_bytes;
    int m_reader = -1;
    int m_writer = -1;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_requested = 0;
    bool m_stop = false;
    std::thread m_sender;
};

double ApiSeconds(VelkoraConnection conn, std::size_t& total)
{
    const char* names[] = {"N_DEST", "DEST:1", "DEST_FORMAT:1", "DEST_PAGE:1", "DEST_ERR:1"};
    const char* values[] = {"1", "CALLER", "PDF", "0", ""};
    VelkoraAttributes dest{const_cast<char**>(names), const_cast<char**>(values), 5};
    std::vector<unsigned char> buffer(kBlock);
    total = 0;
    const auto start = Clock::now();
    for (int offset = 0;;)
    {
        int length = kBlock;
        if (SCAN_getDataInMailbox(conn, "bench", "", 1, &dest, offset, buffer.data(), &length, 0) != 0)
        {
            std::fprintf(stderr, "read failed at offset %d\n", offset);
            break;
        }
        if (length == 0)
            break;
        offset += length;
        total += static_cast<std::size_t>(length);
    }
    return Seconds(Clock::now() - start);
}

} // namespace

int main()
{
    std::string error;
    torvosim::Scenario scenario;
    const std::string json =
        R"({"servers": [{"address": "127.0.0.2", "mailboxes": [{"id": "bench", "password": ""},
        {"id": "many", "password": ""}], "jobs": [{"id": 1, "mailbox": "bench", "name": "big", "formats": ["PDF"],
        "syntheticSize": )" +
        std::to_string(kJobBytes) + "}]}]}";
    if (!torvosim::ScenarioFromText(json, scenario, error))
    {
        std::fprintf(stderr, "scenario: %s\n", error.c_str());
        return 1;
    }
    torvosim::World world(scenario);
    for (int i = 0; i < kListedJobs; ++i)
    {
        torvosim::Job job;
        job.mailbox = "many";
        job.name = "job " + std::to_string(i);
        job.syntheticSize = 1000;
        int id = 0;
        world.AddJob(0, job, id, false);
    }

    boost::asio::io_context io;
    const unsigned short port = FreePort();
    torvosim::ApiServer server(io, world, 0, "127.0.0.2", port);
    if (!server.Start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto work = boost::asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });
    setenv("VELKORA_PORT", std::to_string(port).c_str(), 1);

    VelkoraConnection conn = nullptr;
    if (INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", KVN_APPLICATION_KEY, "trpc", -1, -1, 1, 1,
                         false, &conn, 0) != 0)
    {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }

    // Warm-up of both sides: the server renders the job once and keeps it,
    // the plain link moves the bytes once.
    std::size_t total = 0;
    ApiSeconds(conn, total);
    const torvosim::Bytes bytes = world.Render(0, 1, "PDF", 0);
    RawLink raw(*bytes);
    raw.Round();

    constexpr int kRounds = 21;
    std::vector<double> api, plain, ratios, loads;
    for (int round = 0; round < kRounds; ++round)
    {
        // Interleaved, so that a change in the machine's load falls on both.
        const double a = ApiSeconds(conn, total);
        const double p = raw.Round();
        api.push_back(a);
        plain.push_back(p);
        ratios.push_back(p / a);
        loads.push_back(LoadAverage());
    }
    const double mib = double(total) / double(1 << 20);
    const double load = Median(loads);
    std::printf("median of %d interleaved rounds\n", kRounds);
    std::printf("job data through the API : %8.1f MiB in %.3f s = %8.1f MiB/s   load %.2f\n", mib,
                Median(api), mib / Median(api), load);
    std::printf("plain loopback socket    : %8.1f MiB in %.3f s = %8.1f MiB/s   load %.2f\n",
                double(bytes->size()) / (1 << 20), Median(plain),
                double(bytes->size()) / (1 << 20) / Median(plain), load);
    std::printf("ratio (target >= 0.80)   : %.2f (of the medians; rounds %.2f .. %.2f)   load %.2f\n",
                Median(plain) / Median(api), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), load);

    // The server's making of a synthetic job, which every transfer above
    // starts from: it must run far faster than the link.
    {
        torvosim::Job job;
        job.id = 99;
        job.formats = {"PDF"};
        job.syntheticSize = kJobBytes;
        std::vector<double> make;
        for (int round = 0; round < 3; ++round)
        {
            const auto start = Clock::now();
            const std::string made = torvosim::RenderJob(job, "PDF", 0);
            make.push_back(Seconds(Clock::now() - start));
            if (made.size() != kJobBytes)
                std::fprintf(stderr, "synthetic job of %zu bytes\n", made.size());
        }
        std::printf("server makes 256 MiB     : %.3f s = %8.1f MiB/s   load %.2f\n", Median(make),
                    256.0 / Median(make), LoadAverage());
    }

    std::vector<double> lists;
    int listed = 0;
    for (int round = 0; round < 5; ++round)
    {
        const auto start = Clock::now();
        VelkoraJobList* list = nullptr;
        if (SCAN_getJobListInMailbox(conn, "many", "", &list, 0) == 0)
        {
            listed = list->count;
            SCAN_freeScanJobList(list, 0);
        }
        lists.push_back(Seconds(Clock::now() - start));
    }
    std::printf("list a mailbox of %d jobs: %.1f ms (median of 5)   load %.2f\n", listed,
                Median(lists) * 1000, LoadAverage());

    INIT_disconnect(conn, 0);
    server.Stop();
    work.reset();
    io.stop();
    ioThread.join();
    return 0;
}

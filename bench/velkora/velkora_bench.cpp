// Reads a 256 MiB job through SCAN_getDataInMailbox in 1 MiB blocks and moves
// the same bytes over a plain loopback socket, then prints both rates and
// their ratio (target: at least 0.8); then times the listing of a mailbox of
// 10,000 jobs. The server runs in this process, on its own thread.
#include "torvosim/apiserver.h"
#include "torvosim/scenario.h"
#include "torvosim/world.h"
#include "velkora/velkora.h"

#include <kvnbuildsettings.h>

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kJobBytes = 256u << 20;
constexpr int kBlock = 1 << 20;
constexpr int kListedJobs = 10000;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

unsigned short FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// The same bytes, the same block size, no protocol: a sender thread and a
// reader that takes 1 MiB at a time.
double PlainSocketSeconds(const std::string& bytes) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    ::listen(listener, 1);
    std::thread sender([&] {
        const int c = ::accept(listener, nullptr, nullptr);
        for (std::size_t off = 0; off < bytes.size();) {
            const ssize_t n = ::send(c, bytes.data() + off, std::min<std::size_t>(kBlock, bytes.size() - off), 0);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(c);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const auto start = Clock::now();
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::vector<unsigned char> buffer(kBlock);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
    }
    const double s = Seconds(Clock::now() - start);
    sender.join();
    ::close(fd);
    ::close(listener);
    if (total != bytes.size()) std::fprintf(stderr, "plain socket moved %zu bytes\n", total);
    return s;
}

double ApiSeconds(VelkoraConnection conn, std::size_t& total) {
    const char* names[] = {"N_DEST", "DEST:1", "DEST_FORMAT:1", "DEST_PAGE:1", "DEST_ERR:1"};
    const char* values[] = {"1", "CALLER", "PDF", "0", ""};
    VelkoraAttributes dest{const_cast<char**>(names), const_cast<char**>(values), 5};
    std::vector<unsigned char> buffer(kBlock);
    total = 0;
    const auto start = Clock::now();
    for (int offset = 0;;) {
        int length = kBlock;
        if (SCAN_getDataInMailbox(conn, "bench", "", 1, &dest, offset, buffer.data(), &length, 0) != 0) {
            std::fprintf(stderr, "read failed at offset %d\n", offset);
            break;
        }
        if (length == 0) break;
        offset += length;
        total += static_cast<std::size_t>(length);
    }
    return Seconds(Clock::now() - start);
}

}  // namespace

int main() {
    std::string error;
    torvosim::Scenario scenario;
    const std::string json = R"({"servers": [{"address": "127.0.0.2", "mailboxes": [{"id": "bench", "password": ""},
        {"id": "many", "password": ""}], "jobs": [{"id": 1, "mailbox": "bench", "name": "big", "formats": ["PDF"],
        "syntheticSize": )" + std::to_string(kJobBytes) + "}]}]}";
    if (!torvosim::ScenarioFromText(json, scenario, error)) {
        std::fprintf(stderr, "scenario: %s\n", error.c_str());
        return 1;
    }
    torvosim::World world(scenario);
    for (int i = 0; i < kListedJobs; ++i) {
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
    if (!server.Start(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto work = boost::asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });
    setenv("VELKORA_PORT", std::to_string(port).c_str(), 1);

    VelkoraConnection conn = nullptr;
    if (INIT_connectUTF8("127.0.0.2", "guest", "", "Kavenna", KVN_APPLICATION_KEY, "trpc", -1, -1, 1, 1, false, &conn,
                         0) != 0) {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }

    // Warm-up: the server renders the job once and keeps it.
    std::size_t total = 0;
    ApiSeconds(conn, total);
    const torvosim::Bytes bytes = world.Render(0, 1, "PDF", 0);

    double best = 1e9, bestPlain = 1e9;
    for (int round = 0; round < 3; ++round) {
        best = std::min(best, ApiSeconds(conn, total));
        bestPlain = std::min(bestPlain, PlainSocketSeconds(*bytes));
    }
    const double mib = double(total) / double(1 << 20);
    std::printf("job data through the API : %8.1f MiB in %.3f s = %8.1f MiB/s\n", mib, best, mib / best);
    std::printf("plain loopback socket    : %8.1f MiB in %.3f s = %8.1f MiB/s\n", double(bytes->size()) / (1 << 20),
                bestPlain, double(bytes->size()) / (1 << 20) / bestPlain);
    std::printf("ratio (target >= 0.80)   : %.2f\n", bestPlain / best);

    double bestList = 1e9;
    int listed = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        VelkoraJobList* list = nullptr;
        if (SCAN_getJobListInMailbox(conn, "many", "", &list, 0) == 0) {
            listed = list->count;
            SCAN_freeScanJobList(list, 0);
        }
        bestList = std::min(bestList, Seconds(Clock::now() - start));
    }
    std::printf("list a mailbox of %d jobs: %.1f ms\n", listed, bestList * 1000);

    INIT_disconnect(conn, 0);
    server.Stop();
    work.reset();
    io.stop();
    ioThread.join();
    return 0;
}

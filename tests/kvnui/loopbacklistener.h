#pragma once

// A TCP listener on 127.0.0.1 at a free port that accepts connections on a
// thread of its own and keeps what each one sent (up to the end of the
// request head), for tests of connectivity checks.

#include "tests/support/testenv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvntest
{

class LoopbackListener
{
public:
    LoopbackListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        listen(m_fd, 8);
        m_thread = std::thread([this] { Run(); });
    }

    ~LoopbackListener()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }

    int Port() const { return m_port; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(m_port); }

    std::vector<std::string> Requests() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_requests;
    }

private:
    void Run()
    {
        while (!m_stop)
        {
            pollfd waiting{m_fd, POLLIN, 0};
            if (poll(&waiting, 1, 20) != 1)
                continue;
            const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::string request;
            char buffer[1024];
            for (;;)
            {
                pollfd reading{client, POLLIN, 0};
                if (poll(&reading, 1, 1000) != 1)
                    break;
                const ssize_t n = recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
                if (request.find("\r\n\r\n") != std::string::npos || request.size() > 8192)
                    break;
            }
            // Whatever comes back is not read: an error status will do.
            const char reply[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
            send(client, reply, sizeof reply - 1, MSG_NOSIGNAL);
            close(client);
            std::lock_guard<std::mutex> hold(m_lock);
            m_requests.push_back(request);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// Waits (with a deadline) until the listener has taken count requests.
inline bool WaitForRequests(const LoopbackListener& listener, size_t count, int timeoutMs = 5000)
{
    return PollUntil([&] { return listener.Requests().size() >= count; }, timeoutMs);
}

// A loopback port nobody listens on (bound, then released).
inline int ClosedLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

} // namespace kvntest

/*
 * Talks to the control channel over one blocking loopback socket, one JSON text per line each way.
 * Connect opens the socket and Call does one exchange on it; an answer belongs to a request only
 * by its place in the stream. So a transport failure closes the socket, since a late answer would
 * otherwise be taken for the next call's, and Call then reports "not connected" until Connect is
 * used again.
 */
#include "torvosim/controlclient.h"

#include "torvosim/jsonparse.h"

#include <json/reader.h>
#include <json/writer.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace torvosim
{

namespace
{
constexpr std::size_t kMaxAnswer = 64u << 20;
}

ControlClient::~ControlClient()
{
    Close();
}

void ControlClient::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    pending_.clear();
}

bool ControlClient::Connect(unsigned short port, std::string& error, int timeoutMs)
{
    // Drops an earlier connection with its leftover bytes, so the new one starts with an empty
    // buffer.
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
    {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; 0 means no limit to the kernel.
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    {
        error = "connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

bool ControlClient::Call(const Json::Value& request, Json::Value& answer, std::string& error)
{
    if (fd_ < 0)
    {
        error = "not connected";
        return false;
    }
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    const std::string line = Json::writeString(writer, request) + "\n";
    std::size_t sent = 0;
    while (sent < line.size())
    {
        // send may take only part of the line, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error here instead of a SIGPIPE, which would end the process.
        const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
        {
            error = std::string("send: ") + (n == 0 ? "closed" : std::strerror(errno));
            Close();
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::size_t newline;
    while ((newline = pending_.find('\n')) == std::string::npos)
    {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
        {
            error = n == 0 ? "the simulator closed the control connection"
                           : std::string("receive: ") + std::strerror(errno);
            Close();
            return false;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
        if (pending_.size() > kMaxAnswer)
        {
            error = "answer too long";
            Close();
            return false;
        }
    }
    const std::string text = pending_.substr(0, newline);
    // The line leaves the buffer before it is parsed, so after an answer that is not JSON the
    // connection stays open and in step.
    pending_.erase(0, newline + 1);
    std::string errors;
    if (!ParseJson(Json::CharReaderBuilder(), text, answer, errors))
    {
        error = "answer is not JSON: " + errors;
        return false;
    }
    return true;
}

} // namespace torvosim

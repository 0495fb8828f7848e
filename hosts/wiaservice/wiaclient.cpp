/*
 * Holds one Unix stream socket to the imaging service and trades lines of JSON over it. Connect
 * opens it; Call then sends one request and reads one line back, while Acquire lends the same
 * socket to the transfer code until the final answer. Both pass m_buffer along as the receive
 * buffer, so it belongs to the current connection and goes with it.
 */
#include "hosts/wiaservice/wiaclient.h"

#include "hosts/wiaservice/wiaprotocol.h"
#include "hosts/wiaservice/wiatransferchannel.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

WiaClient::~WiaClient()
{
    Close();
}

bool WiaClient::Connect(const std::string& socketPath, std::string& error)
{
    Close();
    const std::string path = socketPath.empty() ? wiaprotocol::DefaultSocketPath() : socketPath;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero has to fit too: with Linux's 108-byte sun_path, a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof(address.sun_path))
    {
        error = "socket path too long: " + path;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
    {
        // The text is built before Close, whose own system call could overwrite errno.
        error = "cannot reach the imaging service at " + path + ": " + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

void WiaClient::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // Bytes left over from this connection must not be read as an answer on the next one.
    m_buffer.clear();
}

Json::Value WiaClient::Call(const Json::Value& request)
{
    Json::Value failure(Json::objectValue);
    failure["ok"] = false;
    if (m_fd < 0)
    {
        failure["error"] = "not connected to the imaging service";
        return failure;
    }
    std::string line;
    Json::Value answer;
    // A service that closed the connection may have answered first (a
    // connection over its limit is told why): that answer is still read.
    const bool sent = wiaprotocol::SendLine(m_fd, wiaprotocol::ToLine(request));
    if (!wiaprotocol::ReadLine(m_fd, m_buffer, line))
    {
        Close();
        failure["error"] = "the imaging service closed the connection";
        return failure;
    }
    if (!wiaprotocol::FromLine(line, answer) || !wiaprotocol::IsAnswer(answer))
    {
        Close();
        failure["error"] = "the imaging service sent an answer that cannot be read";
        return failure;
    }
    if (!sent)
        Close();
    return answer;
}

Json::Value WiaClient::Call(const std::string& op, Json::Value arguments)
{
    arguments["op"] = op;
    return Call(arguments);
}

Json::Value WiaClient::Acquire(const Json::Value& request, wiatransfer::TransferSink& sink)
{
    if (m_fd < 0)
    {
        Json::Value failure(Json::objectValue);
        failure["ok"] = false;
        failure["error"] = "not connected to the imaging service";
        return failure;
    }
    Json::Value answer = wiatransfer::RunAcquisition(m_fd, m_buffer, request, sink);
    // A failed answer without "hr" ends the connection; one that carries "hr" leaves it open for
    // the next request.
    if (!answer.isMember("hr") && !answer["ok"].asBool())
        Close();
    return answer;
}

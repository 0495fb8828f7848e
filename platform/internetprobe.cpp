#include "platform/internetprobe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace kvnplatform
{

namespace
{

// A socket connected to the endpoint within the timeout, or -1.
int ConnectWithin(const ProbeEndpoint& endpoint, int timeoutMs)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(endpoint.port));
    if (inet_pton(AF_INET, endpoint.host.utf8_str().data(), &address.sin_addr) != 1)
        return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        if (errno != EINPROGRESS)
        {
            close(fd);
            return -1;
        }
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // The socket also becomes writable when connecting has failed, so SO_ERROR decides. A
        // time-out or an interrupted poll counts as failure.
        if (poll(&waiting, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
            error != 0)
        {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Writes all of text within the timeout.
bool SendWithin(int fd, const std::string& text, int timeoutMs)
{
    size_t sent = 0;
    while (sent < text.size())
    {
        pollfd waiting{fd, POLLOUT, 0};
        if (poll(&waiting, 1, timeoutMs) != 1)
            return false;
        // send may take only part of the text, so the loop goes on from sent. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of SIGPIPE.
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool ParseLoopbackEndpoint(const wxString& text, int defaultPort, ProbeEndpoint& endpoint)
{
    wxString rest = text;
    rest.Trim(true).Trim(false);
    if (rest.Lower().StartsWith(wxS("http://")))
        rest = rest.Mid(7);
    // Drops the path before the port is looked for: "localhost:8080/help" becomes
    // "localhost:8080", then host "localhost" and port 8080.
    rest = rest.BeforeFirst('/');
    wxString host = rest;
    long port = defaultPort;
    const int colon = rest.Find(':', true);
    if (colon != wxNOT_FOUND)
    {
        host = rest.Left(colon);
        if (!rest.Mid(colon + 1).ToLong(&port))
            return false;
    }
    if (port < 1 || port > 65535)
        return false;
    if (host.CmpNoCase(wxS("localhost")) == 0)
        host = wxS("127.0.0.1");
    in_addr address{};
    if (inet_pton(AF_INET, host.utf8_str().data(), &address) != 1 || (ntohl(address.s_addr) >> 24) != 127)
        return false;
    endpoint.host = host;
    endpoint.port = static_cast<int>(port);
    return true;
}

bool CheckInternetConnection(const wxString& address, int timeoutMs)
{
    ProbeEndpoint endpoint;
    if (!ParseLoopbackEndpoint(address, 80, endpoint))
        return false;
    const int fd = ConnectWithin(endpoint, timeoutMs);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool SendRequestThroughProxy(const wxString& proxy, const wxString& host, const wxString& agent,
                             int timeoutMs)
{
    ProbeEndpoint target;
    // What is asked for must itself lie on loopback: a proxy passes it on.
    if (!ParseLoopbackEndpoint(host, 80, target) && host.CmpNoCase(wxS("localhost")) != 0)
        return false;
    const bool bypass = !host.Contains(wxS("."));
    ProbeEndpoint through;
    if (bypass)
        through = target;
    else if (!ParseLoopbackEndpoint(proxy, 80, through))
        return false;

    const int fd = ConnectWithin(through, timeoutMs);
    if (fd < 0)
        return false;
    const std::string name(host.utf8_str().data());
    // A proxy needs the full address in the request line, a server asked directly only the path.
    const std::string request =
        std::string("GET ") + (bypass ? "/" : "http://" + name + "/") + " HTTP/1.1\r\nHost: " + name +
        "\r\nUser-Agent: " + std::string(agent.utf8_str().data()) + "\r\nConnection: Keep-Alive\r\n\r\n";
    const bool sent = SendWithin(fd, request, timeoutMs);
    close(fd);
    return sent;
}

} // namespace kvnplatform

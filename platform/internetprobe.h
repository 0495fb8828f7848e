#pragma once

// Connectivity checks for opening help online: whether an address can be
// connected to, directly or through a named HTTP proxy. Every attempt is
// bounded by a timeout, and destinations are limited to the loopback network
// (127.0.0.0/8, "localhost"): names are never looked up, and any other host
// or address is refused without sending anything.

#include <wx/string.h>

namespace kvnplatform
{

// A destination: host and port. The host is a dotted IPv4 address.
struct ProbeEndpoint
{
    wxString host;
    int port = 0;
};

// Reads "host", "host:port" or "http://host[:port][/...]" as a loopback
// endpoint (port defaultPort when none is given); false for any other host,
// a malformed text or a port outside 1..65535.
bool ParseLoopbackEndpoint(const wxString& text, int defaultPort, ProbeEndpoint& endpoint);

// Forces a connection attempt to the address ("http://host[:port]/..." or a
// plain host, port 80 by default): true when a connection could be made.
bool CheckInternetConnection(const wxString& address, int timeoutMs);

// Sends "GET http://host/ HTTP/1.1" with the agent name through the proxy
// ("host[:port]", port 80 by default) on a kept connection; true when the
// request could be sent. The reply is not read. A host name without a dot
// bypasses the proxy (local names), and is asked directly on port 80.
bool SendRequestThroughProxy(const wxString& proxy, const wxString& host, const wxString& agent,
                             int timeoutMs);

} // namespace kvnplatform

/*
 * Answers a host name with dotted IPv4 text from one of three sources, tried in a fixed order.
 * Text that is already a dotted address is handed back first; otherwise a hosts file named by the
 * environment is searched, and without one the system's resolver is asked. The chosen source has
 * the last word: a miss in the hosts file is not passed on to the resolver.
 */
#include "platform/hostlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace kvnplatform
{
namespace
{

bool IsDottedIPv4(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// The first IPv4 line of the file that lists name, as the system's hosts
// file is read: names compare without regard to case, '#' starts a comment.
bool LookUpInHostsFile(const char* path, const std::string& name, std::string& dotted)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
    {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address;
        // IPv6 and malformed lines are passed over, so a later IPv4 line for the same name can
        // still answer.
        if (!(fields >> address) || !IsDottedIPv4(address))
            continue;
        for (std::string alias; fields >> alias;)
        {
            if (strcasecmp(alias.c_str(), name.c_str()) == 0)
            {
                dotted = address;
                return true;
            }
        }
    }
    return false;
}

bool LookUpWithResolver(const std::string& name, std::string& dotted)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    char text[INET_ADDRSTRLEN] = {};
    // The AF_INET hint makes this cast right. Only the first address is used, and it must be
    // turned into text before freeaddrinfo releases the list.
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    const bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
    freeaddrinfo(found);
    if (ok)
        dotted = text;
    return ok;
}

} // namespace

bool LookUpHostIPv4(const std::string& name, std::string& dotted)
{
    if (name.empty())
        return false;
    if (IsDottedIPv4(name))
    {
        dotted = name;
        return true;
    }
    // A variable set to empty text counts as unset.
    if (const char* hostsFile = std::getenv(kHostsFileVariable); hostsFile && *hostsFile)
        return LookUpInHostsFile(hostsFile, name, dotted);
    return LookUpWithResolver(name, dotted);
}

} // namespace kvnplatform

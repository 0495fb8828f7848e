#pragma once

// Turns a host name into its IPv4 address, for every part of the suite that
// takes a typed or stored server name. The system's resolver answers, unless
// KVN_HOSTS_FILE names a hosts file (hosts(5) form: an address, then its
// names): then that file alone answers, and no lookup leaves the process. The
// test programs set it to a file of their own, so that nothing they look up
// reaches a name server.

#include <string>

namespace kvnplatform
{

// The environment variable that names the only hosts file to consult.
inline constexpr const char* kHostsFileVariable = "KVN_HOSTS_FILE";

// The dotted IPv4 address of name (dotted text is answered as it is); false
// when the name has none. Blocks while the system's resolver is asked.
bool LookUpHostIPv4(const std::string& name, std::string& dotted);

} // namespace kvnplatform

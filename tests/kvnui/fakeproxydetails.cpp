// Stands in for the optional proxy-details library in the help tests. The
// proxy it reports is read from KVN_TEST_PROXY at each call; with
// KVN_TEST_PROXY_FILL set it fills every buffer to its end without a
// terminating zero.

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace
{

std::mutex s_lock;
std::string s_lastAddress;

} // namespace

extern "C" __attribute__((visibility("default"))) void GetProxyServerDetails(const char* address, char* proxy,
                                                                             char* second, char* third)
{
    {
        std::lock_guard<std::mutex> hold(s_lock);
        s_lastAddress = address;
    }
    if (std::getenv("KVN_TEST_PROXY_FILL"))
    {
        std::memset(proxy, 'p', 1024);
        std::memset(second, 's', 512);
        std::memset(third, 't', 512);
        return;
    }
    if (const char* text = std::getenv("KVN_TEST_PROXY"))
        std::strncpy(proxy, text, 1023);
    std::strcpy(second, "proxyuser");
    std::strcpy(third, "proxysecret");
}

extern "C" __attribute__((visibility("default"))) const char* FakeProxyLastAddress()
{
    std::lock_guard<std::mutex> hold(s_lock);
    static std::string copy;
    copy = s_lastAddress;
    return copy.c_str();
}

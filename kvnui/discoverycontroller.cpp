/*
 * Relays servers from the discoverer's thread to the owner's: the discoverer's callback enters
 * OnServerDiscovered, which decodes the texts into a DiscoveryData and posts it, and
 * EmitServerFound then fires the signal. One running flag covers both kinds of start, so they
 * exclude each other until StopDiscovery. The static IPv4 helpers share no state with this and do
 * not validate: they take the leading parts they can read.
 */
#include "kvnui/discoverycontroller.h"

#include "kvndatasource/torvoserversdiscoverer.h"
#include "kvnservices/kvnservicesutil.h"

#include <boost/algorithm/string/trim.hpp>

#include <sstream>

namespace
{

// The discovery parameter the dialogs run with.
constexpr int kDiscoveryParameter = 10;

std::string Narrow(const wxString& text)
{
    return std::string(text.utf8_str());
}

} // namespace

DiscoveryController::DiscoveryController(wxEvtHandler* owner)
    : m_post(owner),
      m_pDiscoverer(std::make_unique<TorvoServersDiscoverer>(
          [this](const TorvoServerInfo& info) { OnServerDiscovered(info); }, kDiscoveryParameter))
{
}

DiscoveryController::~DiscoveryController()
{
    // Makes EmitServerFound return without firing the signal, should a record still reach it
    // during teardown.
    m_bStopping = true;
    m_post.Revoke();
    m_pDiscoverer->Stop();
}

void DiscoveryController::StartBroadcast()
{
    if (m_bRunning)
        return;
    m_bRunning = true;
    m_pDiscoverer->Start();
}

void DiscoveryController::StartRange(const std::string& from, const std::string& to)
{
    if (m_bRunning)
        return;
    // Kept after a stop and untouched by StartBroadcast, so the getters return the last range
    // started.
    m_rangeFrom = from;
    m_rangeTo = to;
    m_bRunning = true;
    m_pDiscoverer->Start(m_rangeFrom, m_rangeTo);
}

void DiscoveryController::StopDiscovery()
{
    if (!m_bRunning)
        return;
    m_bRunning = false;
    m_pDiscoverer->Stop();
}

bool DiscoveryController::IsValidIPv4(const wxString& text) const
{
    std::string narrow = Narrow(text);
    boost::algorithm::trim(narrow);
    return KVNServicesUtil::isValidIPv4AddressFormat(narrow);
}

void DiscoveryController::OnServerDiscovered(const TorvoServerInfo& info)
{
    DiscoveryData data;
    // The texts are copied out here because the posted lambda runs later, on another thread, and
    // must not depend on info.
    data.ip = DecodeNetworkText(info.ip);
    data.name = DecodeNetworkText(info.name);
    data.model = DecodeNetworkText(info.model);
    data.serverType = 0;
    m_post.GetPoster().Post([this, data]() { EmitServerFound(data); });
}

void DiscoveryController::EmitServerFound(const DiscoveryData& data)
{
    if (m_bStopping)
        return;
    ServerFoundSignal(data);
}

std::vector<int> DiscoveryController::SplitIPv4(const wxString& text)
{
    std::vector<int> parts(4, -1);
    std::istringstream in(Narrow(text));
    for (size_t k = 0; k < parts.size(); ++k)
    {
        if (k > 0)
        {
            // Any non-blank character passes as a separator, and values are not range-checked:
            // "10/300." gives 10, 300, -1, -1.
            char separator;
            if (!(in >> separator))
                break;
        }
        int value;
        if (!(in >> value))
            break;
        parts[k] = value;
    }
    return parts;
}

void DiscoveryController::ParseIPv4Bytes(const wxString& text, unsigned char out[4])
{
    for (int k = 0; k < 4; ++k)
        out[k] = 0;
    const std::string s = Narrow(text);
    size_t pos = 0;
    auto readDigits = [&](unsigned char& value)
    {
        size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9')
        {
            // The cast wraps at each digit: "300" goes 3, 30, 44.
            value = static_cast<unsigned char>(value * 10 + (s[pos] - '0'));
            ++pos;
            ++digits;
        }
        return digits > 0;
    };
    if (!readDigits(out[0]))
        return;
    for (int k = 1; k < 4; ++k)
    {
        if (pos >= s.size() || s[pos] != '.')
            return;
        ++pos;
        if (!readDigits(out[k]))
            return;
    }
}

wxString DiscoveryController::NetworkAddress(const wxString& ip, const wxString& mask)
{
    unsigned char a[4], m[4];
    ParseIPv4Bytes(ip, a);
    ParseIPv4Bytes(mask, m);
    return wxString::Format("%u.%u.%u.%u", unsigned(a[0] & m[0]), unsigned(a[1] & m[1]),
                            unsigned(a[2] & m[2]), unsigned(a[3] & m[3]));
}

wxString DiscoveryController::BroadcastAddress(const wxString& ip, const wxString& mask)
{
    unsigned char a[4], m[4];
    ParseIPv4Bytes(ip, a);
    ParseIPv4Bytes(mask, m);
    auto part = [&](int k) { return unsigned(static_cast<unsigned char>(~m[k] | a[k])); };
    return wxString::Format("%u.%u.%u.%u", part(0), part(1), part(2), part(3));
}

wxString DiscoveryController::DecodeNetworkText(const char* text)
{
    if (!text)
        return wxString();
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const size_t n = std::char_traits<char>::length(text);
    std::string clean;
    clean.reserve(n);
    for (size_t pos = 0; pos < n;)
    {
        const size_t len = KVNServicesUtil::Utf8SequenceLength(s + pos, n - pos);
        if (len == 0)
        {
            // Skipping just one byte lets decoding pick up again at the next valid sequence. Left
            // in place, an invalid byte would make FromUTF8 return an empty string and lose the
            // whole text.
            clean += "\xEF\xBF\xBD"; // U+FFFD
            ++pos;
        }
        else
        {
            clean.append(text + pos, len);
            pos += len;
        }
    }
    return wxString::FromUTF8(clean.data(), clean.size());
}

#pragma once

// Drives server discovery for the discovery dialogs: starts and stops one
// discoverer by broadcast or over an address range, and hands every server
// found to the owning window's thread, where ServerFoundSignal fires.
// Also the IPv4 text checks the advanced search uses.

#include "kvnservices/uithreadpost.h"
#include "kvnui/discoverydata.h"
#include "kvnui/kvnuiapi.h"

#include <boost/signals2/signal.hpp>

#include <memory>
#include <string>
#include <vector>

#include <wx/string.h>

class TorvoServersDiscoverer;
struct TorvoServerInfo;
class wxEvtHandler;

class KVNUI_API DiscoveryController
{
public:
    // Fires on the owner's (user-interface) thread only.
    boost::signals2::signal<void(const DiscoveryData&)> ServerFoundSignal;

    // owner: the event handler of the window that holds the controller;
    // found servers are queued on it. Nothing starts here.
    explicit DiscoveryController(wxEvtHandler* owner);
    // Drops every record still queued, stops the discoverer and waits for it.
    ~DiscoveryController();
    DiscoveryController(const DiscoveryController&) = delete;
    DiscoveryController& operator=(const DiscoveryController&) = delete;

    // Starts are ignored while running, stops while idle.
    void StartBroadcast();
    void StartRange(const std::string& from, const std::string& to);
    void StopDiscovery();

    bool IsRunning() const { return m_bRunning; }
    const std::string& GetRangeFrom() const { return m_rangeFrom; }
    const std::string& GetRangeTo() const { return m_rangeTo; }

    // Four decimal parts 0..255, one to three digits each, blanks around allowed.
    bool IsValidIPv4(const wxString& text) const;

    // Called by the discoverer on its own thread.
    void OnServerDiscovered(const TorvoServerInfo& info);
    // The relayed half, on the owner's thread.
    void EmitServerFound(const DiscoveryData& data);

    // The four parts read one after another; parts not read stay -1.
    static std::vector<int> SplitIPv4(const wxString& text);
    // Leading digits of up to four dotted parts, each modulo 256; zeros elsewhere.
    static void ParseIPv4Bytes(const wxString& text, unsigned char out[4]);
    static wxString NetworkAddress(const wxString& ip, const wxString& mask);
    static wxString BroadcastAddress(const wxString& ip, const wxString& mask);

    // A discovered text: UTF-8, each invalid byte shown as U+FFFD.
    static wxString DecodeNetworkText(const char* text);

private:
    bool m_bStopping = false;
    bool m_bRunning = false;
    std::string m_rangeFrom;
    std::string m_rangeTo;
    // Found servers reach the owner's thread through this; revoked first
    // when the controller goes, so that no queued record runs after it.
    UiThreadPost m_post;
    // After m_post: the discoverer's thread, which posts, ends before it.
    std::unique_ptr<TorvoServersDiscoverer> m_pDiscoverer;
};

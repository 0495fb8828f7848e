#pragma once

// The server-access wrapper of every connected server, by server name.
// Its lock is held only while the map is read or changed (FindServer's match
// looks at each wrapper under it), never while a wrapper talks to its server
// or is closed: callers may hold the engine's server-list or known-job lock
// when they ask, and nothing waits on them here.
// The scan events of a wrapper's connection go to the registry's sink for as
// long as the registry holds the wrapper.

#include <wx/string.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

class ScanEventSink;
class VelkoraWrapper;
using WrapperPtr = std::shared_ptr<VelkoraWrapper>;

class WrapperRegistry
{
public:
    explicit WrapperRegistry(ScanEventSink* sink = nullptr) : m_sink(sink) {}
    ~WrapperRegistry();
    WrapperRegistry(const WrapperRegistry&) = delete;
    WrapperRegistry& operator=(const WrapperRegistry&) = delete;

    // The server's wrapper, or null.
    WrapperPtr Get(const wxString& server) const;
    // Makes `wrapper` the server's and hands back the one it replaces, so
    // that the caller closes that outside the lock.
    WrapperPtr Put(const wxString& server, WrapperPtr wrapper);
    // Takes the server's wrapper out and hands it back (null when none).
    WrapperPtr Remove(const wxString& server);
    // Takes every wrapper out.
    std::map<wxString, WrapperPtr> TakeAll();
    // The first server whose wrapper matches, or an empty name.
    wxString FindServer(const std::function<bool(const VelkoraWrapper&)>& match) const;

private:
    ScanEventSink* const m_sink;
    mutable std::mutex m_lock;
    std::map<wxString, WrapperPtr> m_wrappers;
};

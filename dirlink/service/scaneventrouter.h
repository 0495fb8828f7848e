#pragma once

// The server-access API calls its scan-event callback with the event alone:
// no context comes back. The router finds the engine an event belongs to by
// the connection it arrived on. An engine's wrapper registry enters each
// connection it holds and takes it out again when the wrapper leaves, so
// several engines in one process each get their own servers' events.

#include <velkora/velkora.h>

// Who receives the scan events of a connection.
class ScanEventSink
{
public:
    virtual void ProcessJobEvent(const VelkoraScanEventEx& event) = 0;

protected:
    ~ScanEventSink() = default;
};

namespace ScanEventRouter
{

// Events of `connection` go to `sink` from now on (a null connection is
// ignored).
void Register(VelkoraConnection connection, ScanEventSink* sink);
// Events of `connection` go nowhere, if they went to `sink`.
void Unregister(VelkoraConnection connection, ScanEventSink* sink);
// Takes out every connection of `sink`. Once it returns no event is being
// handed to the sink, so that the sink may go.
void UnregisterAll(ScanEventSink* sink);

// The callback to subscribe with: an event that is null or of type 10 or
// more is ignored; any other goes to its connection's sink, if any.
VelkoraScanEventCallback Callback();

} // namespace ScanEventRouter

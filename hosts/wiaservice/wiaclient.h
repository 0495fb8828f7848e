#pragma once

// The applications' side of the imaging service: one connection to the
// service's socket, one request answered at a time. A service that goes
// away while a request waits ends the request with an error, never a hang.

#include <json/value.h>

#include <string>

namespace wiatransfer
{
class TransferSink;
}

class WiaClient
{
public:
    WiaClient() = default;
    ~WiaClient();
    WiaClient(const WiaClient&) = delete;
    WiaClient& operator=(const WiaClient&) = delete;

    // socketPath empty: the service's usual socket.
    bool Connect(const std::string& socketPath, std::string& error);
    void Close();
    bool IsConnected() const { return m_fd >= 0; }

    // Sends the request and waits for its answer. A transport failure gives
    // {"ok": false, "error": "..."}; the connection is then closed.
    Json::Value Call(const Json::Value& request);
    Json::Value Call(const std::string& op, Json::Value arguments = Json::Value(Json::objectValue));
    Json::Value Call(const char* op, Json::Value arguments = Json::Value(Json::objectValue))
    {
        return Call(std::string(op), std::move(arguments));
    }

    // An acquisition: the request, then the service's file events served by
    // sink until the final answer (see wiatransferchannel.h).
    Json::Value Acquire(const Json::Value& request, wiatransfer::TransferSink& sink);

private:
    int m_fd = -1;
    std::string m_buffer;
};

// A blocking client of the control channel, for tests and torvoctl.

#pragma once

#include <json/value.h>

#include <string>

namespace torvosim
{

class ControlClient
{
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Connects to 127.0.0.1:port; every later exchange waits at most timeoutMs.
    bool Connect(unsigned short port, std::string& error, int timeoutMs = 10000);
    void Close();
    bool IsConnected() const { return fd_ >= 0; }

    // Sends one command and reads its answer. False on a transport error
    // (error says why); a refused command is an answer with "ok" false.
    bool Call(const Json::Value& request, Json::Value& answer, std::string& error);

private:
    int fd_ = -1;
    std::string pending_; // bytes read past the last answer
};

} // namespace torvosim

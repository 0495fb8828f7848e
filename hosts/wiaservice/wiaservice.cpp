// The imaging service: loads the registered scanner drivers, keeps their
// item trees and properties, and serves applications over a local socket
// in the configuration directory that only its owner can use.
//
//   kvnwiaservice [--socket PATH] [--log PATH] [--ready-file PATH]

#include "hosts/wiaservice/wiadeviceregistry.h"
#include "hosts/wiaservice/wiaprotocol.h"
#include "hosts/wiaservice/wiatransferchannel.h"

#include "platform/wia/wiadevicehost.h"
#include "platform/wia/wiaeventqueue.h"
#include "platform/wia/wiaservicelog.h"

#include <wx/init.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

int g_stopPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &byte, 1);
}

Json::Value Failure(const std::string& error, HRESULT hr = E_FAIL)
{
    Json::Value answer(Json::objectValue);
    answer["ok"] = false;
    answer["error"] = error;
    answer["hr"] = HResultText(hr);
    return answer;
}

Json::Value Result(HRESULT hr)
{
    Json::Value answer(Json::objectValue);
    answer["ok"] = SUCCEEDED(hr);
    answer["hr"] = HResultText(hr);
    if (FAILED(hr))
        answer["error"] = "the driver answered " + HResultText(hr);
    return answer;
}

class Service
{
public:
    explicit Service(std::string socketPath) : m_socketPath(std::move(socketPath)) {}

    bool OpenDevices()
    {
        std::string error;
        const std::vector<WiaDeviceRegistration> devices = wiaregistry::ReadDevices(error);
        if (!error.empty())
            WriteWiaServiceLog(true, "service", error);
        for (const WiaDeviceRegistration& registration : devices)
        {
            auto host = std::make_unique<WiaDeviceHost>();
            std::string reason;
            const HRESULT hr = host->Open(registration, reason);
            if (FAILED(hr))
            {
                WriteWiaServiceLog(true, "service",
                                   "Device " + registration.deviceId + " not opened: " + reason);
                std::fprintf(stderr, "kvnwiaservice: device %s not opened: %s\n",
                             registration.deviceId.c_str(), reason.c_str());
                continue;
            }
            m_devices[registration.deviceId] = std::move(host);
        }
        return true;
    }

    bool Listen(std::string& error)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_socketPath.size() >= sizeof(address.sun_path))
        {
            error = "socket path too long";
            return false;
        }
        std::memcpy(address.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
        // A socket file left by a service that died is taken over; a
        // running service keeps its own.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        {
            ::close(probe);
            error = "another imaging service is running at " + m_socketPath;
            return false;
        }
        ::close(probe);
        ::unlink(m_socketPath.c_str());
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const mode_t old = ::umask(0077);
        const bool bound = ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::umask(old);
        if (!bound || ::chmod(m_socketPath.c_str(), 0600) != 0 || ::listen(m_listen, 16) != 0)
        {
            error = "cannot listen at " + m_socketPath + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    void Run()
    {
        for (;;)
        {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (fds[1].revents)
                break;
            if (fds[0].revents & POLLIN)
            {
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                if (!SamePeer(fd))
                {
                    ::close(fd);
                    continue;
                }
                std::lock_guard<std::mutex> lock(m_sessionsMutex);
                ReapSessions();
                auto session = std::make_unique<Session>();
                session->fd = fd;
                Session* raw = session.get();
                session->thread = std::thread([this, raw] { Serve(*raw); });
                m_sessions.push_back(std::move(session));
            }
        }
        Stop();
    }

private:
    struct Session
    {
        int fd = -1;
        std::thread thread;
        std::set<std::string> devices; // those it connected to as a client
        std::atomic<bool> done{false};
        std::string buffer; // read past the last line (an acquisition reads answers too)
    };

    // Only the service's own user may talk to it.
    static bool SamePeer(int fd)
    {
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
               credentials.uid == ::geteuid();
    }

    void ReapSessions()
    {
        for (auto it = m_sessions.begin(); it != m_sessions.end();)
        {
            if ((*it)->done)
            {
                (*it)->thread.join();
                it = m_sessions.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }

    void Stop()
    {
        ::close(m_listen);
        ::unlink(m_socketPath.c_str());
        {
            std::lock_guard<std::mutex> lock(m_sessionsMutex);
            for (auto& session : m_sessions)
                ::shutdown(session->fd, SHUT_RDWR);
        }
        for (auto& session : m_sessions)
            session->thread.join();
        m_sessions.clear();
        m_devices.clear();
    }

    void Serve(Session& session)
    {
        std::string line;
        while (wiaprotocol::ReadLine(session.fd, session.buffer, line))
        {
            Json::Value request;
            Json::Value answer = wiaprotocol::FromLine(line, request) ? Handle(session, request)
                                                                      : Failure("the request cannot be read");
            FlushWiaServiceLog(); // the request's trace is in the file before its answer
            if (!wiaprotocol::SendLine(session.fd, wiaprotocol::ToLine(answer)))
                break;
        }
        // The client left: it leaves each device it used.
        for (const std::string& id : session.devices)
        {
            if (WiaDeviceHost* host = Device(id))
                host->DisconnectClient();
        }
        FlushWiaServiceLog();
        ::close(session.fd);
        session.done = true;
    }

    WiaDeviceHost* Device(const std::string& id)
    {
        const auto found = m_devices.find(id);
        return found == m_devices.end() ? nullptr : found->second.get();
    }

    // The device of a request, connected for this session on first use.
    WiaDeviceHost* SessionDevice(Session& session, const Json::Value& request, Json::Value& failure)
    {
        const std::string id = request["device"].asString();
        WiaDeviceHost* host = Device(id);
        if (!host)
        {
            failure = Failure("no such device: " + id, E_INVALIDARG);
            return nullptr;
        }
        if (!session.devices.count(id))
        {
            const HRESULT hr = host->ConnectClient();
            if (FAILED(hr))
            {
                failure = Failure("the driver refused the connection (" + HResultText(hr) + ")", hr);
                return nullptr;
            }
            session.devices.insert(id);
        }
        return host;
    }

    Json::Value Handle(Session& session, const Json::Value& request)
    {
        const std::string op = request["op"].asString();
        Json::Value answer(Json::objectValue);
        answer["ok"] = true;
        if (op == "status")
        {
            answer["pid"] = static_cast<int>(::getpid());
            answer["devices"] = static_cast<int>(m_devices.size());
            return answer;
        }
        if (op == "ping")
        {
            const int delay = request["delayMs"].asInt();
            WriteWiaServiceLog(false, "service", "Ping, answering in " + std::to_string(delay) + " ms");
            if (delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            return answer;
        }
        if (op == "devices")
        {
            Json::Value list(Json::arrayValue);
            for (const auto& [id, host] : m_devices)
            {
                Json::Value device(Json::objectValue);
                device["id"] = id;
                device["name"] = host->Registration().friendlyName;
                device["driver"] = host->Registration().driverLibrary;
                device["port"] = host->Registration().portName;
                list.append(device);
            }
            answer["devices"] = list;
            return answer;
        }
        if (op == "events")
        {
            Json::Value list(Json::arrayValue);
            for (const WiaQueuedEvent& event : TakeWiaEvents())
            {
                Json::Value entry(Json::objectValue);
                entry["device"] = event.deviceId;
                entry["event"] =
                    WiaGuidName(event.event).empty() ? GuidToString(event.event) : WiaGuidName(event.event);
                entry["item"] = event.fullItemName;
                list.append(entry);
            }
            answer["events"] = list;
            return answer;
        }
        Json::Value failure;
        WiaDeviceHost* host = SessionDevice(session, request, failure);
        if (!host)
            return failure;
        const std::string item = request["item"].asString();
        if (op == "items")
        {
            std::vector<WiaItemInfo> items;
            host->ListItems(items);
            Json::Value list(Json::arrayValue);
            for (const WiaItemInfo& info : items)
            {
                Json::Value entry(Json::objectValue);
                entry["name"] = info.name;
                entry["fullName"] = info.fullName;
                entry["flags"] = info.flags;
                list.append(entry);
            }
            answer["items"] = list;
            return answer;
        }
        if (op == "read")
        {
            std::vector<PROPID> ids;
            for (const Json::Value& id : request["ids"])
                ids.push_back(id.asUInt());
            std::vector<WiaStoredProperty> properties;
            const HRESULT hr = host->ReadProperties(item, ids, properties);
            if (FAILED(hr))
                return Failure("cannot read the properties of " + item, hr);
            Json::Value list(Json::arrayValue);
            for (const WiaStoredProperty& property : properties)
                list.append(wiaprotocol::PropertyToJson(property));
            answer["properties"] = list;
            return answer;
        }
        if (op == "write")
        {
            const Json::Value& values = request["values"];
            if (!values.isArray() || values.empty())
                return Failure("no values to write", E_INVALIDARG);
            std::vector<PROPSPEC> specs(values.size());
            std::vector<PROPVARIANT> variants(values.size());
            bool readable = true;
            for (Json::ArrayIndex i = 0; i < values.size(); ++i)
            {
                specs[i].ulKind = PRSPEC_PROPID;
                specs[i].propid = values[i]["id"].asUInt();
                readable = wiaprotocol::ValueFromJson(values[i], variants[i]) && readable;
            }
            const HRESULT hr = readable ? host->WriteProperties(item, static_cast<ULONG>(specs.size()),
                                                                specs.data(), variants.data())
                                        : E_INVALIDARG;
            for (PROPVARIANT& variant : variants)
                PropVariantClear(&variant);
            return readable ? Result(hr) : Failure("a value is not of a known type", hr);
        }
        if (op == "command")
        {
            GUID command{};
            const std::string name = request["command"].asString();
            if (!WiaGuidFromName(name, command) && !GuidFromString(name, command))
                return Failure("unknown command: " + name, E_INVALIDARG);
            return Result(host->DeviceCommand(item, command));
        }
        if (op == "capabilities")
        {
            std::vector<WiaCapabilityInfo> capabilities;
            const HRESULT hr = host->GetCapabilities(request["flags"].asInt(), capabilities);
            answer = Result(hr);
            Json::Value list(Json::arrayValue);
            for (const WiaCapabilityInfo& capability : capabilities)
            {
                Json::Value entry(Json::objectValue);
                entry["guid"] = GuidToString(capability.guid);
                entry["id"] = WiaGuidName(capability.guid);
                entry["flags"] = capability.flags;
                entry["name"] = capability.name;
                entry["description"] = capability.description;
                entry["icon"] = capability.icon;
                list.append(entry);
            }
            answer["capabilities"] = list;
            return answer;
        }
        if (op == "formats")
        {
            std::vector<WIA_FORMAT_INFO> formats;
            const HRESULT hr = host->GetFormats(item, formats);
            answer = Result(hr);
            Json::Value list(Json::arrayValue);
            for (const WIA_FORMAT_INFO& format : formats)
            {
                Json::Value entry(Json::objectValue);
                entry["format"] = WiaGuidName(format.guidFormatID);
                entry["tymed"] = format.lTymed;
                list.append(entry);
            }
            answer["formats"] = list;
            return answer;
        }
        if (op == "acquire")
        {
            // In the item's format; the files go to the application over this
            // session's socket, with its answers to each file and message.
            GUID format = WiaImgFmt_TIFF;
            std::vector<WiaStoredProperty> properties;
            if (SUCCEEDED(host->ReadProperties(item, {WIA_IPA_FORMAT}, properties)))
            {
                for (const WiaStoredProperty& property : properties)
                {
                    if (property.Id() == WIA_IPA_FORMAT && property.Value().vt == VT_CLSID &&
                        property.Value().puuid)
                        format = *property.Value().puuid;
                }
            }
            wiatransfer::SocketTransferClient client(session.fd, session.buffer, format);
            LONG deviceError = 0;
            const HRESULT hr = WiaAcquireItem(*host, item, format, client, &deviceError);
            answer = Result(hr);
            answer["files"] = client.Files();
            return answer;
        }
        return Failure("unknown operation: " + op, E_INVALIDARG);
    }

    std::string m_socketPath;
    int m_listen = -1;
    std::map<std::string, std::unique_ptr<WiaDeviceHost>> m_devices;
    std::mutex m_sessionsMutex;
    std::vector<std::unique_ptr<Session>> m_sessions;
};

} // namespace

int main(int argc, char** argv)
{
    wxInitializer wx; // registry files are read through wx
    std::string socketPath;
    std::string logPath;
    std::string readyFile;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc)
            socketPath = argv[++i];
        else if (arg == "--log" && i + 1 < argc)
            logPath = argv[++i];
        else if (arg == "--ready-file" && i + 1 < argc)
            readyFile = argv[++i];
        else
        {
            std::fprintf(stderr, "usage: kvnwiaservice [--socket PATH] [--log PATH] [--ready-file PATH]\n");
            return 2;
        }
    }
    if (socketPath.empty())
        socketPath = wiaprotocol::DefaultSocketPath();
    if (logPath.empty())
    {
        const std::string logs = wiaprotocol::ConfigDirectory() + "Logs/";
        ::mkdir(logs.c_str(), 0700);
        logPath = logs + "wiaservice.log";
    }
    if (!SetWiaServiceLogFile(logPath))
        std::fprintf(stderr, "kvnwiaservice: cannot write the trace to %s\n", logPath.c_str());

    if (::pipe2(g_stopPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action
    {
    };
    action.sa_handler = OnSignal;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);

    Service service(socketPath);
    std::string error;
    if (!service.Listen(error))
    {
        std::fprintf(stderr, "kvnwiaservice: %s\n", error.c_str());
        return 1;
    }
    service.OpenDevices();
    WriteWiaServiceLog(false, "service", "Listening at " + socketPath);
    if (!readyFile.empty())
    {
        if (std::FILE* ready = std::fopen(readyFile.c_str(), "w"))
            std::fclose(ready);
    }
    service.Run();
    WriteWiaServiceLog(false, "service", "Stopped");
    return 0;
}

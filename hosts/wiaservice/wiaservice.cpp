// The imaging service: loads the registered scanner drivers, keeps their
// item trees and properties, and serves applications over a local socket
// in the configuration directory that only its owner can use. It serves a
// bounded number of connections at once, each with a bounded request line,
// and closes connections that stay idle (see kUsage).

#include "platform/stopsignals.h"
#include "hosts/wiaservice/wiadeviceregistry.h"
#include "hosts/wiaservice/wiaprotocol.h"
#include "kvnservices/toolkitasserts.h"
#include "hosts/wiaservice/wiatransferchannel.h"

#include "platform/ownfolder.h"
#include "platform/processlist.h"
#include "platform/wia/wiadevicehost.h"
#include "platform/wia/wiaeventqueue.h"
#include "platform/wia/wiaservicelog.h"

#include <wx/init.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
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
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

// Goes to stdout for --help with exit 0, and to stderr after an error line with exit 2. The
// defaults and ranges in this text are written out by hand: they must change together with Limits
// and with the NumberArgument calls in main.
const char* const kUsage = "usage: kvnwiaservice [--socket PATH] [--log PATH] [--ready-file PATH]\n"
                           "                     [--max-connections N] [--idle-timeout SECONDS]\n"
                           "\n"
                           "Runs the imaging service: loads the scanner drivers registered in the machine\n"
                           "registry and serves imaging applications over a local socket until SIGHUP,\n"
                           "SIGINT or SIGTERM, which remove the socket and end it (exit 0).\n"
                           "\n"
                           "  --socket PATH            the socket to listen at (default: wiaservice.sock\n"
                           "                           in the configuration directory)\n"
                           "  --log PATH               the service trace (default: Logs/wiaservice.log in\n"
                           "                           the configuration directory)\n"
                           "  --ready-file PATH        a file created once the service listens\n"
                           "  --max-connections N      connections served at once, 1 to 1024 (default 32);\n"
                           "                           one more is answered with an error and closed\n"
                           "  --idle-timeout SECONDS   a connection that sends no whole request for this\n"
                           "                           long is closed, 1 to 86400 (default 3600)\n"
                           "  -h, --help               this text\n"
                           "\n"
                           "Exit status: 0 when stopped, 1 when it cannot start, 2 for a bad command line.\n";

// The values that hold when the command line gives none. main overwrites them only through
// NumberArgument, so the service sees at least 1 connection and at least 1 second.
struct Limits
{
    int maxConnections = 32;
    int idleTimeoutSeconds = 3600;
};

// Builds an answer whose "ok" is false whatever hr says, so callers must pass a failure code or
// the two members would contradict each other. The acquire operation picks E_ABORT for that
// reason.
Json::Value Failure(const std::string& error, HRESULT hr = E_FAIL)
{
    Json::Value answer(Json::objectValue);
    answer["ok"] = false;
    answer["error"] = error;
    answer["hr"] = HResultText(hr);
    return answer;
}

// Turns a driver's HRESULT into an answer. Success codes other than S_OK also count: S_FALSE gives
// "ok" true, and its text in "hr" still lets the client tell it apart. Only a failure gets an
// "error" member.
Json::Value Result(HRESULT hr)
{
    Json::Value answer(Json::objectValue);
    answer["ok"] = SUCCEEDED(hr);
    answer["hr"] = HResultText(hr);
    if (FAILED(hr))
        answer["error"] = "the driver answered " + HResultText(hr);
    return answer;
}

// For requests turned down because of their own form, before a driver is asked.
Json::Value Invalid(const std::string& error)
{
    return Failure("the request is not valid: " + error, E_INVALIDARG);
}

// A request's members, checked against the protocol's types and ranges
// before anything is done.
struct Request
{
    std::string op;
    std::string device;
    std::string item;
    std::string command;
    std::int64_t delayMs = 0;
    std::int64_t flags = 0;
    bool allIds = true;
    std::vector<PROPID> ids;
    // Not owned: it refers to the parsed message, which Serve keeps alive until Handle has
    // returned. Null means the request brought no values, so it is tested before use.
    const Json::Value* values = nullptr;
};

// Fills request from message and returns false with a text for the client at the first member that
// does not fit. The request may then be half filled and must not be used. Handle relies on the
// ranges checked here and converts the numbers later without checking again.
bool ParseRequest(const Json::Value& message, Request& request, std::string& error)
{
    wiaprotocol::Members members(message);
    const Json::Value* ids = nullptr;
    // The chain stops at the first member that fails, so members.Error() speaks of that one.
    if (!members.Text("op", request.op) || !members.Text("device", request.device) ||
        !members.Text("item", request.item) || !members.Text("command", request.command) ||
        !members.Integer("delayMs", 0, wiaprotocol::kMaxDelayMs, request.delayMs) ||
        !members.Integer("flags", 0, INT32_MAX, request.flags) || !members.Array("ids", ids) ||
        !members.Array("values", request.values))
    {
        error = members.Error();
        return false;
    }
    if (ids)
    {
        request.allIds = false;
        for (const Json::Value& id : *ids)
        {
            std::int64_t number = 0;
            // The upper bound is the largest 32-bit number, so the cast to PROPID below loses
            // nothing: 4294967295 passes, 4294967296 is refused.
            if (!wiaprotocol::IntegerIn(id, 0, UINT32_MAX, number))
            {
                error = "\"ids\" must list property ids (whole numbers from 0 to 4294967295)";
                return false;
            }
            request.ids.push_back(static_cast<PROPID>(number));
        }
    }
    if (request.values)
    {
        for (const Json::Value& value : *request.values)
        {
            std::int64_t number = 0;
            // isObject() must come first, because looking up a member by name in a JSON value that
            // is a number or a text is an error in JsonCpp. The value itself is not looked at
            // here; the write operation converts it with ValueFromJson.
            if (!value.isObject() || !wiaprotocol::IntegerIn(value["id"], 0, UINT32_MAX, number) ||
                !value["type"].isString())
            {
                error = "\"values\" must list objects with \"id\" (a whole number from 0 to 4294967295), "
                        "\"type\" (a text) and \"value\"";
                return false;
            }
        }
    }
    return true;
}

// Owns the listening socket, the opened drivers and one thread for each connection. The order of
// calls is TakeLock, Listen, OpenDevices, Run. Run accepts on the calling thread and hands each
// connection to Serve on a thread of its own; Serve passes each request to Handle, which reaches a
// driver through SessionDevice. Run ends by calling Stop, which waits for the session threads
// before it lets go of the devices they use.
class Service
{
public:
    Service(std::string socketPath, const Limits& limits)
        : m_socketPath(std::move(socketPath)), m_limits(limits)
    {
    }

    // Opens each registered device and keeps those that open. One that fails is logged, told on
    // stderr and left out, so that a single bad driver does not keep the others from being served.
    // An error from reading the registry is reported too, and the devices that were read are still
    // tried.
    bool OpenDevices()
    {
        std::string error;
        const std::vector<WiaDeviceRegistration> devices = wiaregistry::ReadDevices(error);
        if (!error.empty())
        {
            WriteWiaServiceLog(true, "service", error);
            std::fprintf(stderr, "kvnwiaservice: %s\n", error.c_str());
        }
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
            // Stored only after Open succeeded, so a host found in the map is an opened one. If an
            // id is registered twice, the later host replaces the earlier.
            m_devices[registration.deviceId] = std::move(host);
        }
        return true;
    }

    // Makes the socket file and starts to listen. The caller must hold the lock from TakeLock,
    // because this removes whatever socket file is at the path.
    bool Listen(std::string& error)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path must also hold the ending null byte. On Linux it has 108 bytes, so a path of
        // 107 bytes fits and one of 108 is refused.
        if (m_socketPath.size() >= sizeof(address.sun_path))
        {
            error = "socket path too long (at most " + std::to_string(sizeof(address.sun_path) - 1) +
                    " bytes): " + m_socketPath;
            return false;
        }
        std::memcpy(address.sun_path, m_socketPath.c_str(), m_socketPath.size() + 1);
        // A socket file left by a service that died is taken over; a
        // running service keeps its own.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A connection that succeeds proves that somebody listens there. A file left behind
        // refuses it, and is then removed, since bind fails on a path that exists.
        if (::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
        {
            ::close(probe);
            error = "another imaging service is running at " + m_socketPath;
            return false;
        }
        ::close(probe);
        ::unlink(m_socketPath.c_str());
        m_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // With this mask the socket file is made without any rights for group and others, so there
        // is no moment between bind and chmod when they could connect. The mask belongs to the
        // whole process; it is put back at once, and no session thread runs yet.
        const mode_t old = ::umask(0077);
        const bool bound = ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::umask(old);
        // The steps run in order and stop at the first failure, so errno belongs to the step that
        // failed. The umask call in between cannot fail and leaves the errno of bind alone.
        if (!bound || ::chmod(m_socketPath.c_str(), 0600) != 0 || ::listen(m_listen, 16) != 0)
        {
            error = "cannot listen at " + m_socketPath + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // One service per socket: the lock beside it is taken before the socket
    // is made, so that of two services started at once only one listens.
    bool TakeLock(std::string& error)
    {
        // For a socket at /run/x.sock the lock is /run/x.sock.lock. It is a file of its own
        // because the socket file is removed and made again at each start.
        const std::string lockPath = m_socketPath + ".lock";
        if (m_running.Acquire(wxString::FromUTF8(lockPath)))
            return true;
        // Asked only after Acquire failed, to tell a lock held by another service from a lock file
        // that cannot be used at all.
        if (kvnplatform::RunLock::IsTaken(wxString::FromUTF8(lockPath)))
            error = "another imaging service is running at " + m_socketPath;
        else
            error = "cannot take the lock " + lockPath + " (a link, a folder, or a folder that is not there)";
        return false;
    }

    // The accept loop. It ends when the stop signal's descriptor wakes it or when poll fails for
    // good, and both ways lead through Stop.
    void Run()
    {
        for (;;)
        {
            pollfd fds[2] = {{m_listen, POLLIN, 0}, {stopsignals::WakeFd(), POLLIN, 0}};
            // Waits without a time limit. Sessions that ended meanwhile therefore stay in the list
            // until the next connection or the stop.
            if (::poll(fds, 2, -1) < 0)
            {
                // A signal can interrupt poll. The loop just waits again, and a stop request then
                // shows on the wake descriptor.
                if (errno == EINTR)
                    continue;
                break;
            }
            // Looked at before the listening socket, so a stop is not put off by clients that keep
            // connecting.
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
                bool full = false;
                {
                    std::lock_guard<std::mutex> lock(m_sessionsMutex);
                    // Ended sessions go first, so that they do not count against the limit. With a
                    // limit of 32 and 32 sessions in the list, 5 of them done, 27 remain and the
                    // new connection is served.
                    ReapSessions();
                    full = m_sessions.size() >= static_cast<std::size_t>(m_limits.maxConnections);
                    if (!full)
                    {
                        auto session = std::make_unique<Session>();
                        session->fd = fd;
                        // The session lives on the heap, so this pointer stays good when the
                        // vector grows and moves its unique_ptrs. The descriptor is set before the
                        // thread starts, because Serve reads it at once.
                        Session* raw = session.get();
                        session->thread = std::thread([this, raw] { Serve(*raw); });
                        m_sessions.push_back(std::move(session));
                    }
                }
                if (full)
                    Refuse(fd); // told without the lock held
            }
        }
        Stop();
    }

private:
    // One connection. Run creates it, and then it belongs to its Serve thread until done turns
    // true; after that ReapSessions or Stop joins the thread and destroys it.
    struct Session
    {
        // Serve closes it at its end.
        int fd = -1;
        std::thread thread;
        std::set<std::string> devices; // those it connected to as a client
        // Written by the session's thread and read by the accepting thread with no lock common to
        // both, hence atomic.
        std::atomic<bool> done{false};
        std::string buffer; // read past the last line (an acquisition reads answers too)
    };

    // Only the service's own user may talk to it.
    static bool SamePeer(int fd)
    {
        // The kernel supplies these credentials, so the client cannot choose them. This is
        // stricter than the 0600 mode of the socket file: root gets past the mode, but is turned
        // away here unless the service itself runs as root.
        ucred credentials{};
        socklen_t size = sizeof(credentials);
        return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
               credentials.uid == ::geteuid();
    }

    // One connection over the limit: told why, then closed. The answer
    // fits the new socket's empty buffer, so the send never waits.
    void Refuse(int fd)
    {
        const std::string why = "the imaging service serves " + std::to_string(m_limits.maxConnections) +
                                " connections already; try again later";
        WriteWiaServiceLog(true, "service", "A connection was refused: " + why);
        const std::string line = wiaprotocol::ToLine(Failure(why, WIA_ERROR_BUSY)) + "\n";
        // This runs on the accepting thread, so it must not wait for a client. MSG_NOSIGNAL keeps
        // a client that has already gone from raising SIGPIPE. The result does not matter, as the
        // connection is closed either way.
        [[maybe_unused]] const ssize_t sent =
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
    }

    // The caller holds m_sessionsMutex. Only sessions marked done are joined, and setting that
    // mark is the last thing Serve does, so the join hardly waits. erase returns the next element,
    // which is why the iterator moves on only in the other branch.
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

    // The order matters: first no new client can arrive, then waiting pings and blocked reads are
    // woken, then the threads are joined. Joining before waking them could take as long as the
    // idle time-out.
    void Stop()
    {
        ::close(m_listen);
        ::unlink(m_socketPath.c_str());
        {
            // The flag changes under the mutex of the condition variable. Otherwise a ping could
            // test it, miss the notification and then sleep for its full delay.
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_stopping = true;
        }
        m_stopped.notify_all(); // a ping's wait ends
        {
            std::lock_guard<std::mutex> lock(m_sessionsMutex);
            for (auto& session : m_sessions)
                ::shutdown(session->fd, SHUT_RDWR);
        }
        for (auto& session : m_sessions)
            session->thread.join();
        m_sessions.clear();
        // Only after the joins: on its way out Serve still calls DisconnectClient on the hosts in
        // this map.
        m_devices.clear();
    }

    // The body of a session's thread. It reads one request line at a time, has Handle answer it
    // and sends the answer, until the client leaves, a limit is passed, an answer cannot be sent
    // or Handle clears keep. Each way out of the loop goes through the same clean-up below it.
    void Serve(Session& session)
    {
        // An answer the client does not take within the time-out ends the
        // connection instead of holding this thread.
        const timeval sendTimeout{wiatransfer::kAnswerTimeoutMs / 1000,
                                  (wiatransfer::kAnswerTimeoutMs % 1000) * 1000};
        ::setsockopt(session.fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        std::string line;
        for (;;)
        {
            // Bytes that arrive after the line's end stay in session.buffer for the next round.
            // The time-out is in milliseconds: the default of 3600 s becomes 3600000, and the
            // largest allowed, 86400 s, becomes 86400000, which still fits an int.
            const wiaprotocol::LineResult read =
                wiaprotocol::ReadLineWithin(session.fd, session.buffer, line, wiaprotocol::kMaxRequestLine,
                                            m_limits.idleTimeoutSeconds * 1000);
            if (read == wiaprotocol::LineResult::TimedOut)
            {
                WriteWiaServiceLog(false, "service",
                                   "A connection sent no request for " +
                                       std::to_string(m_limits.idleTimeoutSeconds) + " s and was closed");
                break;
            }
            if (read == wiaprotocol::LineResult::TooLong)
            {
                // What follows cannot be told apart from the rest of it.
                const std::string why =
                    "the request is longer than " + std::to_string(wiaprotocol::kMaxRequestLine) + " bytes";
                WriteWiaServiceLog(true, "service", "A connection was closed: " + why);
                wiaprotocol::SendLine(session.fd, wiaprotocol::ToLine(Failure(why, E_INVALIDARG)));
                break;
            }
            // Covers the results not named above; there is no whole line to answer, so the
            // connection ends without a reply.
            if (read != wiaprotocol::LineResult::Line)
                break;
            Json::Value request;
            // Stays true for a line that is not valid JSON: the line's end was found, so the next
            // request can still be read.
            bool keep = true;
            Json::Value answer;
            if (!wiaprotocol::FromLine(line, request))
            {
                answer =
                    Failure("the request cannot be read: it must be one JSON object on one line, nested at "
                            "most " +
                                std::to_string(wiaprotocol::kMaxNesting) + " deep",
                            E_INVALIDARG);
            }
            else
            {
                // An exception that left this function would leave its thread, and that ends the
                // whole process with all other sessions. Here it costs the client one failed
                // request.
                try
                {
                    answer = Handle(session, request, keep);
                }
                catch (const std::exception& e)
                {
                    // Every member is checked before use; this is the last guard.
                    WriteWiaServiceLog(true, "service", std::string("A request failed: ") + e.what());
                    answer = Failure("the request cannot be carried out", E_UNEXPECTED);
                }
            }
            FlushWiaServiceLog(); // the request's trace is in the file before its answer
            // The answer goes out before keep is looked at, so a client whose connection is about
            // to be closed is still sent the reason.
            if (!wiaprotocol::SendLine(session.fd, wiaprotocol::ToLine(answer)) || !keep)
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
        // Must stay the last statement. Once it is true, the accepting thread may join this thread
        // and destroy the session, so nothing may touch session after it.
        session.done = true;
    }

    // Returns null for an id that is not registered or whose driver did not open. find does not
    // add an entry, as operator[] would, so sessions can look up devices at the same time without
    // a lock.
    WiaDeviceHost* Device(const std::string& id)
    {
        const auto found = m_devices.find(id);
        return found == m_devices.end() ? nullptr : found->second.get();
    }

    // The device of a request, connected for this session on first use.
    WiaDeviceHost* SessionDevice(Session& session, const std::string& id, Json::Value& failure)
    {
        // Returns null with failure filled in when there is no such device or its driver refuses;
        // on success failure is left alone.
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
            // Noted only after the driver accepted. A refused connection is thus tried again at
            // the next request and is not disconnected when the session ends.
            session.devices.insert(id);
        }
        return host;
    }

    // keep turns false when the connection cannot be used any more.
    Json::Value Handle(Session& session, const Json::Value& message, bool& keep)
    {
        // Handle works from cheap to costly: the request's form, then the operations that need no
        // device, then the checks on the device operations, and only then the driver. A request
        // that is wrong in itself does not connect the session to a device.
        Request request;
        std::string error;
        if (!ParseRequest(message, request, error))
            return Invalid(error);
        const std::string& op = request.op;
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
            const std::int64_t delay = request.delayMs;
            WriteWiaServiceLog(false, "service", "Ping, answering in " + std::to_string(delay) + " ms");
            if (delay > 0)
            {
                // Waits on the condition variable rather than sleeping, so that Stop can end the
                // delay early. The predicate also covers wake-ups without cause and a stop that
                // came before the wait began.
                std::unique_lock<std::mutex> lock(m_stopMutex);
                m_stopped.wait_for(lock, std::chrono::milliseconds(delay), [&] { return m_stopping; });
            }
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
            // Nothing here filters by device: the answer can hold events of devices this session
            // has not connected to.
            for (const WiaQueuedEvent& event : TakeWiaEvents())
            {
                Json::Value entry(Json::objectValue);
                entry["device"] = event.deviceId;
                // Falls back to the GUID's text form when it has no known name, so the client can
                // identify each event.
                entry["event"] =
                    WiaGuidName(event.event).empty() ? GuidToString(event.event) : WiaGuidName(event.event);
                entry["item"] = event.fullItemName;
                list.append(entry);
            }
            answer["events"] = list;
            return answer;
        }
        // Each name here needs its branch further down. A new device operation has to be added in
        // both places.
        static const char* const kDeviceOperations[] = {"items",        "read",    "write",  "command",
                                                        "capabilities", "formats", "acquire"};
        if (std::find_if(std::begin(kDeviceOperations), std::end(kDeviceOperations),
                         [&](const char* known) { return op == known; }) == std::end(kDeviceOperations))
            return Failure("unknown operation: " + op, E_INVALIDARG);
        // Besides answering early, this makes it sure that request.values is not null where the
        // write branch dereferences it.
        if ((op == "write" && (!request.values || request.values->empty())))
            return Failure("no values to write", E_INVALIDARG);
        if (op == "command" && request.command.empty())
            return Invalid("\"command\" must name a command");
        Json::Value failure;
        WiaDeviceHost* host = SessionDevice(session, request.device, failure);
        if (!host)
            return failure;
        const std::string& item = request.item;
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
            std::vector<WiaStoredProperty> properties;
            const HRESULT hr = host->ReadProperties(item, request.ids, properties);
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
            const Json::Value& values = *request.values;
            // Sized once and value-initialized, so each PROPVARIANT starts zeroed, which is
            // VT_EMPTY. Clearing one that was not filled is then harmless.
            std::vector<PROPSPEC> specs(values.size());
            std::vector<PROPVARIANT> variants(values.size());
            bool readable = true;
            for (Json::ArrayIndex i = 0; i < values.size(); ++i)
            {
                specs[i].ulKind = PRSPEC_PROPID;
                // asUInt throws for a number out of range; ParseRequest has already checked each
                // id.
                specs[i].propid = values[i]["id"].asUInt();
                // The conversion stands left of && so that it runs for each value even after one
                // has failed.
                readable = wiaprotocol::ValueFromJson(values[i], variants[i]) && readable;
            }
            // One unreadable value keeps the whole request from the driver, so the readable ones
            // are not written alone.
            const HRESULT hr = readable ? host->WriteProperties(item, static_cast<ULONG>(specs.size()),
                                                                specs.data(), variants.data())
                                        : E_INVALIDARG;
            // Runs whether or not the write took place, because values converted before a bad one
            // may hold memory.
            for (PROPVARIANT& variant : variants)
                PropVariantClear(&variant);
            return readable ? Result(hr) : Failure("a value is not of a known type", hr);
        }
        if (op == "command")
        {
            GUID command{};
            const std::string& name = request.command;
            // A known name is tried first, then the text form of a GUID, so commands without a
            // known name can be sent too.
            if (!WiaGuidFromName(name, command) && !GuidFromString(name, command))
                return Failure("unknown command: " + name, E_INVALIDARG);
            // Checked here so that a wrong item name gets its own message instead of whatever the
            // driver would answer.
            if (!host->HasItem(item))
                return Failure("no such item: " + item, E_INVALIDARG);
            return Result(host->DeviceCommand(item, command));
        }
        if (op == "capabilities")
        {
            std::vector<WiaCapabilityInfo> capabilities;
            // The cast loses nothing, as ParseRequest admits flags only from 0 to INT32_MAX.
            const HRESULT hr = host->GetCapabilities(static_cast<LONG>(request.flags), capabilities);
            // Replaces the prepared answer. The list is added below even after a failure, so
            // "capabilities" is there in either case.
            answer = Result(hr);
            Json::Value list(Json::arrayValue);
            for (const WiaCapabilityInfo& capability : capabilities)
            {
                Json::Value entry(Json::objectValue);
                entry["guid"] = GuidToString(capability.guid);
                // Can be empty when the GUID has no known name; "guid" above still identifies the
                // capability.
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
            // TIFF, set above, stays the format when the read fails or the item has no usable
            // format property.
            if (SUCCEEDED(host->ReadProperties(item, {WIA_IPA_FORMAT}, properties)))
            {
                for (const WiaStoredProperty& property : properties)
                {
                    // The type is tested before the pointer, because puuid shares its memory with
                    // the other kinds of value and means something only for VT_CLSID.
                    if (property.Id() == WIA_IPA_FORMAT && property.Value().vt == VT_CLSID &&
                        property.Value().puuid)
                        format = *property.Value().puuid;
                }
            }
            HRESULT hr = S_OK;
            int files = 0;
            std::string error;
            {
                // The client gets the session's buffer because its replies during the transfer
                // come over the same socket. Bytes already read past the last request line would
                // otherwise be lost to it, and bytes it reads too far would be lost to Serve.
                wiatransfer::SocketTransferClient client(session.fd, session.buffer, format);
                LONG deviceError = 0;
                hr = WiaAcquireItem(*host, item, format, client, &deviceError);
                // These are copied out here because client ends with this block.
                files = client.Files();
                error = client.Error();
                keep = client.Connected();
            }
            // An error of the transfer goes before the driver's result. If the driver reports
            // success although the transfer failed, E_ABORT stands in, so that "hr" agrees with
            // "ok".
            if (!error.empty())
            {
                WriteWiaServiceLog(true, "service", "Acquisition from " + item + ": " + error);
                answer = Failure(error, FAILED(hr) ? hr : E_ABORT);
            }
            else
            {
                answer = Result(hr);
            }
            // Added after a failure as well, so the client learns how many files were counted
            // before it.
            answer["files"] = files;
            return answer;
        }
        // Reached only if a name in kDeviceOperations has no branch above.
        return Failure("unknown operation: " + op, E_INVALIDARG);
    }

    std::string m_socketPath;
    Limits m_limits;
    int m_listen = -1;
    // Nothing in the class lets go of it, so the lock outlasts Stop, which removes the socket
    // file.
    kvnplatform::RunLock m_running;
    // Filled before Run starts the first session and cleared after the last one is joined. In
    // between it only gets read, which is why sessions use it without a lock.
    std::map<std::string, std::unique_ptr<WiaDeviceHost>> m_devices;
    std::mutex m_sessionsMutex;
    std::mutex m_stopMutex;
    std::condition_variable m_stopped;
    // Guarded by m_stopMutex. It is set once and not cleared, so a Service cannot be run again
    // after it stopped.
    bool m_stopping = false;
    std::vector<std::unique_ptr<Session>> m_sessions;
};

} // namespace

namespace
{

// A whole number from min to max, as the whole argument.
bool NumberArgument(const char* text, int min, int max, int& value)
{
    char* end = nullptr;
    // strtol reports a number too large for long only through errno and leaves it alone on
    // success, so an old value has to be cleared first.
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    // Refuses a text without digits, anything after the number as in "12x", an overflow and a
    // number outside the range. value is written only on success, so a default survives a bad
    // argument.
    if (end == text || *end != '\0' || errno != 0 || number < min || number > max)
        return false;
    value = static_cast<int>(number);
    return true;
}

// Why |folder| is not there: the nearest folder above it that is there, and
// why nothing could be made in it; empty when nothing stands in the way.
std::string MissingFolderReason(const std::string& folder)
{
    std::string above = folder;
    struct stat info
    {
    };
    // Climbs one folder per round, beginning with the parent of folder. For "/a/b/c/" where only
    // /a exists, the slash at the end is dropped, /a/b is tried and not found, then /a is found
    // and ends the loop. "/" and "." end it in any case.
    for (;;)
    {
        // Without this, "/a/b/" would give "/a/b", the same folder again, instead of its parent. A
        // lone "/" is kept.
        while (above.size() > 1 && above.back() == '/')
            above.pop_back();
        const std::size_t slash = above.rfind('/');
        above = slash == std::string::npos ? "." : slash == 0 ? "/" : above.substr(0, slash);
        if (::stat(above.c_str(), &info) == 0 || above == "/" || above == ".")
            break;
    }
    if (!S_ISDIR(info.st_mode))
        return above + " is not a folder";
    // Making an entry in a folder needs both the right to write and the right to enter it.
    // AT_EACCESS asks for the effective user, the one that would really make it; plain access()
    // asks for the real one.
    if (::faccessat(AT_FDCWD, above.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return above + ": " + std::strerror(errno);
    return std::string();
}

// Empty when the folder of |path| is there; else what is wrong, saying
// whether the service was to make it.
std::string SocketFolderProblem(const std::string& path, bool made)
{
    // "x.sock" gives ".", "/x.sock" gives "/" and "/run/x.sock" gives "/run".
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat info;
    // stat follows links, so a link to a folder is accepted here.
    if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return std::string();
    std::string reason = MissingFolderReason(folder);
    if (!reason.empty())
        reason = ": " + reason;
    return made ? "cannot make the folder " + folder + " for the socket" + reason
                : "the folder " + folder + " of the socket " + path + " is not there" + reason;
}

// Returns the exit status, so that main can report and leave in one statement.
int BadCommandLine(const std::string& what)
{
    std::fprintf(stderr, "kvnwiaservice: %s\n%s", what.c_str(), kUsage);
    return 2;
}

} // namespace

// Checks the command line first, then the folders, then takes the lock and listens, and only then
// loads drivers. Up to the lock, a failure ends the start before any socket file has been touched.
int main(int argc, char** argv)
{
    std::string socketPath;
    std::string logPath;
    std::string readyFile;
    Limits limits;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        const bool takesValue = arg == "--socket" || arg == "--log" || arg == "--ready-file" ||
                                arg == "--max-connections" || arg == "--idle-timeout";
        if (!takesValue)
            return BadCommandLine("unknown argument " + arg);
        // An empty value counts as a missing one. The code below depends on it: an empty
        // socketPath or logPath there means that the option was not given.
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
            return BadCommandLine(arg + " needs a value");
        const char* value = argv[++i];
        // The last two branches act only on a bad number. For a valid --max-connections,
        // NumberArgument has stored the value, the condition is false, and the next one fails on
        // the name. An option given twice keeps its last value.
        if (arg == "--socket")
            socketPath = value;
        else if (arg == "--log")
            logPath = value;
        else if (arg == "--ready-file")
            readyFile = value;
        else if (arg == "--max-connections" && !NumberArgument(value, 1, 1024, limits.maxConnections))
            return BadCommandLine("--max-connections must be a whole number from 1 to 1024, not " +
                                  std::string(value));
        else if (arg == "--idle-timeout" && !NumberArgument(value, 1, 86400, limits.idleTimeoutSeconds))
            return BadCommandLine("--idle-timeout must be a whole number of seconds from 1 to 86400, not " +
                                  std::string(value));
    }
    KVNLogger::LogToolkitAsserts();
    // A stop signal ignored at the start stays ignored.
    if (!stopsignals::Install())
        return 1;

    // Declared before service, so it is destroyed after it and wx is still there while the
    // service's members go.
    wxInitializer wx; // registry files are read through wx
    const bool defaultSocket = socketPath.empty();
    if (defaultSocket)
        socketPath = wiaprotocol::DefaultSocketPath();
    std::string error = SocketFolderProblem(socketPath, defaultSocket);
    if (!error.empty())
    {
        std::fprintf(stderr, "kvnwiaservice: %s\n", error.c_str());
        return 1;
    }
    // Skipped only when both --socket and --log are given, since then neither the socket nor the
    // trace takes its default place.
    if (defaultSocket || logPath.empty())
    {
        // Its socket, the socket's lock and its trace go to the
        // configuration directory: where another user decides that folder
        // (a folder of theirs, or a link of theirs on the way), the service
        // would make, replace and append to files as that user directs.
        std::string notItsOwn;
        if (!kvnplatform::IsPathOfItsOwn(wiaprotocol::ConfigDirectory(), &notItsOwn))
        {
            std::fprintf(stderr, "kvnwiaservice: %s; the service does not run there\n", notItsOwn.c_str());
            return 1;
        }
    }
    if (logPath.empty())
    {
        // The result of mkdir is not needed: a folder that exists already is the usual case, and
        // any other failure shows when the log file is set below.
        const std::string logs = wiaprotocol::ConfigDirectory() + "Logs/";
        ::mkdir(logs.c_str(), 0700);
        logPath = logs + "wiaservice.log";
    }
    // Not fatal: the service runs on without its trace.
    if (!SetWiaServiceLogFile(logPath))
        std::fprintf(stderr, "kvnwiaservice: cannot write the trace to %s (only a regular file is written)\n",
                     logPath.c_str());

    Service service(socketPath, limits);
    // Listen must not run when TakeLock failed, and || sees to that; it would remove the socket
    // file on the strength of a lock it does not hold.
    if (!service.TakeLock(error) || !service.Listen(error))
    {
        std::fprintf(stderr, "kvnwiaservice: %s\n", error.c_str());
        return 1;
    }
    // The socket listens already, so clients that connect while drivers load wait in its queue.
    // None is served before Run, when the device map is complete.
    service.OpenDevices();
    WriteWiaServiceLog(false, "service", "Listening at " + socketPath);
    if (!readyFile.empty())
    {
        // Made, never emptied, and not through a link: its being there is all
        // it says.
        const int ready =
            ::open(readyFile.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        // A ready file that cannot be made is passed over, and the service still runs. It comes
        // after OpenDevices, so whoever waits for it finds the devices loaded.
        if (ready >= 0)
            ::close(ready);
    }
    // Returns only after Stop has joined the sessions and released the devices.
    service.Run();
    WriteWiaServiceLog(false, "service", "Stopped");
    return 0;
}

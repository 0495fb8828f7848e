#include "torvosim/control.h"

#include "torvosim/scenario.h"
#include "torvosim/simlog.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <json/reader.h>
#include <json/writer.h>

#include <set>

namespace torvosim {

namespace {

Json::Value Fail(const std::string& message)
{
    Json::Value answer(Json::objectValue);
    answer["ok"] = false;
    answer["error"] = message;
    return answer;
}

Json::Value Ok()
{
    Json::Value answer(Json::objectValue);
    answer["ok"] = true;
    return answer;
}

// The server a request names by index or address ("server"), 0 by default.
bool ServerOf(World& world, const Json::Value& request, std::size_t& server, std::string& error)
{
    if (!request.isMember("server"))
    {
        server = 0;
        return true;
    }
    const Json::Value& v = request["server"];
    if (v.isString())
    {
        auto found = world.FindServer(v.asString());
        if (!found)
        {
            error = "no server at " + v.asString();
            return false;
        }
        server = *found;
        return true;
    }
    if (v.isIntegral() && v.asInt64() >= 0 && static_cast<std::uint64_t>(v.asInt64()) < world.ServerCount())
    {
        server = static_cast<std::size_t>(v.asInt64());
        return true;
    }
    error = "\"server\" must be a server index or address";
    return false;
}

bool IntField(const Json::Value& request, const char* key, long long min, long long max, long long& out,
              std::string& error, bool required = false)
{
    if (!request.isMember(key))
    {
        if (required)
            error = std::string("\"") + key + "\" is missing";
        return !required;
    }
    const Json::Value& v = request[key];
    if (!v.isIntegral() || (v.isUInt64() && !v.isInt64()) || v.asInt64() < min || v.asInt64() > max)
    {
        error = std::string("\"") + key + "\" must be an integer from " + std::to_string(min) + " to " +
                std::to_string(max);
        return false;
    }
    out = v.asInt64();
    return true;
}

bool StringField(const Json::Value& request, const char* key, std::string& out, std::string& error)
{
    if (!request.isMember(key))
        return true;
    if (!request[key].isString())
    {
        error = std::string("\"") + key + "\" must be a string";
        return false;
    }
    out = request[key].asString();
    return true;
}

bool BoolField(const Json::Value& request, const char* key, bool& out, std::string& error)
{
    if (!request.isMember(key))
        return true;
    if (!request[key].isBool())
    {
        error = std::string("\"") + key + "\" must be true or false";
        return false;
    }
    out = request[key].asBool();
    return true;
}

const char* FaultKindName(Fault::Kind kind)
{
    switch (kind)
    {
    case Fault::Kind::Refuse: return "refuse";
    case Fault::Kind::Delay: return "delay";
    case Fault::Kind::FailRead: return "failRead";
    case Fault::Kind::ZeroLength: return "zeroLength";
    case Fault::Kind::Silent: return "silent";
    }
    return "?";
}

bool ParseFault(const Json::Value& r, Fault& fault, std::string& error)
{
    std::string kind;
    if (!StringField(r, "kind", kind, error))
        return false;
    static const std::map<std::string, Fault::Kind> kinds{{"refuse", Fault::Kind::Refuse},
        {"delay", Fault::Kind::Delay}, {"failRead", Fault::Kind::FailRead},
        {"zeroLength", Fault::Kind::ZeroLength}, {"silent", Fault::Kind::Silent}};
    auto it = kinds.find(kind);
    if (it == kinds.end())
    {
        error = "\"kind\" must be refuse, delay, failRead, zeroLength or silent";
        return false;
    }
    fault.kind = it->second;
    long long server = -1, codeValue = code::Refused, delay = 0, offset = 0;
    if (!StringField(r, "call", fault.call, error) || fault.call.empty() ||
        !IntField(r, "serverIndex", -1, 1000, server, error) ||
        !IntField(r, "code", INT32_MIN, INT32_MAX, codeValue, error) ||
        !IntField(r, "delayMs", 0, 600000, delay, error) ||
        !IntField(r, "offset", 0, INT64_MAX, offset, error) || !BoolField(r, "once", fault.once, error))
    {
        if (error.empty())
            error = "\"call\" must not be empty";
        return false;
    }
    if (fault.kind == Fault::Kind::FailRead && !r.isMember("code"))
        codeValue = code::ReadFailed;
    fault.server = static_cast<int>(server);
    fault.code = static_cast<int>(codeValue);
    fault.delayMs = static_cast<unsigned>(delay);
    fault.offset = static_cast<std::uint64_t>(offset);
    return true;
}

Json::Value FaultToJson(const Fault& f)
{
    Json::Value v(Json::objectValue);
    v["kind"] = FaultKindName(f.kind);
    v["call"] = f.call;
    v["serverIndex"] = f.server;
    v["code"] = f.code;
    v["once"] = f.once;
    v["delayMs"] = f.delayMs;
    v["offset"] = static_cast<Json::UInt64>(f.offset);
    return v;
}

Json::Value Dispatch(World& world, const Json::Value& r, const ControlHooks& hooks)
{
    if (!r.isObject() || !r["cmd"].isString())
        return Fail("a command is an object with a string \"cmd\"");
    const std::string cmd = r["cmd"].asString();
    std::string error;
    std::size_t server = 0;
    const bool needsServer = cmd != "ping" && cmd != "servers" && cmd != "fault" && cmd != "clearFaults" &&
                             cmd != "faults" && cmd != "callLog" && cmd != "clearCallLog" && cmd != "saveState" &&
                             cmd != "state" && cmd != "flush" && cmd != "shutdown";
    if (needsServer && !ServerOf(world, r, server, error))
        return Fail(error);
    bool sendEvent = true;
    if (!BoolField(r, "event", sendEvent, error))
        return Fail(error);

    if (cmd == "ping" || cmd == "servers")
    {
        Json::Value answer = Ok();
        for (const auto& name : hooks.info.getMemberNames())
            answer[name] = hooks.info[name];
        Json::Value servers(Json::arrayValue);
        for (std::size_t i = 0; i < world.ServerCount(); ++i)
        {
            const ServerProfile profile = world.Profile(i);
            Json::Value s(Json::objectValue);
            s["index"] = static_cast<Json::UInt>(i);
            s["address"] = profile.address;
            s["name"] = profile.name;
            s["model"] = profile.model;
            s["connections"] = static_cast<Json::UInt64>(world.ConnectionCount(i));
            servers.append(s);
        }
        answer["servers"] = servers;
        return answer;
    }
    if (cmd == "jobs")
    {
        Json::Value answer = Ok();
        Json::Value jobs(Json::arrayValue);
        for (const auto& job : world.Jobs(server))
            jobs.append(JobToJson(job));
        answer["jobs"] = jobs;
        return answer;
    }
    if (cmd == "addJob")
    {
        Job job;
        if (!r.isMember("job") || !JobFromJson(r["job"], "job", job, error))
            return Fail(error.empty() ? "\"job\" is missing" : error);
        const ServerProfile profile = world.Profile(server);
        const std::string mailbox = job.mailbox.empty() ? profile.sessionMailbox : job.mailbox;
        const bool known = mailbox == profile.sessionMailbox ||
            std::any_of(profile.mailboxes.begin(), profile.mailboxes.end(), [&](const Mailbox& m) { return m.id == mailbox; });
        if (!known)
            return Fail("no mailbox \"" + mailbox + "\" on server " + profile.address);
        int id = 0;
        const int rc = world.AddJob(server, job, id, sendEvent);
        if (rc != code::Ok)
            return Fail("job id " + std::to_string(job.id) + " is taken");
        LogInfo("control: job " + std::to_string(id) + " added to " + profile.address);
        Json::Value answer = Ok();
        answer["id"] = id;
        return answer;
    }
    if (cmd == "changeJob")
    {
        if (!r["job"].isObject() || !r["job"]["id"].isIntegral())
            return Fail("\"job\" with an \"id\" is missing");
        const int id = r["job"]["id"].asInt();
        Json::Value merged;
        for (const auto& job : world.Jobs(server))
            if (job.id == id)
                merged = JobToJson(job);
        if (merged.isNull())
            return Fail("no job " + std::to_string(id));
        for (const auto& name : r["job"].getMemberNames())
            merged[name] = r["job"][name];
        Job job;
        if (!JobFromJson(merged, "job", job, error))
            return Fail(error);
        if (job.id != id)
            return Fail("a job's id cannot change");
        world.ChangeJob(server, job, sendEvent);
        LogInfo("control: job " + std::to_string(id) + " changed");
        return Ok();
    }
    if (cmd == "deleteJob")
    {
        long long id = 0;
        if (!IntField(r, "id", INT32_MIN, INT32_MAX, id, error, true))
            return Fail(error);
        if (world.RemoveJob(server, static_cast<int>(id), sendEvent) != code::Ok)
            return Fail("no job " + std::to_string(id));
        LogInfo("control: job " + std::to_string(id) + " deleted");
        return Ok();
    }
    if (cmd == "scanEvent" || cmd == "serverEvent")
    {
        long long type = 0, scanId = 0;
        Attributes attributes;
        if (!IntField(r, "type", INT32_MIN, INT32_MAX, type, error, true) ||
            !IntField(r, "scanId", INT32_MIN, INT32_MAX, scanId, error))
            return Fail(error);
        if (r.isMember("attributes") && !AttributesFromJson(r["attributes"], "attributes", attributes, error))
            return Fail(error);
        if (cmd == "scanEvent")
            world.PushScanEvent(server, {static_cast<int>(type), static_cast<int>(scanId), attributes});
        else
            world.PushServerEvent(server, {static_cast<int>(type), attributes});
        return Ok();
    }
    if (cmd == "alert")
    {
        long long type = 1, f0 = 0, f20 = 0;
        Alert alert;
        if (!IntField(r, "type", INT32_MIN, INT32_MAX, type, error) ||
            !IntField(r, "field0", INT32_MIN, INT32_MAX, f0, error) ||
            !IntField(r, "field20", INT32_MIN, INT32_MAX, f20, error) || !StringField(r, "text", alert.text, error))
            return Fail(error);
        alert.type = static_cast<int>(type);
        alert.field0 = static_cast<int>(f0);
        alert.field20 = static_cast<int>(f20);
        world.PushAlert(server, alert);
        return Ok();
    }
    if (cmd == "configChanged")
    {
        Attributes attributes;
        if (r.isMember("scannerAttributes"))
        {
            if (!AttributesFromJson(r["scannerAttributes"], "scannerAttributes", attributes, error))
                return Fail(error);
            world.SetScannerAttributes(server, attributes);
        }
        else
            world.PushScanEvent(server, {scanevent::ConfigChanged, 0, {}});
        return Ok();
    }
    if (cmd == "scanScript")
    {
        ScanScript script;
        if (!r.isMember("scan") || !ScanScriptFromJson(r["scan"], "scan", script, error))
            return Fail(error.empty() ? "\"scan\" is missing" : error);
        world.SetScanScript(server, script);
        return Ok();
    }
    if (cmd == "fault")
    {
        Fault fault;
        if (!ParseFault(r, fault, error))
            return Fail(error);
        world.AddFault(fault);
        LogInfo(std::string("control: fault ") + FaultKindName(fault.kind) + " on " + fault.call);
        return Ok();
    }
    if (cmd == "clearFaults")
    {
        world.ClearFaults();
        return Ok();
    }
    if (cmd == "faults")
    {
        Json::Value answer = Ok();
        Json::Value list(Json::arrayValue);
        for (const auto& f : world.Faults())
            list.append(FaultToJson(f));
        answer["faults"] = list;
        return answer;
    }
    if (cmd == "dropLinks")
    {
        world.DropLinks(server);
        LogInfo("control: links of server " + std::to_string(server) + " dropped");
        return Ok();
    }
    if (cmd == "callLog")
    {
        long long after = 0;
        std::string name;
        if (!IntField(r, "after", 0, INT64_MAX, after, error) || !StringField(r, "name", name, error))
            return Fail(error);
        Json::Value answer = Ok();
        Json::Value calls(Json::arrayValue);
        std::uint64_t last = static_cast<std::uint64_t>(after);
        for (const auto& c : world.CallLog(static_cast<std::uint64_t>(after)))
        {
            last = c.seq;
            if (!name.empty() && c.name != name)
                continue;
            Json::Value v(Json::objectValue);
            v["seq"] = static_cast<Json::UInt64>(c.seq);
            v["server"] = c.server;
            v["connection"] = static_cast<Json::UInt64>(c.connection);
            v["name"] = c.name;
            Json::Value args(Json::arrayValue);
            for (const auto& a : c.args)
                args.append(a);
            v["args"] = args;
            calls.append(v);
        }
        answer["calls"] = calls;
        answer["last"] = static_cast<Json::UInt64>(last);
        return answer;
    }
    if (cmd == "clearCallLog")
    {
        world.ClearCallLog();
        return Ok();
    }
    if (cmd == "state")
    {
        Json::Value answer = Ok();
        answer["state"] = ScenarioToJson(world.Snapshot());
        return answer;
    }
    if (cmd == "saveState")
    {
        if (!hooks.saveState)
            return Fail("no state file (start with --state FILE)");
        if (!hooks.saveState(error))
            return Fail(error);
        return Ok();
    }
    if (cmd == "flush")
    {
        world.Flush();
        return Ok();
    }
    if (cmd == "shutdown")
    {
        if (hooks.shutdown)
            hooks.shutdown();
        return Ok();
    }
    return Fail("unknown command \"" + cmd + "\"");
}

} // namespace

Json::Value HandleControlCommand(World& world, const Json::Value& request, const ControlHooks& hooks)
{
    try
    {
        return Dispatch(world, request, hooks);
    }
    catch (const std::exception& e)
    {
        return Fail(std::string("internal error: ") + e.what());
    }
}

// ---------------------------------------------------------------------------

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ControlServer::Impl : std::enable_shared_from_this<ControlServer::Impl>
{
    struct Session : std::enable_shared_from_this<Session>
    {
        Session(tcp::socket s, std::shared_ptr<Impl> o) : socket(std::move(s)), owner(std::move(o)),
            buffer(kMaxControlLine) {}
        tcp::socket socket;
        std::shared_ptr<Impl> owner;
        asio::streambuf buffer;
        std::string reply;

        void Read()
        {
            auto self = shared_from_this();
            asio::async_read_until(socket, buffer, '\n', [self](boost::system::error_code ec, std::size_t n) {
                if (ec == asio::error::not_found)
                {
                    self->Answer(Fail("request line too long"), true);
                    return;
                }
                if (ec)
                    return; // peer closed
                std::string line(asio::buffers_begin(self->buffer.data()),
                                 asio::buffers_begin(self->buffer.data()) + static_cast<std::ptrdiff_t>(n));
                self->buffer.consume(n);
                self->Handle(line);
            });
        }

        void Handle(const std::string& line)
        {
            Json::CharReaderBuilder builder;
            builder["collectComments"] = false;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            Json::Value request;
            std::string errors;
            Json::Value answer;
            if (!reader->parse(line.data(), line.data() + line.size(), &request, &errors))
                answer = Fail("not valid JSON");
            else
                answer = HandleControlCommand(owner->world, request, owner->hooks);
            Answer(answer, false);
        }

        void Answer(const Json::Value& answer, bool close)
        {
            Json::StreamWriterBuilder w;
            w["indentation"] = "";
            reply = Json::writeString(w, answer) + "\n";
            auto self = shared_from_this();
            asio::async_write(socket, asio::buffer(reply), [self, close](boost::system::error_code ec, std::size_t) {
                if (ec || close)
                {
                    boost::system::error_code ignored;
                    self->socket.close(ignored);
                    return;
                }
                self->Read();
            });
        }
    };

    Impl(asio::io_context& i, World& w, ControlHooks h) : io(i), world(w), hooks(std::move(h)), acceptor(i) {}

    void Accept()
    {
        auto self = shared_from_this();
        acceptor.async_accept([self](boost::system::error_code ec, tcp::socket socket) {
            if (ec)
                return; // closed by Stop
            auto session = std::make_shared<Session>(std::move(socket), self);
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                auto& list = self->sessions;
                list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
                           list.end());
                list.push_back(session);
            }
            session->Read();
            self->Accept();
        });
    }

    asio::io_context& io;
    World& world;
    ControlHooks hooks;
    tcp::acceptor acceptor;
    std::mutex mutex;
    std::vector<std::weak_ptr<Session>> sessions;
};

ControlServer::ControlServer(asio::io_context& io, World& world, ControlHooks hooks)
    : impl_(std::make_shared<Impl>(io, world, std::move(hooks)))
{
}

ControlServer::~ControlServer()
{
    Stop();
}

bool ControlServer::Start(unsigned short port, std::string& error)
{
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        impl_->acceptor.bind(endpoint, ec);
    if (!ec)
        impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
    {
        error = "control channel on 127.0.0.1:" + std::to_string(port) + ": " + ec.message();
        boost::system::error_code ignored;
        impl_->acceptor.close(ignored);
        return false;
    }
    impl_->Accept();
    return true;
}

unsigned short ControlServer::Port() const
{
    boost::system::error_code ec;
    const auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void ControlServer::Stop()
{
    asio::post(impl_->io, [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
        std::lock_guard<std::mutex> lock(impl->mutex);
        for (auto& weak : impl->sessions)
            if (auto s = weak.lock())
                s->socket.close(ignored);
        impl->sessions.clear();
    });
}

} // namespace torvosim

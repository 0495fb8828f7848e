/*
 * Runs a control channel on the loopback address: one JSON command per line comes in, is applied
 * to the World, and one line of JSON goes back. A session reads a line, handles it, writes the
 * answer and only then reads again, so it has one request in hand at a time. Dispatch looks the
 * command up in a table, fills a CommandCall with the server and the event flag, and runs the
 * command's function. Pending handlers hold shared pointers to their session or to Impl, which
 * keeps those alive, while the io_context and the World are held by reference and must outlive
 * them.
 */
#include "torvosim/control.h"

#include "torvosim/jsonparse.h"
#include "torvosim/scenario.h"
#include "torvosim/simlog.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <json/reader.h>
#include <json/writer.h>

#include <set>

namespace torvosim
{

namespace
{

// Failures travel as ordinary answers with "ok" false and a reason, so a refused command leaves
// the connection open for the next one.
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
    // The sign is checked before the cast to unsigned, so -1 cannot turn into a large index. With
    // two servers, 0 and 1 pass and 2 falls through to the error.
    if (v.isIntegral() && v.asInt64() >= 0 && static_cast<std::uint64_t>(v.asInt64()) < world.ServerCount())
    {
        server = static_cast<std::size_t>(v.asInt64());
        return true;
    }
    error = "\"server\" must be a server index or address";
    return false;
}

// A missing optional key is a success that leaves out alone, so the value the caller put there
// beforehand is the default. A missing required key is an error.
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
    // Values above INT64_MAX are sorted out before asInt64 is called, since the conversion throws
    // on them. The || order matters for that reason.
    if (!v.isIntegral() || (v.isUInt64() && !v.isInt64()) || v.asInt64() < min || v.asInt64() > max)
    {
        error = std::string("\"") + key + "\" must be an integer from " + std::to_string(min) + " to " +
                std::to_string(max);
        return false;
    }
    out = v.asInt64();
    return true;
}

// As with IntField, a missing key keeps the caller's default. A key that is present with null is
// not missing, and is refused as a wrong type.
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

// Takes JSON true and false only; 0, 1 or "true" are errors. A missing key keeps the caller's
// default.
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

// The names match the ones ParseFault accepts, so a fault listed by "faults" can be sent back as a
// "fault" command. A new kind has to be added in both places.
const char* FaultKindName(Fault::Kind kind)
{
    switch (kind)
    {
    case Fault::Kind::Refuse:
        return "refuse";
    case Fault::Kind::Delay:
        return "delay";
    case Fault::Kind::FailRead:
        return "failRead";
    case Fault::Kind::ZeroLength:
        return "zeroLength";
    case Fault::Kind::Silent:
        return "silent";
    }
    return "?";
}

// Overwrites the defaults of Fault with what the request holds. On false the fault may be partly
// filled, so the caller must not use it.
bool ParseFault(const Json::Value& r, Fault& fault, std::string& error)
{
    std::string kind;
    if (!StringField(r, "kind", kind, error))
        return false;
    static const std::map<std::string, Fault::Kind> kinds{{"refuse", Fault::Kind::Refuse},
                                                          {"delay", Fault::Kind::Delay},
                                                          {"failRead", Fault::Kind::FailRead},
                                                          {"zeroLength", Fault::Kind::ZeroLength},
                                                          {"silent", Fault::Kind::Silent}};
    auto it = kinds.find(kind);
    // A request without "kind" ends here too: the name is then still empty and is not in the map.
    if (it == kinds.end())
    {
        error = "\"kind\" must be refuse, delay, failRead, zeroLength or silent";
        return false;
    }
    fault.kind = it->second;
    // These are the defaults for missing keys. They are long long because IntField writes that
    // type; the ranges given below make the later casts to int and unsigned lossless.
    long long server = -1, codeValue = code::Refused, delay = 0, offset = 0;
    if (!StringField(r, "call", fault.call, error) || fault.call.empty() ||
        !IntField(r, "serverIndex", -1, 1000, server, error) ||
        !IntField(r, "code", INT32_MIN, INT32_MAX, codeValue, error) ||
        !IntField(r, "delayMs", 0, 600000, delay, error) ||
        !IntField(r, "offset", 0, INT64_MAX, offset, error) || !BoolField(r, "once", fault.once, error))
    {
        // The field helpers set a reason when they fail, while the test for an empty call name
        // does not. An empty error therefore singles out that test.
        if (error.empty())
            error = "\"call\" must not be empty";
        return false;
    }
    // A failed read without a code of its own gets ReadFailed (-17) in place of the general
    // default Refused (-1). A code in the request is kept, even if it is -1.
    if (fault.kind == Fault::Kind::FailRead && !r.isMember("code"))
        codeValue = code::ReadFailed;
    fault.server = static_cast<int>(server);
    fault.code = static_cast<int>(codeValue);
    fault.delayMs = static_cast<unsigned>(delay);
    fault.offset = static_cast<std::uint64_t>(offset);
    return true;
}

// Uses the keys ParseFault reads, and writes them all, including those that have no effect for the
// kind.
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

// What one command works with: the request, the server it names (when it
// needs one) and its "event" flag.
struct CommandCall
{
    World& world;
    // The references belong to the caller of HandleControlCommand, so a command must not keep them
    // after it returns.
    const Json::Value& request;
    const ControlHooks& hooks;
    std::string name;
    // Resolved by Dispatch before the command runs; stays 0 for a known command whose table row
    // does not ask for a server.
    std::size_t server = 0;
    bool sendEvent = true;
    // Filled by the parsing helpers, and turned into the answer by Fail.
    std::string error;
};

// Answers both "ping" and "servers".
Json::Value CommandPing(CommandCall& c)
{
    Json::Value answer = Ok();
    // The members of info go to the top level of the answer. They are copied before "servers" is
    // set, so an info member of that name cannot replace the list.
    for (const auto& name : c.hooks.info.getMemberNames())
        answer[name] = c.hooks.info[name];
    Json::Value servers(Json::arrayValue);
    for (std::size_t i = 0; i < c.world.ServerCount(); ++i)
    {
        const ServerProfile profile = c.world.Profile(i);
        Json::Value s(Json::objectValue);
        s["index"] = static_cast<Json::UInt>(i);
        s["address"] = profile.address;
        s["name"] = profile.name;
        s["model"] = profile.model;
        s["connections"] = static_cast<Json::UInt64>(c.world.ConnectionCount(i));
        servers.append(s);
    }
    answer["servers"] = servers;
    return answer;
}

Json::Value CommandJobs(CommandCall& c)
{
    Json::Value answer = Ok();
    Json::Value jobs(Json::arrayValue);
    for (const auto& job : c.world.Jobs(c.server))
        jobs.append(JobToJson(job));
    answer["jobs"] = jobs;
    return answer;
}

Json::Value CommandAddJob(CommandCall& c)
{
    Job job;
    // JobFromJson is not called when "job" is absent, so error is still empty then and the fixed
    // text is used.
    if (!c.request.isMember("job") || !JobFromJson(c.request["job"], "job", job, c.error))
        return Fail(c.error.empty() ? "\"job\" is missing" : c.error);
    const ServerProfile profile = c.world.Profile(c.server);
    // An empty mailbox stands for the session mailbox in this check only; the job is passed to
    // AddJob as it was read. Checking here gives a mistyped mailbox a clear error instead of
    // adding the job.
    const std::string mailbox = job.mailbox.empty() ? profile.sessionMailbox : job.mailbox;
    const bool known =
        mailbox == profile.sessionMailbox || std::any_of(profile.mailboxes.begin(), profile.mailboxes.end(),
                                                         [&](const Mailbox& m) { return m.id == mailbox; });
    if (!known)
        return Fail("no mailbox \"" + mailbox + "\" on server " + profile.address);
    // The id in the log and the answer is the one AddJob writes here, not the one in the request.
    int id = 0;
    const int rc = c.world.AddJob(c.server, job, id, c.sendEvent);
    if (rc != code::Ok)
        return Fail("job id " + std::to_string(job.id) + " is taken");
    LogInfo("control: job " + std::to_string(id) + " added to " + profile.address);
    Json::Value answer = Ok();
    answer["id"] = id;
    return answer;
}

// A partial update: the stored job is turned into JSON, the members from the request are laid over
// it, and the result is parsed as a whole job. A request thus needs only the id and what changes,
// and merged values pass the same parser as a new job.
Json::Value CommandChangeJob(CommandCall& c)
{
    if (!c.request["job"].isObject() || !c.request["job"]["id"].isIntegral())
        return Fail("\"job\" with an \"id\" is missing");
    const int id = c.request["job"]["id"].asInt();
    // Stays null when no job has the id, which is how the lookup below reports a miss.
    Json::Value merged;
    for (const auto& job : c.world.Jobs(c.server))
        if (job.id == id)
            merged = JobToJson(job);
    if (merged.isNull())
        return Fail("no job " + std::to_string(id));
    // Members are replaced whole, not merged in depth: a nested object or list in the request must
    // hold all that should remain of it.
    for (const auto& name : c.request["job"].getMemberNames())
        merged[name] = c.request["job"][name];
    Job job;
    if (!JobFromJson(merged, "job", job, c.error))
        return Fail(c.error);
    if (job.id != id)
        return Fail("a job's id cannot change");
    c.world.ChangeJob(c.server, job, c.sendEvent);
    LogInfo("control: job " + std::to_string(id) + " changed");
    return Ok();
}

Json::Value CommandDeleteJob(CommandCall& c)
{
    long long id = 0;
    // The id is required here; were it optional, a request without one would go on with id 0.
    if (!IntField(c.request, "id", INT32_MIN, INT32_MAX, id, c.error, true))
        return Fail(c.error);
    if (c.world.RemoveJob(c.server, static_cast<int>(id), c.sendEvent) != code::Ok)
        return Fail("no job " + std::to_string(id));
    LogInfo("control: job " + std::to_string(id) + " deleted");
    return Ok();
}

// Shared by "scanEvent" and "serverEvent", told apart by c.name. "scanId" is range-checked for
// both but used for scan events only.
Json::Value CommandEvent(CommandCall& c)
{
    long long type = 0, scanId = 0;
    Attributes attributes;
    if (!IntField(c.request, "type", INT32_MIN, INT32_MAX, type, c.error, true) ||
        !IntField(c.request, "scanId", INT32_MIN, INT32_MAX, scanId, c.error))
        return Fail(c.error);
    if (c.request.isMember("attributes") &&
        !AttributesFromJson(c.request["attributes"], "attributes", attributes, c.error))
        return Fail(c.error);
    if (c.name == "scanEvent")
        c.world.PushScanEvent(c.server, {static_cast<int>(type), static_cast<int>(scanId), attributes});
    else
        c.world.PushServerEvent(c.server, {static_cast<int>(type), attributes});
    return Ok();
}

Json::Value CommandAlert(CommandCall& c)
{
    // All the fields are optional: an alert command without any of them pushes type 1 with zero
    // fields.
    long long type = 1, f0 = 0, f20 = 0;
    Alert alert;
    if (!IntField(c.request, "type", INT32_MIN, INT32_MAX, type, c.error) ||
        !IntField(c.request, "field0", INT32_MIN, INT32_MAX, f0, c.error) ||
        !IntField(c.request, "field20", INT32_MIN, INT32_MAX, f20, c.error) ||
        !StringField(c.request, "text", alert.text, c.error))
        return Fail(c.error);
    alert.type = static_cast<int>(type);
    alert.field0 = static_cast<int>(f0);
    alert.field20 = static_cast<int>(f20);
    c.world.PushAlert(c.server, alert);
    return Ok();
}

// Given attributes are parsed in full before they are set, so a bad one leaves the scanner as it
// was. Without "scannerAttributes" nothing is set, and a ConfigChanged event with scan id 0 is
// pushed.
Json::Value CommandConfigChanged(CommandCall& c)
{
    Attributes attributes;
    if (c.request.isMember("scannerAttributes"))
    {
        if (!AttributesFromJson(c.request["scannerAttributes"], "scannerAttributes", attributes, c.error))
            return Fail(c.error);
        c.world.SetScannerAttributes(c.server, attributes);
    }
    else
        c.world.PushScanEvent(c.server, {scanevent::ConfigChanged, 0, {}});
    return Ok();
}

Json::Value CommandScanScript(CommandCall& c)
{
    ScanScript script;
    // As in CommandAddJob, an empty error means that the key was absent and the parser did not
    // run.
    if (!c.request.isMember("scan") || !ScanScriptFromJson(c.request["scan"], "scan", script, c.error))
        return Fail(c.error.empty() ? "\"scan\" is missing" : c.error);
    c.world.SetScanScript(c.server, script);
    return Ok();
}

Json::Value CommandFault(CommandCall& c)
{
    Fault fault;
    if (!ParseFault(c.request, fault, c.error))
        return Fail(c.error);
    c.world.AddFault(fault);
    LogInfo(std::string("control: fault ") + FaultKindName(fault.kind) + " on " + fault.call);
    return Ok();
}

Json::Value CommandClearFaults(CommandCall& c)
{
    c.world.ClearFaults();
    return Ok();
}

Json::Value CommandFaults(CommandCall& c)
{
    Json::Value answer = Ok();
    Json::Value list(Json::arrayValue);
    for (const auto& f : c.world.Faults())
        list.append(FaultToJson(f));
    answer["faults"] = list;
    return answer;
}

Json::Value CommandDropLinks(CommandCall& c)
{
    c.world.DropLinks(c.server);
    LogInfo("control: links of server " + std::to_string(c.server) + " dropped");
    return Ok();
}

// Made for polling: a client passes the "last" of one answer as "after" in its next request and
// gets only newer calls.
Json::Value CommandCallLog(CommandCall& c)
{
    long long after = 0;
    std::string name;
    if (!IntField(c.request, "after", 0, INT64_MAX, after, c.error) ||
        !StringField(c.request, "name", name, c.error))
        return Fail(c.error);
    Json::Value answer = Ok();
    Json::Value calls(Json::arrayValue);
    // Starting from after means that an answer without new calls returns the client's own
    // position, not 0.
    std::uint64_t last = static_cast<std::uint64_t>(after);
    // The loop variable hides the CommandCall c inside the body; the range expression still uses
    // the outer one.
    for (const auto& c : c.world.CallLog(static_cast<std::uint64_t>(after)))
    {
        // Moves on before the name filter, so skipped calls are not looked at again. With after
        // 10, a wanted call 11 and an unwanted call 12, the answer holds one call and last is 12.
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

Json::Value CommandClearCallLog(CommandCall& c)
{
    c.world.ClearCallLog();
    return Ok();
}

Json::Value CommandState(CommandCall& c)
{
    Json::Value answer = Ok();
    answer["state"] = ScenarioToJson(c.world.Snapshot());
    return answer;
}

Json::Value CommandSaveState(CommandCall& c)
{
    // The hook is optional; an empty function means that there is nowhere to save to.
    if (!c.hooks.saveState)
        return Fail("no state file (start with --state FILE)");
    if (!c.hooks.saveState(c.error))
        return Fail(c.error);
    return Ok();
}

Json::Value CommandFlush(CommandCall& c)
{
    c.world.Flush();
    return Ok();
}

Json::Value CommandShutdown(CommandCall& c)
{
    // Runs before the answer is written, so the hook has to return for the client to get its
    // reply.
    if (c.hooks.shutdown)
        c.hooks.shutdown();
    return Ok();
}

// One row of the table below. A new command needs a function of this signature and a row with a
// name of its own; Dispatch does not stop at the first match, so of two equal names the later row
// would win.
struct Command
{
    const char* name;
    bool needsServer; // the request names a server ("server": index or address)
    Json::Value (*run)(CommandCall& c);
};

// The commands of docs/torvosim.md.
const Command kCommands[] = {
    {"ping", false, CommandPing},
    {"servers", false, CommandPing},
    {"jobs", true, CommandJobs},
    {"addJob", true, CommandAddJob},
    {"changeJob", true, CommandChangeJob},
    {"deleteJob", true, CommandDeleteJob},
    {"scanEvent", true, CommandEvent},
    {"serverEvent", true, CommandEvent},
    {"alert", true, CommandAlert},
    {"configChanged", true, CommandConfigChanged},
    {"scanScript", true, CommandScanScript},
    {"fault", false, CommandFault},
    {"clearFaults", false, CommandClearFaults},
    {"faults", false, CommandFaults},
    {"dropLinks", true, CommandDropLinks},
    {"callLog", false, CommandCallLog},
    {"clearCallLog", false, CommandClearCallLog},
    {"state", false, CommandState},
    {"saveState", false, CommandSaveState},
    {"flush", false, CommandFlush},
    {"shutdown", false, CommandShutdown},
};

// Checks in a fixed order: the shape of the request, the server, the event flag, the command name.
// The function in the table runs only after all of them pass.
Json::Value Dispatch(World& world, const Json::Value& r, const ControlHooks& hooks)
{
    // The object test comes first because looking up a member by name is an error on other JSON
    // types. A missing "cmd" reads as null and fails the string test.
    if (!r.isObject() || !r["cmd"].isString())
        return Fail("a command is an object with a string \"cmd\"");
    // The values follow the member order of CommandCall, so a member added there in the middle has
    // to be added here too.
    CommandCall call{world, r, hooks, r["cmd"].asString(), 0, true, std::string()};
    const Command* command = nullptr;
    for (const Command& candidate : kCommands)
    {
        if (call.name == candidate.name)
            command = &candidate;
    }
    // An unknown command is checked like one that names a server.
    if ((!command || command->needsServer) && !ServerOf(world, r, call.server, call.error))
        return Fail(call.error);
    // Read for all commands, so an "event" that is not a boolean is refused even where the command
    // ignores it.
    if (!BoolField(r, "event", call.sendEvent, call.error))
        return Fail(call.error);
    if (!command)
        return Fail("unknown command \"" + call.name + "\"");
    return command->run(call);
}

} // namespace

// Turns exceptions into answers, such as the one jsoncpp throws when a number does not fit the
// type asked for. Otherwise they would leave the read handler and come out of the io_context's run
// call.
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

// Held by shared_ptr so that handlers still pending when the ControlServer is destroyed find a
// live object.
struct ControlServer::Impl : std::enable_shared_from_this<ControlServer::Impl>
{
    // Lives as long as one of its handlers is pending, through the self pointer they capture. It
    // ends by not starting another operation.
    struct Session : std::enable_shared_from_this<Session>
    {
        Session(tcp::socket s, std::shared_ptr<Impl> o)
            : socket(std::move(s)), owner(std::move(o)), buffer(kMaxControlLine)
        {
        }
        tcp::socket socket;
        // A strong reference, while Impl keeps only weak ones to its sessions; strong ones both
        // ways would keep both alive forever.
        std::shared_ptr<Impl> owner;
        // Its size limit is what bounds a request line: once it is full without a newline, the
        // read ends with not_found.
        asio::streambuf buffer;
        // A member, not a local, because async_write uses the bytes until its handler runs.
        std::string reply;

        void Read()
        {
            auto self = shared_from_this();
            asio::async_read_until(socket, buffer, '\n',
                                   [self](boost::system::error_code ec, std::size_t n)
                                   {
                                       // The connection is closed after this answer, since the
                                       // unread rest of the long line would be taken for a new
                                       // request.
                                       if (ec == asio::error::not_found)
                                       {
                                           self->Answer(Fail("request line too long"), true);
                                           return;
                                       }
                                       if (ec)
                                           return; // peer closed
                                       // n counts up to and including the newline, but the buffer
                                       // may hold more. If "A\nBC" has arrived, n is 2, the line
                                       // is "A\n", and "BC" stays as the start of the next
                                       // request.
                                       std::string line(asio::buffers_begin(self->buffer.data()),
                                                        asio::buffers_begin(self->buffer.data()) +
                                                            static_cast<std::ptrdiff_t>(n));
                                       self->buffer.consume(n);
                                       self->Handle(line);
                                   });
        }

        // Text that does not parse gets an error answer but keeps the connection, as the newline
        // still marks where the next request begins.
        void Handle(const std::string& line)
        {
            Json::CharReaderBuilder builder;
            builder["collectComments"] = false;
            Json::Value request;
            std::string errors;
            Json::Value answer;
            if (!ParseJson(builder, line, request, errors))
                answer = Fail("not valid JSON: " + errors);
            else
                answer = HandleControlCommand(owner->world, request, owner->hooks);
            Answer(answer, false);
        }

        void Answer(const Json::Value& answer, bool close)
        {
            Json::StreamWriterBuilder w;
            // An empty indentation makes the writer put the whole value on one line; line breaks
            // within it would split the reply for a client that reads by lines.
            w["indentation"] = "";
            reply = Json::writeString(w, answer) + "\n";
            auto self = shared_from_this();
            asio::async_write(socket, asio::buffer(reply),
                              [self, close](boost::system::error_code ec, std::size_t)
                              {
                                  // Closing waits for the write to finish, so the client can still
                                  // receive the reason.
                                  if (ec || close)
                                  {
                                      boost::system::error_code ignored;
                                      self->socket.close(ignored);
                                      return;
                                  }
                                  // Reading resumes only now, so requests sent ahead are answered
                                  // in order and reply is not overwritten while being sent.
                                  self->Read();
                              });
        }
    };

    Impl(asio::io_context& i, World& w, ControlHooks h) : io(i), world(w), hooks(std::move(h)), acceptor(i) {}

    // Accepts one connection and then calls itself again from the handler. An error ends this
    // chain, and no further connections are taken.
    void Accept()
    {
        auto self = shared_from_this();
        acceptor.async_accept(
            [self](boost::system::error_code ec, tcp::socket socket)
            {
                if (ec)
                    return; // closed by Stop
                auto session = std::make_shared<Session>(std::move(socket), self);
                {
                    // Guards the list against the handler posted by Stop, which may run on another
                    // thread when several of them run the io_context.
                    std::lock_guard<std::mutex> lock(self->mutex);
                    auto& list = self->sessions;
                    // Clears out ended sessions at each new connection, so the list does not grow
                    // with the number of connections ever made.
                    list.erase(
                        std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }),
                        list.end());
                    list.push_back(session);
                }
                // Cannot move into the Session constructor: shared_from_this works only once a
                // shared_ptr owns the object.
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

// Stop only posts the closing, so the io_context must still exist here, and Impl lives on until
// the posted work has run or is discarded.
ControlServer::~ControlServer()
{
    Stop();
}

// Each step runs only if those before it succeeded, so ec holds the first failure. Port 0 lets the
// system choose a free port, which Port then returns. On failure the acceptor is closed again, so
// that a later Start can open it.
bool ControlServer::Start(unsigned short port, std::string& error)
{
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    // Has to be set before bind to have an effect on it.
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

// Returns 0 when the acceptor has no local address, as before Start or after the closing done by
// Stop.
unsigned short ControlServer::Port() const
{
    boost::system::error_code ec;
    const auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

// Returns before anything is closed: the work is posted, so acceptor and sockets are touched from
// the io_context's threads and not from the caller's. Closing cancels pending operations, whose
// handlers then return and release the sessions. A second call, such as the destructor's, finds a
// closed acceptor and an empty list.
void ControlServer::Stop()
{
    asio::post(impl_->io,
               [impl = impl_]
               {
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

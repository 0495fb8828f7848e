/*
 * Reads a scenario from JSON into server profiles and writes one back in the same shape. Control
 * goes from file to text to parsed JSON, then down through server, job and scan script, while a
 * path such as servers[0].jobs[2] grows on the way so that an error names its place. The first
 * error stops the load. A missing key leaves the field as it was, so defaults must be set before
 * reading. ScenarioFromJson fills a local scenario, and the caller's one changes only on success.
 */
#include "torvosim/scenario.h"

#include "torvosim/jsonparse.h"
#include "torvosim/pages.h"

#include <json/reader.h>
#include <kvnbuildsettings.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace torvosim
{

namespace
{

constexpr int kMaxPages = 1000;
constexpr std::uint64_t kMaxSynthetic = 1ull << 31; // 2 GiB, beyond the 32-bit offsets

// Small helpers that fill `error` with "path: message" and return false.
struct Reader
{
    // A reference, so a failure lands in the caller's string, which must outlive the Reader.
    std::string& error;

    bool Fail(const std::string& path, const std::string& message)
    {
        error = path + ": " + message;
        return false;
    }

    // Must run before the other readers on the same object: jsoncpp's isMember fails on a value
    // that is neither object nor null, and this check rules that out. Unknown keys are refused so
    // that a misspelt one is reported instead of quietly leaving the default in place.
    bool Keys(const Json::Value& object, const std::string& path, std::initializer_list<const char*> allowed)
    {
        if (!object.isObject())
            return Fail(path, "expected an object");
        for (const auto& name : object.getMemberNames())
        {
            if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return name == a; }))
                return Fail(path + "." + name, "unknown key");
        }
        return true;
    }

    // A missing key counts as success and leaves out alone, which keeps the caller's default. A
    // key that is present but null is not a string and is refused. Int, Bool, Strings and
    // NestedMap treat missing and null keys the same way.
    bool String(const Json::Value& object, const char* key, const std::string& path, std::string& out)
    {
        if (!object.isMember(key))
            return true;
        const Json::Value& v = object[key];
        if (!v.isString())
            return Fail(path + "." + key, "expected a string");
        out = v.asString();
        return true;
    }

    bool Int(const Json::Value& object, const char* key, const std::string& path, long long min,
             long long max, long long& out)
    {
        if (!object.isMember(key))
            return true;
        const Json::Value& v = object[key];
        // isIntegral also accepts a whole number written as 3.0. It accepts values above the
        // signed 64-bit range too, such as 9223372036854775808, on which asInt64 would fail, so
        // those are refused here.
        if (!v.isIntegral() || (v.isUInt64() && !v.isInt64()))
            return Fail(path + "." + key, "expected an integer");
        const long long n = v.asInt64();
        if (n < min || n > max)
            return Fail(path + "." + key,
                        "must be between " + std::to_string(min) + " and " + std::to_string(max));
        out = n;
        return true;
    }

    // Goes through long long so that one range check serves different integer types. n starts from
    // the present value, so a missing key writes the same value back. The caller's min and max
    // must fit T, because the cast back is not checked.
    template <typename T>
    bool IntAs(const Json::Value& object, const char* key, const std::string& path, long long min,
               long long max, T& out)
    {
        long long n = static_cast<long long>(out);
        if (!Int(object, key, path, min, max, n))
            return false;
        out = static_cast<T>(n);
        return true;
    }

    bool Bool(const Json::Value& object, const char* key, const std::string& path, bool& out)
    {
        if (!object.isMember(key))
            return true;
        const Json::Value& v = object[key];
        if (!v.isBool())
            return Fail(path + "." + key, "expected true or false");
        out = v.asBool();
        return true;
    }

    bool Strings(const Json::Value& object, const char* key, const std::string& path,
                 std::vector<std::string>& out)
    {
        if (!object.isMember(key))
            return true;
        const Json::Value& v = object[key];
        if (!v.isArray())
            return Fail(path + "." + key, "expected an array of strings");
        // Filled apart and moved at the end, so a bad element leaves out unchanged. The list
        // replaces the default instead of adding to it, and an empty array empties it.
        std::vector<std::string> result;
        for (Json::ArrayIndex i = 0; i < v.size(); ++i)
        {
            if (!v[i].isString())
                return Fail(path + "." + key + "[" + std::to_string(i) + "]", "expected a string");
            result.push_back(v[i].asString());
        }
        out = std::move(result);
        return true;
    }

    // Takes the value itself, not an object and a key. A missing value is therefore an error here,
    // and a caller with an optional key tests isMember first.
    bool StringMap(const Json::Value& v, const std::string& path, std::map<std::string, std::string>& out)
    {
        if (!v.isObject())
            return Fail(path, "expected an object of strings");
        std::map<std::string, std::string> result;
        for (const auto& name : v.getMemberNames())
        {
            if (!v[name].isString())
                return Fail(path + "." + name, "expected a string");
            result[name] = v[name].asString();
        }
        out = std::move(result);
        return true;
    }

    bool NestedMap(const Json::Value& object, const char* key, const std::string& path,
                   std::map<std::string, std::map<std::string, std::string>>& out)
    {
        if (!object.isMember(key))
            return true;
        const Json::Value& v = object[key];
        if (!v.isObject())
            return Fail(path + "." + key, "expected an object");
        // result[name] creates the inner map before StringMap fills it. A failure inside drops
        // result as a whole, so out never holds half of the new entries.
        std::map<std::string, std::map<std::string, std::string>> result;
        for (const auto& name : v.getMemberNames())
            if (!StringMap(v[name], path + "." + key + "." + name, result[name]))
                return false;
        out = std::move(result);
        return true;
    }
};

bool IsLoopback(const std::string& address)
{
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4)
        return false;
    return a == 127 && b < 256 && c < 256 && d < 256;
}

// The names ReadStepEvent knows, plus "alert". A name added only here would load but then reach
// the number branch there, so the two must change together.
const std::set<std::string> kStepEvents{"scanning", "page",    "created", "cancelled", "failed",
                                        "timeout",  "deleted", "config",  "other",     "alert"};

} // namespace

// Each N_ entry counts the numbered entries of its name: N_RESOLUTION is 3 for RESOLUTION:1 to
// RESOLUTION:3, and plain RESOLUTION repeats one of their values, 300. A choice added or removed
// needs its count changed too.
Attributes DefaultScannerAttributes()
{
    return {
        {"SCAN_ENABLED", "YES"},     {"SCAN_INIT_LOCKBY", "NONE"},  {"E_MBOX_PASSWORD", "NO"},
        {"N_SCAN_SOURCE", "2"},      {"SCAN_SOURCE", "PLATEN"},     {"SCAN_SOURCE:1", "PLATEN"},
        {"SCAN_SOURCE:2", "ADF"},    {"N_PAGESIZE", "3"},           {"PAGESIZE", "LETTER"},
        {"PAGESIZE:1", "LETTER"},    {"PAGESIZE:2", "A4"},          {"PAGESIZE:3", "AUTO_PAGESIZE"},
        {"E_MIXED_PAGESIZE", "YES"}, {"N_RESOLUTION", "3"},         {"RESOLUTION", "300"},
        {"RESOLUTION:1", "200"},     {"RESOLUTION:2", "300"},       {"RESOLUTION:3", "600"},
        {"SUPPORT_DUPLEX", "YES"},   {"N_COLOR_MODE", "3"},         {"COLOR_MODE", "COLOR"},
        {"COLOR_MODE:1", "COLOR"},   {"COLOR_MODE:2", "GRAYSCALE"}, {"COLOR_MODE:3", "BLACK_WHITE"},
        {"S_ORIENTATION", "YES"},    {"E_ORIENTATION", "YES"},      {"N_ORIENTATION", "2"},
        {"ORIENTATION", "PORTRAIT"}, {"ORIENTATION:1", "PORTRAIT"}, {"ORIENTATION:2", "LANDSCAPE"},
        {"N_FILE_FORMAT", "3"},      {"FILE_FORMAT", "PDF"},        {"FILE_FORMAT:1", "PDF"},
        {"FILE_FORMAT:2", "TIFF"},   {"FILE_FORMAT:3", "JPEG"},     {"ENGINEBOX_ENABLED", "NO"},
    };
}

// Replaces the whole list: what the caller had in attributes, such as the defaults, is dropped and
// not merged. Both forms are collected in result first, so an error leaves attributes as it was.
// The array form can also hold the same name twice.
bool AttributesFromJson(const Json::Value& value, const std::string& path, Attributes& attributes,
                        std::string& error)
{
    Reader r{error};
    Attributes result;
    if (value.isObject())
    {
        // An object is read in name order; use the array form where order matters.
        for (const auto& name : value.getMemberNames())
        {
            if (!value[name].isString())
                return r.Fail(path + "." + name, "expected a string");
            result.emplace_back(name, value[name].asString());
        }
    }
    else if (value.isArray())
    {
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
        {
            const Json::Value& pair = value[i];
            if (!pair.isArray() || pair.size() != 2 || !pair[0].isString() || !pair[1].isString())
                return r.Fail(path + "[" + std::to_string(i) + "]", "expected [\"NAME\", \"value\"]");
            result.emplace_back(pair[0].asString(), pair[1].asString());
        }
    }
    else
        return r.Fail(path, "expected an array of [name, value] pairs or an object");
    attributes = std::move(result);
    return true;
}

// Writes the array form, since an object would lose the order and repeated names on the way back.
Json::Value AttributesToJson(const Attributes& attributes)
{
    Json::Value out(Json::arrayValue);
    for (const auto& [name, value] : attributes)
    {
        Json::Value pair(Json::arrayValue);
        pair.append(name);
        pair.append(value);
        out.append(pair);
    }
    return out;
}

// Writes straight into job, so after a failure job may be half filled and should be dropped. It
// serves listed jobs and the scan's job template alike. An id of 0 passes here; for listed jobs
// ServerFromJson later replaces it with a real one.
bool JobFromJson(const Json::Value& v, const std::string& path, Job& job, std::string& error)
{
    Reader r{error};
    if (!r.Keys(v, path,
                {"id", "mailbox", "name", "pages", "formats", "finishTime", "colorMode", "width", "height",
                 "dpi", "syntheticSize", "sizeField", "attributes", "removeAttributes"}))
        return false;
    // Read into a plain integer first, because job.sizeField tells set from not set: a given 0
    // must count as set.
    std::int32_t sizeField = 0;
    // The chain stops at the first failure, so a later reader cannot overwrite its message.
    if (!r.IntAs(v, "id", path, 0, INT32_MAX, job.id) || !r.String(v, "mailbox", path, job.mailbox) ||
        !r.String(v, "name", path, job.name) || !r.IntAs(v, "pages", path, 1, kMaxPages, job.pages) ||
        !r.Strings(v, "formats", path, job.formats) ||
        !r.IntAs(v, "finishTime", path, INT32_MIN, INT32_MAX, job.finishTime) ||
        !r.String(v, "colorMode", path, job.colorMode) || !r.IntAs(v, "width", path, 8, 10000, job.widthPx) ||
        !r.IntAs(v, "height", path, 8, 10000, job.heightPx) || !r.IntAs(v, "dpi", path, 10, 2400, job.dpi) ||
        !r.IntAs(v, "syntheticSize", path, 0, static_cast<long long>(kMaxSynthetic), job.syntheticSize) ||
        !r.IntAs(v, "sizeField", path, INT32_MIN, INT32_MAX, sizeField) ||
        !r.Strings(v, "removeAttributes", path, job.removeAttributes))
        return false;
    if (v.isMember("sizeField"))
        job.sizeField = sizeField;
    if (v.isMember("attributes") &&
        !AttributesFromJson(v["attributes"], path + ".attributes", job.extraAttributes, error))
        return false;
    // Tested on the field and not on the key, so Job's own default goes through the check as well.
    // The grey mode is GRAY here, unlike GRAYSCALE in the scanner attributes.
    if (job.colorMode != "COLOR" && job.colorMode != "GRAY" && job.colorMode != "BLACK_WHITE")
        return r.Fail(path + ".colorMode", "expected COLOR, GRAY or BLACK_WHITE");
    for (std::size_t i = 0; i < job.formats.size(); ++i)
    {
        // Formats the server does not know are listed but never served.
        if (job.formats[i].empty())
            return r.Fail(path + ".formats[" + std::to_string(i) + "]", "empty format");
    }
    // Pixels are held in memory per page; keep one page reasonable.
    if (static_cast<long long>(job.widthPx) * job.heightPx > 25'000'000)
        return r.Fail(path, "page too large (width x height above 25 million pixels)");
    return true;
}

// Uses the keys JobFromJson allows; one written here but not allowed there would make the output
// fail to load.
Json::Value JobToJson(const Job& job)
{
    Json::Value v(Json::objectValue);
    v["id"] = job.id;
    v["mailbox"] = job.mailbox;
    v["name"] = job.name;
    v["pages"] = job.pages;
    Json::Value formats(Json::arrayValue);
    for (const auto& f : job.formats)
        formats.append(f);
    v["formats"] = formats;
    v["finishTime"] = static_cast<Json::Int64>(job.finishTime);
    v["colorMode"] = job.colorMode;
    v["width"] = job.widthPx;
    v["height"] = job.heightPx;
    v["dpi"] = job.dpi;
    // A size of 0 is left out, while sizeField below is written whenever it is set, even to 0.
    if (job.syntheticSize)
        v["syntheticSize"] = static_cast<Json::UInt64>(job.syntheticSize);
    if (job.sizeField)
        v["sizeField"] = *job.sizeField;
    if (!job.extraAttributes.empty())
        v["attributes"] = AttributesToJson(job.extraAttributes);
    if (!job.removeAttributes.empty())
    {
        Json::Value removed(Json::arrayValue);
        for (const auto& name : job.removeAttributes)
            removed.append(name);
        v["removeAttributes"] = removed;
    }
    return v;
}

// steps changes only when the whole array is good. An empty array is accepted and leaves a script
// without steps, for which PhaseSteps takes the default script.
bool StepsFromJson(const Json::Value& value, const std::string& path, std::vector<ScanStep>& steps,
                   std::string& error)
{
    Reader r{error};
    if (!value.isArray())
        return r.Fail(path, "expected an array of steps");
    std::vector<ScanStep> result;
    for (Json::ArrayIndex i = 0; i < value.size(); ++i)
    {
        const std::string p = path + "[" + std::to_string(i) + "]";
        const Json::Value& s = value[i];
        ScanStep step;
        if (!r.Keys(s, p, {"when", "delayMs", "event", "alertType", "text"}) ||
            !r.String(s, "when", p, step.when) || !r.IntAs(s, "delayMs", p, 0, 600000, step.delayMs) ||
            !r.String(s, "event", p, step.event) ||
            !r.IntAs(s, "alertType", p, INT32_MIN, INT32_MAX, step.alertType) ||
            !r.String(s, "text", p, step.text))
            return false;
        // A step without "when" is judged by ScanStep's default.
        if (step.when != "initiate" && step.when != "finish" && step.when != "cancel")
            return r.Fail(p + ".when", "expected initiate, finish or cancel");
        if (!kStepEvents.count(step.event))
        {
            // Other names must be whole decimal numbers within 32 bits. *end shows whether the
            // text was used up, so "12x" is refused. The empty text needs its own test, because
            // there *end is the closing zero as well.
            char* end = nullptr;
            const long n = std::strtol(step.event.c_str(), &end, 10);
            if (step.event.empty() || *end != '\0' || n < INT32_MIN || n > INT32_MAX)
                return r.Fail(p + ".event", "unknown event \"" + step.event + "\"");
        }
        result.push_back(step);
    }
    steps = std::move(result);
    return true;
}

// Writes straight into script, like JobFromJson. The job template gets the limits of a listed job,
// but not the id and mailbox checks that ServerFromJson makes.
bool ScanScriptFromJson(const Json::Value& v, const std::string& path, ScanScript& script, std::string& error)
{
    Reader r{error};
    if (!r.Keys(v, path, {"busy", "scanId", "zeroScanId", "steps", "job"}) ||
        !r.Bool(v, "busy", path, script.busy) ||
        !r.IntAs(v, "scanId", path, INT32_MIN, INT32_MAX, script.fixedScanId) ||
        !r.Bool(v, "zeroScanId", path, script.zeroScanId))
        return false;
    if (v.isMember("steps") && !StepsFromJson(v["steps"], path + ".steps", script.steps, error))
        return false;
    if (v.isMember("job") && !JobFromJson(v["job"], path + ".job", script.jobTemplate, error))
        return false;
    return true;
}

namespace
{

// profile must come in fresh, because mailboxes, authIds, engine box users and jobs are appended
// to what it holds. The order of the sections matters: defaults first, then plain fields and
// mailboxes, then the jobs that refer to them.
bool ServerFromJson(const Json::Value& v, const std::string& path, std::size_t index, ServerProfile& profile,
                    std::string& error)
{
    Reader r{error};
    if (!r.Keys(v, path,
                {"address", "name", "model", "timeZone", "dictionaries", "features", "application", "users",
                 "languages", "encodings", "texts", "scannerAttributes", "mailboxes", "authIds", "engineBox",
                 "sessionMailbox", "jobs", "nextJobId", "scan"}))
        return false;
    profile.address = "127.0.0." + std::to_string(2 + index);
    profile.dictionaries["QM5_SYSTEM"] = {{"ZLCSYSVERNUM", "12"}, {"ZLCSYSVER", "12.1.0"}};
    profile.features = {{"UTF8_VERSION", "2"}};
    profile.scannerAttributes = DefaultScannerAttributes();
    if (!r.String(v, "address", path, profile.address) || !r.String(v, "name", path, profile.name) ||
        !r.String(v, "model", path, profile.model) || !r.String(v, "timeZone", path, profile.timeZone) ||
        !r.NestedMap(v, "dictionaries", path, profile.dictionaries) ||
        !r.Strings(v, "languages", path, profile.languages) ||
        !r.Strings(v, "encodings", path, profile.encodings) ||
        !r.NestedMap(v, "texts", path, profile.texts) ||
        !r.String(v, "sessionMailbox", path, profile.sessionMailbox) ||
        !r.IntAs(v, "nextJobId", path, 1, INT32_MAX, profile.nextJobId))
        return false;
    // Tests the final address, default or given. A name such as localhost is refused too, since
    // only the dotted form is read.
    if (!IsLoopback(profile.address))
        return r.Fail(path + ".address", "\"" + profile.address + "\" is not a loopback address (127.x.x.x)");
    if (v.isMember("features") &&
        !AttributesFromJson(v["features"], path + ".features", profile.features, error))
        return false;
    if (v.isMember("scannerAttributes") &&
        !AttributesFromJson(v["scannerAttributes"], path + ".scannerAttributes", profile.scannerAttributes,
                            error))
        return false;
    if (v.isMember("application"))
    {
        const Json::Value& a = v["application"];
        const std::string p = path + ".application";
        // The nested object gets its own Keys call and path, so an unknown key x in it is reported
        // under application.x.
        if (!r.Keys(a, p, {"name", "key", "protocol"}) || !r.String(a, "name", p, profile.applicationName) ||
            !r.String(a, "key", p, profile.applicationKey) || !r.String(a, "protocol", p, profile.protocol))
            return false;
    }
    if (v.isMember("users") && !r.StringMap(v["users"], path + ".users", profile.users))
        return false;
    if (v.isMember("mailboxes"))
    {
        const Json::Value& list = v["mailboxes"];
        if (!list.isArray())
            return r.Fail(path + ".mailboxes", "expected an array");
        for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        {
            const std::string p = path + ".mailboxes[" + std::to_string(i) + "]";
            Mailbox m;
            if (!r.Keys(list[i], p, {"id", "password"}) || !r.String(list[i], "id", p, m.id) ||
                !r.String(list[i], "password", p, m.password))
                return false;
            // Jobs refer to a mailbox by id, so it must be there and be unique. The loop compares
            // with the mailboxes already added, so the error names the later one of a pair.
            if (m.id.empty())
                return r.Fail(p + ".id", "a mailbox needs an id");
            for (const auto& other : profile.mailboxes)
                if (other.id == m.id)
                    return r.Fail(p + ".id", "mailbox \"" + m.id + "\" listed twice");
            profile.mailboxes.push_back(m);
        }
    }
    if (v.isMember("authIds"))
    {
        const Json::Value& list = v["authIds"];
        if (!list.isArray())
            return r.Fail(path + ".authIds", "expected an array");
        // Entries keep the order listed and repeats are accepted. A missing field stays at
        // AuthEntry's default.
        for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        {
            const std::string p = path + ".authIds[" + std::to_string(i) + "]";
            AuthEntry e;
            if (!r.Keys(list[i], p, {"domain", "user", "authId"}) ||
                !r.String(list[i], "domain", p, e.domain) || !r.String(list[i], "user", p, e.user) ||
                !r.String(list[i], "authId", p, e.authId))
                return false;
            profile.authIds.push_back(e);
        }
    }
    if (v.isMember("engineBox"))
    {
        const Json::Value& list = v["engineBox"];
        if (!list.isArray())
            return r.Fail(path + ".engineBox", "expected an array");
        // Repeated users are accepted here as well, and the box names are not compared with the
        // mailboxes above.
        for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        {
            const std::string p = path + ".engineBox[" + std::to_string(i) + "]";
            EngineBoxUser u;
            if (!r.Keys(list[i], p, {"user", "password", "boxes"}) || !r.String(list[i], "user", p, u.user) ||
                !r.String(list[i], "password", p, u.password) || !r.Strings(list[i], "boxes", p, u.boxes))
                return false;
            profile.engineBoxUsers.push_back(u);
        }
    }
    // Read after sessionMailbox and mailboxes, because each job's mailbox is checked against both.
    if (v.isMember("jobs"))
    {
        const Json::Value& list = v["jobs"];
        if (!list.isArray())
            return r.Fail(path + ".jobs", "expected an array");
        std::set<int> ids;
        for (Json::ArrayIndex i = 0; i < list.size(); ++i)
        {
            const std::string p = path + ".jobs[" + std::to_string(i) + "]";
            Job job;
            if (!JobFromJson(list[i], p, job, error))
                return false;
            // 0 stands for no id, and several jobs may lack one, so it is kept out of the
            // duplicate test. insert reports false in second when the id is already in the set.
            if (job.id != 0 && !ids.insert(job.id).second)
                return r.Fail(p + ".id", "job id " + std::to_string(job.id) + " used twice");
            // A job that names no mailbox goes to the session mailbox, which counts as known even
            // when the mailboxes list lacks it.
            if (job.mailbox.empty())
                job.mailbox = profile.sessionMailbox;
            const bool known = job.mailbox == profile.sessionMailbox ||
                               std::any_of(profile.mailboxes.begin(), profile.mailboxes.end(),
                                           [&](const Mailbox& m) { return m.id == job.mailbox; });
            if (!known)
                return r.Fail(p + ".mailbox", "no mailbox \"" + job.mailbox + "\" on this server");
            profile.jobs.push_back(job);
        }
    }
    if (v.isMember("scan") && !ScanScriptFromJson(v["scan"], path + ".scan", profile.scan, error))
        return false;
    // Two passes keep a new id from meeting a given one. With nextJobId 1 and ids 0, 7, 0, this
    // loop raises nextJobId to 8; the next one hands out 8 and 9 and leaves it at 10. Numbering
    // while reading could give a job the id that a later one asks for. A larger nextJobId from the
    // scenario is kept.
    for (const auto& job : profile.jobs)
        profile.nextJobId = std::max(profile.nextJobId, job.id + 1);
    // Jobs without an id get the next ones, in the order listed.
    for (auto& job : profile.jobs)
        if (job.id == 0)
            job.id = profile.nextJobId++;
    return true;
}

} // namespace

bool ScenarioFromJson(const Json::Value& root, Scenario& scenario, std::string& error)
{
    Reader r{error};
    // "comment" may hold a value of whatever kind: it is allowed but not read, so ScenarioToJson
    // cannot write it back.
    if (!r.Keys(root, "scenario", {"servers", "comment"}))
        return false;
    // root is const, so a missing key gives a null value and adds nothing. Null is no array and
    // ends in the error below.
    const Json::Value& servers = root["servers"];
    if (!servers.isArray() || servers.empty())
        return r.Fail("servers", "expected a non-empty array of servers");
    if (servers.size() > 250)
        return r.Fail("servers", "at most 250 servers");
    Scenario result;
    std::set<std::string> addresses;
    for (Json::ArrayIndex i = 0; i < servers.size(); ++i)
    {
        const std::string path = "servers[" + std::to_string(i) + "]";
        ServerProfile profile;
        if (!ServerFromJson(servers[i], path, i, profile, error))
            return false;
        if (!addresses.insert(profile.address).second)
            return r.Fail(path + ".address", "address " + profile.address + " used by two servers");
        result.servers.push_back(std::move(profile));
    }
    scenario = std::move(result);
    return true;
}

bool ScenarioFromText(const std::string& text, Scenario& scenario, std::string& error)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Without this jsoncpp would accept a key given twice and keep only one value. strictRoot
    // refuses a root that is neither an object nor an array.
    builder["rejectDupKeys"] = true;
    builder["strictRoot"] = true;
    Json::Value root;
    std::string parseErrors;
    if (!ParseJson(builder, text, root, parseErrors))
    {
        error = "not valid JSON: " + parseErrors;
        // jsoncpp ends its messages with a newline, which is trimmed so that the error ends with
        // its text.
        while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
            error.pop_back();
        return false;
    }
    return ScenarioFromJson(root, scenario, error);
}

// Reads the file whole before parsing. Errors in the content get the file's path in front, as in
// "demo.json: servers: expected a non-empty array of servers", while a file that does not open is
// reported without reaching the parser.
bool ScenarioFromFile(const std::string& path, Scenario& scenario, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot open " + path;
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!ScenarioFromText(text.str(), scenario, error))
    {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// Writes the keys ServerFromJson reads, so one added there belongs here too. Dictionaries,
// features and scannerAttributes are written even when empty, because an absent key would bring
// their defaults back on the next load.
Json::Value ScenarioToJson(const Scenario& scenario)
{
    Json::Value root(Json::objectValue);
    Json::Value servers(Json::arrayValue);
    for (const auto& s : scenario.servers)
    {
        Json::Value v(Json::objectValue);
        v["address"] = s.address;
        v["name"] = s.name;
        v["model"] = s.model;
        v["timeZone"] = s.timeZone;
        Json::Value dicts(Json::objectValue);
        for (const auto& [name, entries] : s.dictionaries)
        {
            Json::Value d(Json::objectValue);
            for (const auto& [key, value] : entries)
                d[key] = value;
            dicts[name] = d;
        }
        v["dictionaries"] = dicts;
        v["features"] = AttributesToJson(s.features);
        Json::Value app(Json::objectValue);
        app["name"] = s.applicationName;
        // The suite's own key is not written out: it comes from the build.
        if (s.applicationKey != KVN_APPLICATION_KEY)
            app["key"] = s.applicationKey;
        app["protocol"] = s.protocol;
        v["application"] = app;
        Json::Value users(Json::objectValue);
        for (const auto& [user, password] : s.users)
            users[user] = password;
        v["users"] = users;
        Json::Value languages(Json::arrayValue), encodings(Json::arrayValue);
        for (const auto& l : s.languages)
            languages.append(l);
        for (const auto& e : s.encodings)
            encodings.append(e);
        v["languages"] = languages;
        v["encodings"] = encodings;
        Json::Value texts(Json::objectValue);
        for (const auto& [language, entries] : s.texts)
        {
            Json::Value t(Json::objectValue);
            for (const auto& [key, value] : entries)
                t[key] = value;
            texts[language] = t;
        }
        v["texts"] = texts;
        v["scannerAttributes"] = AttributesToJson(s.scannerAttributes);
        Json::Value mailboxes(Json::arrayValue);
        for (const auto& m : s.mailboxes)
        {
            Json::Value mv(Json::objectValue);
            mv["id"] = m.id;
            mv["password"] = m.password;
            mailboxes.append(mv);
        }
        v["mailboxes"] = mailboxes;
        Json::Value auth(Json::arrayValue);
        for (const auto& a : s.authIds)
        {
            Json::Value av(Json::objectValue);
            av["domain"] = a.domain;
            av["user"] = a.user;
            av["authId"] = a.authId;
            auth.append(av);
        }
        v["authIds"] = auth;
        Json::Value engine(Json::arrayValue);
        for (const auto& u : s.engineBoxUsers)
        {
            Json::Value uv(Json::objectValue);
            uv["user"] = u.user;
            uv["password"] = u.password;
            Json::Value boxes(Json::arrayValue);
            for (const auto& b : u.boxes)
                boxes.append(b);
            uv["boxes"] = boxes;
            engine.append(uv);
        }
        v["engineBox"] = engine;
        v["sessionMailbox"] = s.sessionMailbox;
        // Jobs go out with their ids, so a scenario that has been loaded once keeps its numbers
        // when its output is loaded again.
        Json::Value jobs(Json::arrayValue);
        for (const auto& j : s.jobs)
            jobs.append(JobToJson(j));
        v["jobs"] = jobs;
        v["nextJobId"] = s.nextJobId;
        Json::Value scan(Json::objectValue);
        scan["busy"] = s.scan.busy;
        // fixedScanId goes under "scanId", the key ScanScriptFromJson reads it from.
        scan["scanId"] = s.scan.fixedScanId;
        scan["zeroScanId"] = s.scan.zeroScanId;
        Json::Value steps(Json::arrayValue);
        for (const auto& st : s.scan.steps)
        {
            Json::Value sv(Json::objectValue);
            sv["when"] = st.when;
            sv["delayMs"] = st.delayMs;
            sv["event"] = st.event;
            sv["alertType"] = st.alertType;
            sv["text"] = st.text;
            steps.append(sv);
        }
        // Left out when empty. Such a script runs the default steps from PhaseSteps, and those do
        // not appear in the output.
        if (!s.scan.steps.empty())
            scan["steps"] = steps;
        // The template takes the same path as a listed job and then loses its id and mailbox, so
        // both stay at Job's defaults when read back.
        Json::Value templ = JobToJson(s.scan.jobTemplate);
        templ.removeMember("id");
        templ.removeMember("mailbox");
        scan["job"] = templ;
        v["scan"] = scan;
        servers.append(v);
    }
    root["servers"] = servers;
    return root;
}

} // namespace torvosim

#include "torvosim/world.h"

#include "torvosim/pages.h"
#include "torvosim/simlog.h"

#include <kvnbuildsettings.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace torvosim {

const std::string* FindAttribute(const Attributes& attributes, const std::string& name)
{
    for (const auto& [key, value] : attributes)
        if (key == name)
            return &value;
    return nullptr;
}

namespace {

std::string RenderKey(std::size_t server, int jobId, const std::string& format, int page)
{
    return std::to_string(server) + "/" + std::to_string(jobId) + "/" + format + "/" +
           std::to_string(page);
}

std::string JobKeyPrefix(std::size_t server, int jobId)
{
    return std::to_string(server) + "/" + std::to_string(jobId) + "/";
}

// The iconv name of a server encoding name, empty when unknown.
std::string IconvName(const std::string& encoding)
{
    if (encoding == "UTF8" || encoding == "UTF8NOBOM" || encoding == "UTF-8")
        return "UTF-8";
    if (encoding == "ISO8859_1")
        return "ISO-8859-1";
    if (encoding == "SJIS")
        return "SHIFT_JIS";
    if (encoding == "EUC_JP")
        return "EUC-JP";
    return {};
}

bool Convert(const std::string& from, const std::string& to, const std::string& text, std::string& out)
{
    iconv_t cd = iconv_open(to.c_str(), from.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    std::string result;
    std::vector<char> input(text.begin(), text.end());
    char* in = input.data();
    std::size_t inLeft = input.size();
    char buffer[256];
    bool ok = true;
    while (inLeft > 0)
    {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        result.append(buffer, sizeof buffer - outLeft);
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG)
        {
            ok = false;
            break;
        }
    }
    iconv_close(cd);
    if (ok)
        out = std::move(result);
    return ok;
}

bool ParseInt(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

// A value of a map of maps (dictionary entries, localised texts), or NotFound.
template <typename Nested>
int FindNested(const Nested& maps, const std::string& outer, const std::string& inner, std::string& value)
{
    auto o = maps.find(outer);
    if (o == maps.end())
        return code::NotFound;
    auto i = o->second.find(inner);
    if (i == o->second.end())
        return code::NotFound;
    value = i->second;
    return code::Ok;
}

} // namespace

World::World(Scenario scenario) : scenario_(std::move(scenario))
{
    for (auto& profile : scenario_.servers)
    {
        if (profile.applicationKey.empty())
            profile.applicationKey = KVN_APPLICATION_KEY;
        for (const auto& job : profile.jobs)
            profile.nextJobId = std::max(profile.nextJobId, job.id + 1);
    }
    jobIndex_.resize(scenario_.servers.size());
    for (std::size_t server = 0; server < scenario_.servers.size(); ++server)
        IndexJobs(server, 0);
    eventThread_ = std::thread([this] { EventLoop(); });
}

World::~World()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
    }
    queueCv_.notify_all();
    if (eventThread_.joinable())
        eventThread_.join();
}

void World::CheckServer(std::size_t server) const
{
    if (server >= scenario_.servers.size())
        throw std::out_of_range("no simulated server " + std::to_string(server));
}

std::size_t World::ServerCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return scenario_.servers.size();
}

std::optional<std::size_t> World::FindServer(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < scenario_.servers.size(); ++i)
        if (scenario_.servers[i].address == address)
            return i;
    return std::nullopt;
}

std::string World::Address(std::size_t server) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    CheckServer(server);
    return scenario_.servers[server].address;
}

ServerProfile World::Profile(std::size_t server) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    CheckServer(server);
    return scenario_.servers[server];
}

// ---------------------------------------------------------------------------
// Connections.

ConnectionId World::AddConnection(std::size_t server, std::shared_ptr<ConnectionListener> listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    CheckServer(server);
    const ConnectionId id = nextConnection_++;
    Connection& c = connections_[id];
    c.server = server;
    c.listener = std::move(listener);
    return id;
}

void World::RemoveConnection(ConnectionId connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.erase(connection);
}

void World::Subscribe(ConnectionId connection, Subscription kind, bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end())
        return;
    switch (kind)
    {
    case Subscription::ScanEvents: it->second.scanEvents = on; break;
    case Subscription::Alerts: it->second.alerts = on; break;
    case Subscription::ServerEvents: it->second.serverEvents = on; break;
    }
}

std::size_t World::ConnectionCount(std::size_t server) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
        [server](const auto& entry) { return entry.second.server == server; }));
}

std::vector<std::shared_ptr<ConnectionListener>> World::Listeners(std::size_t server,
                                                                  Subscription kind) const
{
    std::vector<std::shared_ptr<ConnectionListener>> result;
    for (const auto& [id, c] : connections_)
    {
        if (c.server != server || !c.listener)
            continue;
        const bool wanted = (kind == Subscription::ScanEvents && c.scanEvents) ||
                            (kind == Subscription::Alerts && c.alerts) ||
                            (kind == Subscription::ServerEvents && c.serverEvents);
        if (wanted)
            result.push_back(c.listener);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Calls and faults.

std::string World::MaskSecret(const std::string& secret)
{
    return secret.empty() ? std::string() : std::string("***");
}

CallDirective World::BeginCall(std::size_t server, ConnectionId connection, const std::string& name,
                               std::vector<std::string> args)
{
    std::lock_guard<std::mutex> lock(mutex_);
    CallRecord record;
    record.seq = nextSeq_++;
    record.server = static_cast<int>(server);
    record.connection = connection;
    record.name = name;
    record.args = std::move(args);
    {
        // Arguments arrive with secrets masked (MaskSecret).
        std::string line = "server " + std::to_string(server) + " conn " + std::to_string(connection) + ": " + name + "(";
        for (std::size_t i = 0; i < record.args.size(); ++i)
            line += (i ? ", " : "") + record.args[i];
        LogDebug(line + ")");
    }
    log_.push_back(std::move(record));
    // The log is for diagnosis; keep the newest calls only.
    constexpr std::size_t kMaxLog = 100000;
    if (log_.size() > kMaxLog)
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_.size() - kMaxLog / 2));

    CallDirective directive;
    for (auto it = faults_.begin(); it != faults_.end();)
    {
        const Fault& f = *it;
        const bool serverMatches = f.server < 0 || static_cast<std::size_t>(f.server) == server;
        const bool callMatches = f.call == "*" || f.call == name;
        bool fired = false;
        if (serverMatches && callMatches)
        {
            switch (f.kind)
            {
            case Fault::Kind::Refuse:
                if (directive.refuseCode == 0)
                {
                    directive.refuseCode = f.code == 0 ? code::Refused : f.code;
                    fired = true;
                }
                break;
            case Fault::Kind::Delay:
                directive.delayMs = std::max(directive.delayMs, f.delayMs);
                fired = true;
                break;
            case Fault::Kind::Silent:
                directive.silent = true;
                fired = true;
                break;
            default:
                break; // read faults act in ReadJobData
            }
        }
        if (fired && f.once)
            it = faults_.erase(it);
        else
            ++it;
    }
    return directive;
}

bool World::IsSilent(std::size_t server) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& f : faults_)
        if (f.kind == Fault::Kind::Silent && (f.server < 0 || static_cast<std::size_t>(f.server) == server))
            return true;
    return false;
}

void World::AddFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
}

void World::ClearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<Fault> World::Faults() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

std::vector<CallRecord> World::CallLog(std::uint64_t afterSeq) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CallRecord> result;
    for (const auto& r : log_)
        if (r.seq > afterSeq)
            result.push_back(r);
    return result;
}

void World::ClearCallLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

// ---------------------------------------------------------------------------
// Identity and information.

int World::Connect(std::size_t server, const std::string& user, const std::string& password,
                   const std::string& applicationName, const std::string& applicationKey,
                   const std::string& protocol) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (server >= scenario_.servers.size())
        return code::NoServer;
    const ServerProfile& profile = scenario_.servers[server];
    if (applicationName != profile.applicationName || applicationKey != profile.applicationKey ||
        protocol != profile.protocol)
        return code::BadLogin;
    auto it = profile.users.find(user);
    if (it == profile.users.end() || it->second != password)
        return code::BadLogin;
    return code::Ok;
}

int World::DictRead(std::size_t server, const std::string& dictionary, const std::string& key,
                    std::string& value) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (server >= scenario_.servers.size())
        return code::NoServer;
    return FindNested(scenario_.servers[server].dictionaries, dictionary, key, value);
}

Attributes World::Features(std::size_t server) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    CheckServer(server);
    return scenario_.servers[server].features;
}

Attributes World::ScannerAttributes(std::size_t server) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    CheckServer(server);
    return scenario_.servers[server].scannerAttributes;
}

int World::AuthId(std::size_t server, const std::string& user, const std::string& domain,
                  std::string& authId) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (server >= scenario_.servers.size())
        return code::NoServer;
    for (const auto& entry : scenario_.servers[server].authIds)
    {
        if (entry.user == user && entry.domain == domain)
        {
            authId = entry.authId;
            return code::Ok;
        }
    }
    return code::NotFound;
}

// ---------------------------------------------------------------------------
// Locale.

int World::OpenLocale(std::size_t server, const std::string& language, const std::string& encoding) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (server >= scenario_.servers.size())
        return code::NoServer;
    const ServerProfile& profile = scenario_.servers[server];
    const bool languageOk = std::find(profile.languages.begin(), profile.languages.end(), language) !=
                                profile.languages.end() ||
                            std::find(profile.languages.begin(), profile.languages.end(), "*") !=
                                profile.languages.end();
    if (!languageOk)
        return code::NotFound;
    if (std::find(profile.encodings.begin(), profile.encodings.end(), encoding) == profile.encodings.end())
        return code::BadEncoding;
    return code::Ok;
}

int World::Localize(std::size_t server, const std::string& language, const std::string& text,
                    std::string& out) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (server >= scenario_.servers.size())
        return code::NoServer;
    return FindNested(scenario_.servers[server].texts, language, text, out);
}

int World::DecodeString(std::size_t server, const std::string& fromEncoding, const std::string& text,
                        const std::string& toEncoding, std::string& out) const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        const auto& encodings = scenario_.servers[server].encodings;
        if (std::find(encodings.begin(), encodings.end(), fromEncoding) == encodings.end() ||
            std::find(encodings.begin(), encodings.end(), toEncoding) == encodings.end())
            return code::BadEncoding;
    }
    const std::string from = IconvName(fromEncoding);
    const std::string to = IconvName(toEncoding);
    if (from.empty() || to.empty())
        return code::BadEncoding;
    return Convert(from, to, text, out) ? code::Ok : code::BadEncoding;
}

// ---------------------------------------------------------------------------
// Mailboxes and jobs.

const Mailbox* World::FindMailbox(const ServerProfile& profile, const std::string& id) const
{
    for (const auto& m : profile.mailboxes)
        if (m.id == id)
            return &m;
    return nullptr;
}

std::string World::ResolveMailbox(const ServerProfile& profile, const std::string& id) const
{
    return id.empty() ? profile.sessionMailbox : id;
}

bool World::MailboxOk(const ServerProfile& profile, const std::string& id, const std::string& password) const
{
    if (id.empty())
        return true; // the session mailbox, as the default mailbox reads it
    const Mailbox* m = FindMailbox(profile, id);
    return m && m->password == password;
}

Job* World::FindJob(std::size_t server, int jobId)
{
    const auto& index = jobIndex_[server];
    auto it = index.find(jobId);
    return it == index.end() ? nullptr : &scenario_.servers[server].jobs[it->second];
}

const Job* World::FindJob(std::size_t server, int jobId) const
{
    return const_cast<World*>(this)->FindJob(server, jobId);
}

void World::IndexJobs(std::size_t server, std::size_t from)
{
    auto& index = jobIndex_[server];
    const auto& jobs = scenario_.servers[server].jobs;
    // Ids are unique on a server (the scenario and AddJob refuse repeats).
    for (std::size_t i = from; i < jobs.size(); ++i)
        index[jobs[i].id] = i;
}

bool World::KnownSizeLocked(std::size_t server, const Job& job, std::uint64_t& size) const
{
    size = job.syntheticSize;
    if (size != 0 || job.formats.empty())
        return true;
    auto it = sizes_.find(FirstRenderKey(server, job));
    if (it == sizes_.end())
        return false;
    size = it->second;
    return true;
}

std::string World::FirstRenderKey(std::size_t server, const Job& job)
{
    const std::string& first = job.formats.front();
    return RenderKey(server, job.id, first, IsDocumentFormat(first) ? 0 : 1);
}

JobEntry World::MakeEntry(const Job& job, std::uint64_t realSize)
{
    JobEntry entry;
    entry.id = job.id;
    entry.name = job.name;
    entry.size = job.sizeField == -2 ? static_cast<std::int32_t>(std::min<std::uint64_t>(realSize, INT32_MAX))
                                     : job.sizeField;
    Attributes& a = entry.attributes;
    a.emplace_back("FILENAME", job.name);
    a.emplace_back("UTF8_FILENAME", job.name);
    a.emplace_back("FILESIZE", std::to_string(realSize));
    a.emplace_back("N_PAGES", std::to_string(job.pages));
    a.emplace_back("FINISH_TIME", std::to_string(job.finishTime));
    a.emplace_back("N_FILE_FORMAT", std::to_string(job.formats.size()));
    if (!job.formats.empty())
        a.emplace_back("FILE_FORMAT", job.formats.front());
    for (std::size_t i = 0; i < job.formats.size(); ++i)
        a.emplace_back("FILE_FORMAT:" + std::to_string(i + 1), job.formats[i]);
    const bool jpegOnly = !job.formats.empty() &&
        std::all_of(job.formats.begin(), job.formats.end(), [](const std::string& f) { return f == "JPEG"; });
    a.emplace_back("IS_JPEG", jpegOnly ? "YES" : "NO");
    for (const auto& extra : job.extraAttributes)
    {
        auto it = std::find_if(a.begin(), a.end(), [&](const auto& p) { return p.first == extra.first; });
        if (it != a.end())
            it->second = extra.second;
        else
            a.push_back(extra);
    }
    for (const auto& removed : job.removeAttributes)
        a.erase(std::remove_if(a.begin(), a.end(), [&](const auto& p) { return p.first == removed; }), a.end());
    return entry;
}

int World::ListJobs(std::size_t server, const std::string& mailbox, const std::string& password,
                    std::vector<JobEntry>& out)
{
    out.clear();
    // Jobs whose size is not known yet: drawn after the lock is let go.
    std::vector<std::pair<std::size_t, Job>> unsized;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        const ServerProfile& profile = scenario_.servers[server];
        if (!MailboxOk(profile, mailbox, password))
            return code::BadMailbox;
        const std::string id = ResolveMailbox(profile, mailbox);
        for (const auto& job : profile.jobs)
        {
            if (job.mailbox != id)
                continue;
            std::uint64_t size = 0;
            if (!KnownSizeLocked(server, job, size))
                unsized.emplace_back(out.size(), job);
            out.push_back(MakeEntry(job, size));
        }
    }
    // Listing a large mailbox must not draw every job again each time: the
    // size of a rendering outlives the rendering.
    for (auto& [at, job] : unsized)
    {
        const std::string& first = job.formats.front();
        Bytes bytes = Render(server, job.id, first, IsDocumentFormat(first) ? 0 : 1);
        out[at] = MakeEntry(job, bytes ? bytes->size() : 0);
    }
    return code::Ok;
}

int World::ListEngineBoxes(std::size_t server, const std::string& user, const std::string& password,
                           std::vector<std::string>& boxes) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (server >= scenario_.servers.size())
        return code::NoServer;
    for (const auto& u : scenario_.servers[server].engineBoxUsers)
    {
        if (u.user == user && u.password == password)
        {
            boxes = u.boxes;
            return code::Ok;
        }
    }
    return code::NoEngineBox;
}

int World::ListEngineBoxJobs(std::size_t server, const std::string& user, const std::string& userPassword,
                             const std::string& mailbox, const std::string& mailboxPassword,
                             std::vector<JobEntry>& out)
{
    std::vector<std::string> boxes;
    const int rc = ListEngineBoxes(server, user, userPassword, boxes);
    if (rc != code::Ok)
        return rc;
    if (std::find(boxes.begin(), boxes.end(), mailbox) == boxes.end())
        return code::BadMailbox;
    return ListJobs(server, mailbox, mailboxPassword, out);
}

int World::NumPages(std::size_t server, int jobId, int& pages) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (server >= scenario_.servers.size())
        return code::NoServer;
    const Job* job = FindJob(server, jobId);
    if (!job)
        return code::NoJob;
    pages = job->pages;
    return code::Ok;
}

int World::IsJobInMailbox(std::size_t server, const std::string& mailbox, const std::string& password,
                          int jobId, bool& present) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (server >= scenario_.servers.size())
        return code::NoServer;
    const ServerProfile& profile = scenario_.servers[server];
    if (!MailboxOk(profile, mailbox, password))
        return code::BadMailbox;
    const Job* job = FindJob(server, jobId);
    present = job && job->mailbox == ResolveMailbox(profile, mailbox);
    return code::Ok;
}

int World::DeleteJob(std::size_t server, const std::string& mailbox, const std::string& password, int jobId)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        const ServerProfile& profile = scenario_.servers[server];
        if (!MailboxOk(profile, mailbox, password))
            return code::BadMailbox;
        const Job* job = FindJob(server, jobId);
        if (!job || job->mailbox != ResolveMailbox(profile, mailbox))
            return code::NoJob;
    }
    return RemoveJob(server, jobId, true);
}

ReadResult World::ReadJobData(std::size_t server, const std::string& mailbox, const std::string& password,
                              int jobId, const Attributes& dest, std::uint64_t offset, char* buffer,
                              std::size_t capacity)
{
    Bytes bytes;
    std::size_t start = 0;
    const ReadResult result = ReadJobData(server, mailbox, password, jobId, dest, offset, capacity, bytes, start);
    if (result.code == code::Ok && result.length > 0)
        std::memcpy(buffer, bytes->data() + start, result.length);
    return result;
}

ReadResult World::ReadJobData(std::size_t server, const std::string& mailbox, const std::string& password,
                              int jobId, const Attributes& dest, std::uint64_t offset, std::size_t capacity,
                              Bytes& out, std::size_t& start)
{
    out.reset();
    start = 0;
    ReadResult result;
    std::string format;
    long long page = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return {code::NoServer, 0, 0};
        const ServerProfile& profile = scenario_.servers[server];
        if (!MailboxOk(profile, mailbox, password))
            return {code::BadMailbox, 0, 0};
        const Job* job = FindJob(server, jobId);
        if (!job || job->mailbox != ResolveMailbox(profile, mailbox))
            return {code::NoJob, 0, 0};
        const std::string* f = FindAttribute(dest, "DEST_FORMAT:1");
        if (!f || f->empty())
            return {code::NoFormat, 0, 0};
        format = *f;
        if (const std::string* p = FindAttribute(dest, "DEST_PAGE:1"))
        {
            if (!p->empty() && (!ParseInt(*p, page) || page < 0))
                return {code::BadArgument, 0, 0};
        }
        for (auto it = faults_.begin(); it != faults_.end(); ++it)
        {
            const Fault& fault = *it;
            if ((fault.server >= 0 && static_cast<std::size_t>(fault.server) != server) ||
                (fault.call != "*" && fault.call != "SCAN_getDataInMailbox"))
                continue;
            // A read fails once the block it asks for reaches the fault's offset.
            const bool failHere = fault.kind == Fault::Kind::FailRead && offset + capacity > fault.offset;
            const bool zeroHere = fault.kind == Fault::Kind::ZeroLength && offset >= fault.offset;
            if (failHere || zeroHere)
            {
                result.code = failHere ? (fault.code == 0 ? code::ReadFailed : fault.code) : code::Ok;
                if (fault.once)
                    faults_.erase(it);
                return result;
            }
        }
    }
    Bytes bytes = Render(server, jobId, format, static_cast<int>(std::min<long long>(page, INT32_MAX)));
    if (!bytes)
        return {code::NoFormat, 0, 0};
    if (offset > bytes->size())
        return {code::BadArgument, 0, 0};
    result.length = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, bytes->size() - offset));
    start = static_cast<std::size_t>(offset);
    out = std::move(bytes);
    return result;
}

Bytes World::Render(std::size_t server, int jobId, const std::string& format, int page)
{
    Job job;
    const std::string key = RenderKey(server, jobId, format, page);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return nullptr;
        auto cached = renderings_.find(key);
        if (cached != renderings_.end())
            return cached->second;
        const Job* found = FindJob(server, jobId);
        if (!found)
            return nullptr;
        job = *found;
    }
    std::string bytes = RenderJob(job, format, page);
    if (bytes.empty())
        return nullptr;
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard<std::mutex> lock(mutex_);
    sizes_[key] = shared->size();
    // Keep the cache bounded: renderings are cheap to make again.
    if (renderings_.size() > 64)
        renderings_.clear();
    renderings_[key] = shared;
    return shared;
}

void World::ForgetJob(std::size_t server, int jobId)
{
    const std::string prefix = JobKeyPrefix(server, jobId);
    for (auto it = renderings_.lower_bound(prefix); it != renderings_.end() && it->first.rfind(prefix, 0) == 0;)
        it = renderings_.erase(it);
    for (auto it = sizes_.lower_bound(prefix); it != sizes_.end() && it->first.rfind(prefix, 0) == 0;)
        it = sizes_.erase(it);
}

// ---------------------------------------------------------------------------
// Control.

int World::AddJob(std::size_t server, Job job, int& id, bool sendEvent)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        ServerProfile& profile = scenario_.servers[server];
        if (job.id == 0)
            job.id = profile.nextJobId;
        if (FindJob(server, job.id))
            return code::BadArgument;
        if (job.mailbox.empty())
            job.mailbox = profile.sessionMailbox;
        profile.nextJobId = std::max(profile.nextJobId, job.id + 1);
        id = job.id;
        ForgetJob(server, id);
        profile.jobs.push_back(std::move(job));
        jobIndex_[server][id] = profile.jobs.size() - 1;
        ++revision_;
    }
    if (sendEvent)
        SendScanEvent(server, {scanevent::Created, id, {}});
    return code::Ok;
}

int World::ChangeJob(std::size_t server, const Job& job, bool sendEvent)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        Job* existing = FindJob(server, job.id);
        if (!existing)
            return code::NoJob;
        *existing = job;
        ++revision_;
        ForgetJob(server, job.id);
    }
    if (sendEvent)
        SendScanEvent(server, {scanevent::Created, job.id, {}});
    return code::Ok;
}

int World::RemoveJob(std::size_t server, int jobId, bool sendEvent)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        auto& jobs = scenario_.servers[server].jobs;
        auto found = jobIndex_[server].find(jobId);
        if (found == jobIndex_[server].end())
            return code::NoJob;
        const std::size_t at = found->second;
        jobIndex_[server].erase(found);
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(at));
        IndexJobs(server, at); // the jobs after it moved up by one
        ++revision_;
        ForgetJob(server, jobId);
    }
    if (sendEvent)
        SendScanEvent(server, {scanevent::Deleted, jobId, {}});
    return code::Ok;
}

std::vector<Job> World::Jobs(std::size_t server) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    CheckServer(server);
    return scenario_.servers[server].jobs;
}

void World::PushScanEvent(std::size_t server, ScanEvent event)
{
    SendScanEvent(server, event);
}

void World::PushAlert(std::size_t server, Alert alert)
{
    SendAlert(server, alert);
}

void World::PushServerEvent(std::size_t server, ServerEvent event)
{
    SendServerEvent(server, event);
}

void World::SetScannerAttributes(std::size_t server, Attributes attributes)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CheckServer(server);
        scenario_.servers[server].scannerAttributes = std::move(attributes);
        ++revision_;
    }
    SendScanEvent(server, {scanevent::ConfigChanged, 0, {}});
}

void World::SetScanScript(std::size_t server, ScanScript script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    CheckServer(server);
    scenario_.servers[server].scan = std::move(script);
    ++revision_;
}

void World::DropLinks(std::size_t server)
{
    std::vector<std::shared_ptr<ConnectionListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [id, c] : connections_)
            if (c.server == server && c.listener)
                listeners.push_back(c.listener);
    }
    Queue([listeners] {
        for (const auto& l : listeners)
            l->OnDropLink();
    });
}

Scenario World::Snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return scenario_;
}

// ---------------------------------------------------------------------------
// Events.

void World::Deliver(std::size_t server, Subscription kind,
                    std::function<void(ConnectionListener&)> deliver)
{
    // Listeners are called on the event thread without the lock held.
    Queue([this, server, kind, deliver = std::move(deliver)] {
        std::vector<std::shared_ptr<ConnectionListener>> listeners;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            listeners = Listeners(server, kind);
        }
        for (const auto& l : listeners)
            deliver(*l);
    });
}

void World::SendScanEvent(std::size_t server, const ScanEvent& event)
{
    Deliver(server, Subscription::ScanEvents, [event](ConnectionListener& l) { l.OnScanEvent(event); });
}

void World::SendAlert(std::size_t server, const Alert& alert)
{
    Deliver(server, Subscription::Alerts, [alert](ConnectionListener& l) { l.OnAlert(alert); });
}

void World::SendServerEvent(std::size_t server, const ServerEvent& event)
{
    Deliver(server, Subscription::ServerEvents, [event](ConnectionListener& l) { l.OnServerEvent(event); });
}

void World::Queue(std::function<void()> work, unsigned delayMs)
{
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        Timed item;
        item.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs);
        item.order = nextOrder_++;
        item.work = std::move(work);
        queue_.push_back(std::move(item));
    }
    queueCv_.notify_all();
}

void World::EventLoop()
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    while (!stopping_)
    {
        if (queue_.empty())
        {
            queueCv_.wait(lock);
            continue;
        }
        auto next = std::min_element(queue_.begin(), queue_.end(), [](const Timed& a, const Timed& b) {
            return a.due != b.due ? a.due < b.due : a.order < b.order;
        });
        if (next->due > std::chrono::steady_clock::now())
        {
            // A copy: the queue may grow, and move its items, while we wait.
            const auto due = next->due;
            queueCv_.wait_until(lock, due);
            continue;
        }
        std::function<void()> work = std::move(next->work);
        queue_.erase(next);
        ++running_;
        lock.unlock();
        try
        {
            work();
        }
        catch (const std::exception&)
        {
            // A listener that throws loses its event; the others still get theirs.
        }
        lock.lock();
        --running_;
        queueCv_.notify_all();
    }
}

void World::Flush()
{
    const auto now = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(queueMutex_);
    const std::uint64_t before = nextOrder_;
    queueCv_.wait(lock, [&] {
        if (stopping_)
            return true;
        if (running_ > 0)
            return false;
        return std::none_of(queue_.begin(), queue_.end(),
                            [&](const Timed& t) { return t.order < before && t.due <= now; });
    });
}

// ---------------------------------------------------------------------------
// Scans.

namespace {

std::vector<ScanStep> DefaultScript()
{
    std::vector<ScanStep> steps;
    steps.push_back({"initiate", 10, "scanning", 1, {}});
    steps.push_back({"initiate", 10, "page", 1, {}});
    steps.push_back({"finish", 10, "created", 1, {}});
    steps.push_back({"cancel", 0, "cancelled", 1, {}});
    return steps;
}

} // namespace

int World::InitiateScan(std::size_t server, ConnectionId connection, const Attributes& attributes,
                        int& scanId)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        ServerProfile& profile = scenario_.servers[server];
        if (profile.scan.busy)
            return code::Busy;
        auto it = scans_.find(server);
        if (it != scans_.end() && !it->second.ended)
            return code::Busy;
        int id;
        if (profile.scan.zeroScanId)
            id = 0;
        else if (profile.scan.fixedScanId != 0)
            id = profile.scan.fixedScanId;
        else
            id = profile.nextJobId++;
        ++revision_;
        ActiveScan scan;
        scan.id = id;
        scan.owner = connection;
        scan.generation = (it != scans_.end() ? it->second.generation : 0) + 1;
        scans_[server] = scan;
        scanId = id;
    }
    RunScanPhase(server, scanId, "initiate");
    return code::Ok;
}

int World::FinishScan(std::size_t server, int scanId)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        auto it = scans_.find(server);
        if (it == scans_.end() || it->second.ended || it->second.id != scanId || it->second.finishRequested)
            return code::NoScan;
        it->second.finishRequested = true;
    }
    RunScanPhase(server, scanId, "finish");
    return code::Ok;
}

int World::CancelScan(std::size_t server, int scanId)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        auto it = scans_.find(server);
        if (it == scans_.end() || it->second.ended || it->second.id != scanId)
            return code::NoScan;
        ++it->second.generation; // steps still pending are dropped
    }
    RunScanPhase(server, scanId, "cancel");
    return code::Ok;
}

void World::RunScanPhase(std::size_t server, int scanId, const std::string& phase)
{
    std::vector<ScanStep> steps;
    std::vector<unsigned> dues;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const ScanScript& script = scenario_.servers[server].scan;
        const std::vector<ScanStep> all = script.steps.empty() ? DefaultScript() : script.steps;
        for (const auto& s : all)
            if (s.when == phase)
                steps.push_back(s);
        if (phase == "cancel" && steps.empty())
            steps.push_back({"cancel", 0, "cancelled", 1, {}});
        ActiveScan& scan = scans_[server];
        generation = scan.generation;
        // Finishing follows the steps still pending; cancelling starts at once.
        const auto now = std::chrono::steady_clock::now();
        auto due = phase == "cancel" ? now : std::max(now, scan.lastDue);
        for (const auto& s : steps)
        {
            due += std::chrono::milliseconds(s.delayMs);
            dues.push_back(static_cast<unsigned>(
                std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
        }
        scan.lastDue = due;
    }
    for (std::size_t i = 0; i < steps.size(); ++i)
    {
        const ScanStep step = steps[i];
        Queue([this, server, scanId, generation, step] { RunScanStep(server, scanId, generation, step); },
              dues[i]);
    }
}

void World::RunScanStep(std::size_t server, int scanId, std::uint64_t generation, const ScanStep& step)
{
    ScanEvent event;
    event.scanId = scanId;
    bool createJob = false;
    Job job;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = scans_.find(server);
        if (it == scans_.end() || it->second.id != scanId || it->second.ended ||
            it->second.generation != generation)
            return;
        ActiveScan& scan = it->second;
        const std::string& e = step.event;
        if (e == "alert")
        {
            Alert alert;
            alert.type = step.alertType;
            alert.text = step.text;
            SendAlert(server, alert);
            return;
        }
        if (e == "scanning")
            event.type = scanevent::Scanning;
        else if (e == "page")
        {
            event.type = scanevent::Page;
            ++scan.pages;
        }
        else if (e == "created")
        {
            event.type = scanevent::Created;
            scan.ended = true;
            createJob = true;
        }
        else if (e == "cancelled" || e == "failed" || e == "timeout")
        {
            event.type = e == "cancelled" ? scanevent::Cancelled
                         : e == "failed"  ? scanevent::Failed
                                          : scanevent::Timeout;
            scan.ended = true;
        }
        else if (e == "deleted")
            event.type = scanevent::Deleted;
        else if (e == "config")
            event.type = scanevent::ConfigChanged;
        else if (e == "other")
            event.type = scanevent::Other;
        else
        {
            long long raw = 0;
            if (!ParseInt(e, raw))
                return; // the loader refuses these; nothing to send
            event.type = static_cast<int>(raw);
        }
        if (createJob)
        {
            const ServerProfile& profile = scenario_.servers[server];
            job = profile.scan.jobTemplate;
            job.id = scanId;
            job.mailbox = profile.sessionMailbox;
            job.pages = std::max(1, scan.pages);
            if (job.name.empty())
                job.name = "Scan" + std::to_string(scanId);
            job.finishTime = static_cast<std::int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count());
        }
    }
    if (createJob)
    {
        int id = 0;
        // An id taken already (id 0, or a fixed id used twice) replaces the older job.
        if (AddJob(server, job, id, false) == code::BadArgument)
            ChangeJob(server, job, false);
    }
    SendScanEvent(server, event);
}

} // namespace torvosim

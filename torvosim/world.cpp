/*
 * Holds the simulated servers and carries out what clients and the control channel ask of them.
 * The scenario, connections and scans are guarded by one mutex, which is let go before slow work
 * such as drawing a job. Changes to the scenario raise the revision that the state saver watches.
 * Events go through a queue, and the listeners for a subscribed event are looked up when it is
 * delivered. A scan is a series of queued script steps: starting, finishing or cancelling queues a
 * phase, and each step checks on running that its scan is still the current one.
 */
#include "torvosim/world.h"

#include "torvosim/scanscript.h"

#include "torvosim/pages.h"
#include "torvosim/simlog.h"

#include <kvnbuildsettings.h>

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace torvosim
{

// Returns the first match as a pointer into the list, so it lasts only as long as the list is
// unchanged. Null means the name is absent, which callers can tell from an empty value.
const std::string* FindAttribute(const Attributes& attributes, const std::string& name)
{
    for (const auto& [key, value] : attributes)
        if (key == name)
            return &value;
    return nullptr;
}

bool ParseInt(const std::string& text, long long& value)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and doesn't clear it on success, so an old error
    // would refuse a good number. The end check refuses trailing text: "12x" stops at the x. By
    // then value has been written, so callers must not use it after a false return.
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && end && *end == '\0';
}

namespace
{

// The iconv name of a server encoding name, empty when unknown.
std::string IconvName(const std::string& encoding)
{
    // The match is exact, so "utf-8" in lower case is unknown. UTF8NOBOM gets the same converter
    // as UTF8.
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

// Sets out only when the whole text was converted; on failure it keeps its old value. Empty text
// skips the loop and gives an empty result.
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
        // E2BIG only says that the buffer is full. iconv has moved in and inLeft past what it
        // used, so the loop goes on from there: 600 ASCII bytes to UTF-8 take rounds of 256, 256
        // and 88. Any other error, such as a broken or cut-off character, fails the whole text.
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

// A value of a map of maps (dictionary entries, localised texts), or NotFound.
template <typename Nested>
int FindNested(const Nested& maps, const std::string& outer, const std::string& inner, std::string& value)
{
    // A missing outer name and a missing inner one give the same code, and value is then left
    // alone.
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
        // Keeps the next id above the ids in use, whatever the scenario says: with jobs 3 and 7, a
        // next id of 5 becomes 8, while 20 stays 20.
        for (const auto& job : profile.jobs)
            profile.nextJobId = std::max(profile.nextJobId, job.id + 1);
    }
    // One index per server, from job id to position in its job list. It must have its full size
    // before IndexJobs writes to it.
    jobIndex_.resize(scenario_.servers.size());
    for (std::size_t server = 0; server < scenario_.servers.size(); ++server)
        IndexJobs(server, 0);
}

// The event queue goes first (declared last): nothing queued runs on a
// World that is being taken apart.
World::~World() = default;

// For methods that have no result code to return; those that have one answer NoServer instead.
// Reads the scenario without locking, so callers hold the mutex.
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

// Returns a copy, so the caller can read it without the lock, but it doesn't follow later changes.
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
    // Ids come from a counter that only goes up, so a late RemoveConnection or the owner noted in
    // an old scan can't hit a newer connection.
    const ConnectionId id = nextConnection_++;
    Connection& c = connections_[id];
    c.server = server;
    c.listener = std::move(listener);
    return id;
}

void World::RemoveConnection(ConnectionId connection)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end())
        return;
    // A scan whose client went away ends with it: its pending steps are
    // dropped and the scanner takes the next scan.
    auto scan = scans_.find(it->second.server);
    // Only the owner's leaving ends a scan; other clients of the same server come and go without
    // touching it.
    if (scan != scans_.end() && scan->second.owner == connection && !scan->second.ended)
    {
        scan->second.ended = true;
        // Queued steps carry the generation they were made with, so this makes them stale. The
        // ended entry stays in the map, and the next scan counts on from its generation.
        ++scan->second.generation;
    }
    connections_.erase(it);
}

// A change also affects events that are queued but not yet delivered, because Deliver picks its
// listeners when the event runs. An unknown connection is ignored.
void World::Subscribe(ConnectionId connection, Subscription kind, bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end())
        return;
    switch (kind)
    {
    case Subscription::ScanEvents:
        it->second.scanEvents = on;
        break;
    case Subscription::Alerts:
        it->second.alerts = on;
        break;
    case Subscription::ServerEvents:
        it->second.serverEvents = on;
        break;
    }
}

std::size_t World::ConnectionCount(std::size_t server) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [server](const auto& entry)
                                                  { return entry.second.server == server; }));
}

// The caller holds the mutex; locking it here too would deadlock in Deliver. The shared pointers
// keep the listeners alive even if their connections are removed before they are called.
std::vector<std::shared_ptr<ConnectionListener>> World::Listeners(std::size_t server, Subscription kind) const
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
    // The mask has a fixed length, so it doesn't show how long the secret is. An empty secret
    // stays empty, so that a missing password can be told from a given one.
    return secret.empty() ? std::string() : std::string("***");
}

CallDirective World::BeginCall(std::size_t server, ConnectionId connection, const std::string& name,
                               std::vector<std::string> args)
{
    return calls_.Begin(server, connection, name, std::move(args));
}

bool World::AnswerLinkCheck(std::size_t server)
{
    // A silent server leaves the check unanswered, and the counter then doesn't move.
    if (calls_.IsSilent(server))
        return false;
    ++linkChecksAnswered_;
    return true;
}

void World::AddFault(Fault fault)
{
    calls_.AddFault(std::move(fault));
}

void World::ClearFaults()
{
    calls_.ClearFaults();
}

std::vector<Fault> World::Faults() const
{
    return calls_.Faults();
}

std::vector<CallRecord> World::CallLog(std::uint64_t afterSeq) const
{
    return calls_.Log(afterSeq);
}

void World::ClearCallLog()
{
    calls_.ClearLog();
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
    // The application's name, key and protocol must all match before the user is looked at. A
    // mismatch here, an unknown user and a wrong password give the same code.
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
    // An entry "*" in the server's list admits every language. Encodings have no such wildcard.
    // The language is tested first, so when both are wrong the answer is NotFound.
    const bool languageOk =
        std::find(profile.languages.begin(), profile.languages.end(), language) != profile.languages.end() ||
        std::find(profile.languages.begin(), profile.languages.end(), "*") != profile.languages.end();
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
        // The lock covers only the look at the server's encodings. The conversion below works on
        // the arguments alone and would hold up other calls for nothing.
        const auto& encodings = scenario_.servers[server].encodings;
        if (std::find(encodings.begin(), encodings.end(), fromEncoding) == encodings.end() ||
            std::find(encodings.begin(), encodings.end(), toEncoding) == encodings.end())
            return code::BadEncoding;
    }
    const std::string from = IconvName(fromEncoding);
    const std::string to = IconvName(toEncoding);
    // A server may list an encoding that IconvName doesn't know. The caller gets BadEncoding for
    // that, as it does for text that can't be converted.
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
    // Jobs are stored under a real mailbox id, so an empty one must pass through here before it is
    // compared with job.mailbox.
    return id.empty() ? profile.sessionMailbox : id;
}

bool World::MailboxOk(const ServerProfile& profile, const std::string& id, const std::string& password) const
{
    if (id.empty())
        return true; // the session mailbox, as the default mailbox reads it
    // An unknown mailbox and a wrong password both give false. The session mailbox named by its
    // own id comes this way too and needs its password.
    const Mailbox* m = FindMailbox(profile, id);
    return m && m->password == password;
}

// The caller holds the mutex and has checked server. The pointer leads into the job vector, so
// adding or removing a job makes it invalid; use it before unlocking.
Job* World::FindJob(std::size_t server, int jobId)
{
    const auto& index = jobIndex_[server];
    auto it = index.find(jobId);
    return it == index.end() ? nullptr : &scenario_.servers[server].jobs[it->second];
}

const Job* World::FindJob(std::size_t server, int jobId) const
{
    // Shares the lookup above, which changes nothing itself; the const return type keeps callers
    // from writing through the pointer.
    return const_cast<World*>(this)->FindJob(server, jobId);
}

// Rewrites the positions of the jobs from the given one to the end; those before it must be right
// already. It adds and overwrites but doesn't drop ids, so a removed job's id must be erased by
// the caller.
void World::IndexJobs(std::size_t server, std::size_t from)
{
    auto& index = jobIndex_[server];
    const auto& jobs = scenario_.servers[server].jobs;
    // Ids are unique on a server (the scenario and AddJob refuse repeats).
    for (std::size_t i = from; i < jobs.size(); ++i)
        index[jobs[i].id] = i;
}

// Returns false when only drawing the job can tell its size. A synthetic size wins, and a job
// without formats has size 0. Otherwise the size is that of the first format, at page 0 for a
// document format and page 1 for others; ListJobs must render the same page, or the remembered
// size would never be found.
bool World::KnownSizeLocked(std::size_t server, const Job& job, std::uint64_t& size) const
{
    size = job.syntheticSize;
    if (size != 0 || job.formats.empty())
        return true;
    const std::string& first = job.formats.front();
    return renderings_.Size(server, job.id, first, IsDocumentFormat(first) ? 0 : 1, size);
}

JobEntry World::MakeEntry(const Job& job, std::uint64_t realSize)
{
    JobEntry entry;
    entry.id = job.id;
    entry.name = job.name;
    // This field has 32 bits, while FILESIZE below carries the full number: 3000000000 bytes give
    // 2147483647 here. A job's sizeField replaces only this field, not the attribute.
    entry.size = job.sizeField ? *job.sizeField
                               : static_cast<std::int32_t>(std::min<std::uint64_t>(realSize, INT32_MAX));
    Attributes& a = entry.attributes;
    a.emplace_back("FILENAME", job.name);
    a.emplace_back("UTF8_FILENAME", job.name);
    a.emplace_back("FILESIZE", std::to_string(realSize));
    a.emplace_back("N_PAGES", std::to_string(job.pages));
    a.emplace_back("FINISH_TIME", std::to_string(job.finishTime));
    a.emplace_back("N_FILE_FORMAT", std::to_string(job.formats.size()));
    if (!job.formats.empty())
        a.emplace_back("FILE_FORMAT", job.formats.front());
    // The numbered names count from 1. Formats JPEG and PDF give FILE_FORMAT and FILE_FORMAT:1 as
    // JPEG, FILE_FORMAT:2 as PDF, and N_FILE_FORMAT as 2.
    for (std::size_t i = 0; i < job.formats.size(); ++i)
        a.emplace_back("FILE_FORMAT:" + std::to_string(i + 1), job.formats[i]);
    // all_of is true for an empty list, so without the first test a job with no formats would be
    // reported as JPEG.
    const bool jpegOnly =
        !job.formats.empty() &&
        std::all_of(job.formats.begin(), job.formats.end(), [](const std::string& f) { return f == "JPEG"; });
    a.emplace_back("IS_JPEG", jpegOnly ? "YES" : "NO");
    // Extra attributes replace computed ones in place and otherwise go to the end. Removal comes
    // last, so it can take out computed and extra attributes alike.
    for (const auto& extra : job.extraAttributes)
    {
        auto it = std::find_if(a.begin(), a.end(), [&](const auto& p) { return p.first == extra.first; });
        if (it != a.end())
            it->second = extra.second;
        else
            a.push_back(extra);
    }
    for (const auto& removed : job.removeAttributes)
        a.erase(std::remove_if(a.begin(), a.end(), [&](const auto& p) { return p.first == removed; }),
                a.end());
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
            // The entry is listed with size 0 for now, and its index is noted before it is pushed,
            // so the third job listed gets 2. The job is copied because the vector may change once
            // the lock is gone.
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
        // Render takes the lock itself, so this must run after the block above. If the job was
        // deleted meanwhile or draws to nothing, Render returns null and the entry stays with size
        // 0.
        Bytes bytes = Render(server, job.id, first, IsDocumentFormat(first) ? 0 : 1);
        // The entry is made anew, since the size also appears in its FILESIZE attribute.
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
        // A wrong password is answered like an unknown user, and boxes then stays as it was.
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
    // The user must have this mailbox in the list, and ListJobs then checks the mailbox's own
    // password as well. The id is compared as given: an empty one isn't turned into the session
    // mailbox first. Returns before ListJobs leave out uncleared.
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
    // A job that doesn't exist gives Ok with present false, whereas NumPages answers NoJob for it.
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
        // A job in another mailbox is reported as if it didn't exist.
        if (!job || job->mailbox != ResolveMailbox(profile, mailbox))
            return code::NoJob;
    }
    // RemoveJob locks the same mutex, which can't be taken twice, so the block above has to end
    // first. If another thread deletes the job in between, RemoveJob answers NoJob.
    return RemoveJob(server, jobId, true);
}

ReadResult World::ReadJobData(std::size_t server, const std::string& mailbox, const std::string& password,
                              int jobId, const Attributes& dest, std::uint64_t offset, char* buffer,
                              std::size_t capacity)
{
    Bytes bytes;
    std::size_t start = 0;
    const ReadResult result =
        ReadJobData(server, mailbox, password, jobId, dest, offset, capacity, bytes, start);
    // bytes may be null when the length is 0, so both tests come before it is used. The shared
    // pointer keeps the rendering alive during the copy, even if the job is deleted. buffer must
    // have room for capacity bytes.
    if (result.code == code::Ok && result.length > 0)
        std::memcpy(buffer, bytes->data() + start, result.length);
    return result;
}

ReadResult World::ReadJobData(std::size_t server, const std::string& mailbox, const std::string& password,
                              int jobId, const Attributes& dest, std::uint64_t offset, std::size_t capacity,
                              Bytes& out, std::size_t& start)
{
    // This form copies no data: the caller gets the shared rendering and the position to read
    // from. Both are reset first, so after an error out is null and start is 0.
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
            // A missing or empty page leaves page at 0. Text that is no whole number, or a
            // negative one, is refused.
            if (!p->empty() && (!ParseInt(*p, page) || page < 0))
                return {code::BadArgument, 0, 0};
        }
    }
    // Read faults come after the checks above, so a request with a wrong mailbox, job or page gets
    // its own error first. They come before Render, so a faulted read draws nothing.
    if (calls_.ReadFault(server, offset, capacity, result.code))
        return result;
    // The page is capped before it is narrowed: 4294967297 becomes 2147483647, where a plain cast
    // would typically wrap round to page 1.
    Bytes bytes = Render(server, jobId, format, static_cast<int>(std::min<long long>(page, INT32_MAX)));
    if (!bytes)
        return {code::NoFormat, 0, 0};
    // An offset equal to the size is the normal end of the data and gives Ok with length 0. With
    // 1000 bytes and a capacity of 400, offsets 0, 400 and 800 give 400, 400 and 200 bytes, 1000
    // gives none, and 1001 is refused.
    if (offset > bytes->size())
        return {code::BadArgument, 0, 0};
    result.length = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, bytes->size() - offset));
    start = static_cast<std::size_t>(offset);
    out = std::move(bytes);
    return result;
}

// Returns the cached rendering or draws it. Null stands for an unknown server or job and for a job
// that has nothing in this format and page; ReadJobData turns it into NoFormat.
Bytes World::Render(std::size_t server, int jobId, const std::string& format, int page)
{
    Job job;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return nullptr;
        if (Bytes cached = renderings_.Find(server, jobId, format, page))
            return cached;
        const Job* found = FindJob(server, jobId);
        if (!found)
            return nullptr;
        // Copied so that RenderJob can run without the lock while other threads change or delete
        // the job.
        job = *found;
    }
    std::string bytes = RenderJob(job, format, page);
    if (bytes.empty())
        return nullptr;
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    renderings_.Store(server, jobId, format, page, shared);
    return shared;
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
        // Id 0 asks for the next free id. Any other id is kept, and refused below if a job has it
        // already.
        if (job.id == 0)
            job.id = profile.nextJobId;
        if (FindJob(server, job.id))
            return code::BadArgument;
        if (job.mailbox.empty())
            job.mailbox = profile.sessionMailbox;
        // Explicit ids push the counter on too: with 5 next, adding job 9 makes it 10, while
        // adding job 3 leaves it at 5.
        profile.nextJobId = std::max(profile.nextJobId, job.id + 1);
        id = job.id;
        // An earlier job may have had this id, and its renderings must not be served for the new
        // one.
        renderings_.Forget(server, id);
        profile.jobs.push_back(std::move(job));
        jobIndex_[server][id] = profile.jobs.size() - 1;
        // StateSaver compares this number to decide whether to save. A change to the scenario that
        // didn't raise it would stay unsaved until the next one that does, or until the saver
        // stops.
        ++revision_;
    }
    // RunScanStep passes false here, because it sends the scan's own event once the job is in
    // place.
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
        // The whole job is replaced, mailbox included; unlike AddJob, this doesn't fill in an
        // empty mailbox. Id and position stay the same, so the index needs no update.
        Job* existing = FindJob(server, job.id);
        if (!existing)
            return code::NoJob;
        *existing = job;
        ++revision_;
        renderings_.Forget(server, job.id);
    }
    // Listeners see a changed job as Created, just like a new one.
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
        // The position is copied out first, because erasing the index entry makes found invalid.
        // With jobs 4, 5 and 6 at positions 0, 1 and 2, removing 5 erases position 1, and
        // IndexJobs from 1 then moves job 6 to position 1.
        const std::size_t at = found->second;
        jobIndex_[server].erase(found);
        jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(at));
        IndexJobs(server, at); // the jobs after it moved up by one
        ++revision_;
        renderings_.Forget(server, jobId);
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
    // The event carries no attributes; ScannerAttributes gives the new ones.
    SendScanEvent(server, {scanevent::ConfigChanged, 0, {}});
}

void World::SetScanScript(std::size_t server, ScanScript script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    CheckServer(server);
    // Steps already queued are copies and run as they were. The job template is read only when a
    // step creates the job, so a scan under way takes the new template.
    scenario_.servers[server].scan = std::move(script);
    ++revision_;
}

void World::DropLinks(std::size_t server)
{
    std::vector<std::shared_ptr<ConnectionListener>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Every listener of the server is told, whatever it subscribed to. They are picked now and
        // not at delivery, so a connection made after this call keeps its link.
        for (const auto& [id, c] : connections_)
            if (c.server == server && c.listener)
                listeners.push_back(c.listener);
    }
    Queue(
        [listeners]
        {
            for (const auto& l : listeners)
                l->OnDropLink();
        });
}

Scenario World::Snapshot() const
{
    // Jobs and the next id are copied under one lock, so a saved state is consistent. Connections
    // and running scans are kept outside the scenario and are not part of the copy.
    std::lock_guard<std::mutex> lock(mutex_);
    return scenario_;
}

// ---------------------------------------------------------------------------
// Events.

void World::Deliver(std::size_t server, Subscription kind, std::function<void(ConnectionListener&)> deliver)
{
    // Listeners are called on the event thread without the lock held.
    Queue(
        [this, server, kind, deliver = std::move(deliver)]
        {
            // Looked up only now, so connections that left or unsubscribed since the event was
            // queued are passed over. The lock ends with the inner block, because a listener may
            // call back into this World, which would lock again.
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
    // The event is captured by value, since the caller's object may be gone when the queue gets to
    // it.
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
    events_.Queue(std::move(work), delayMs);
}

void World::Flush()
{
    events_.Flush();
}

// ---------------------------------------------------------------------------
// Scans.

int World::InitiateScan(std::size_t server, ConnectionId connection, const Attributes& attributes,
                        int& scanId)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server >= scenario_.servers.size())
            return code::NoServer;
        ServerProfile& profile = scenario_.servers[server];
        // Two things make the scanner busy: the script says so, or an earlier scan on this server
        // hasn't ended, whichever connection owns it.
        if (profile.scan.busy)
            return code::Busy;
        auto it = scans_.find(server);
        if (it != scans_.end() && !it->second.ended)
            return code::Busy;
        // By default a scan draws on the job counter, since the job it creates takes the scan's
        // id. With 8 next, the scan is 8 and the counter goes to 9, even if no job comes of it.
        // The script's zero id goes before its fixed one.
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
        // Counting on from the last scan keeps that scan's leftover steps out, even when a fixed
        // id makes both ids equal. After generation 4 comes 5; a server's first scan has 1.
        scan.generation = (it != scans_.end() ? it->second.generation : 0) + 1;
        scans_[server] = scan;
        scanId = id;
    }
    // Needs the lock released, as RunScanPhase takes it. A step without delay may run before this
    // method returns, so a client can see an event before it has the scan id.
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
        // A scan can be finished once; the flag makes a second request NoScan, so the finish steps
        // aren't queued twice.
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
        // Raised before RunScanPhase reads it, so the cancel steps carry the new number and pass
        // the check. The scan isn't marked as ended here: that is left to a step that ends it, and
        // until then InitiateScan answers Busy.
        ++it->second.generation; // steps still pending are dropped
    }
    RunScanPhase(server, scanId, "cancel");
    return code::Ok;
}

// Queues the steps of one phase, each with its delay from now. The caller has checked the server
// and made sure that it has a scan; the lookup below would otherwise create an empty one.
void World::RunScanPhase(std::size_t server, int scanId, const std::string& phase)
{
    std::vector<ScanStep> steps;
    std::vector<unsigned> dues;
    std::uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        steps = PhaseSteps(scenario_.servers[server].scan, phase);
        ActiveScan& scan = scans_[server];
        generation = scan.generation;
        // Finishing follows the steps still pending; cancelling starts at once.
        const auto now = std::chrono::steady_clock::now();
        // Say the initiate steps have delays of 100 and 200 ms: they are due at 100 and 300, and
        // lastDue is 300. A finish step of 50 ms asked for at 150 is due at 350, so it is queued
        // with 200. A cancel step of 50 ms at that moment is due at 200.
        auto due = phase == "cancel" ? now : std::max(now, scan.lastDue);
        for (const auto& s : steps)
        {
            // Delays add up: each one counts from the step before it, not from the start of the
            // phase.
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
    Job job;
    // Alerts have no scan event to read and are handled on their own below.
    const StepEvent what = step.event == "alert" ? StepEvent() : ReadStepEvent(step.event);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = scans_.find(server);
        // Steps can't be taken back out of the queue, so each one checks here whether it still
        // counts. It is dropped if its scan has ended, was replaced, or moved on to another
        // generation through a cancel.
        if (it == scans_.end() || it->second.id != scanId || it->second.ended ||
            it->second.generation != generation)
            return;
        ActiveScan& scan = it->second;
        if (step.event == "alert")
        {
            Alert alert;
            alert.type = step.alertType;
            alert.text = step.text;
            // This only queues the alert; the listeners are looked up later on the event thread,
            // so holding the lock here is no problem.
            SendAlert(server, alert);
            return;
        }
        if (!what.valid)
            return;
        event.type = what.type;
        if (what.countsPage)
            ++scan.pages;
        // Set before the event is sent, so a client that hears of the end can start its next scan
        // at once. Steps of this scan still in the queue are dropped by the check above.
        if (what.endsScan)
            scan.ended = true;
        if (what.createsJob)
        {
            const ServerProfile& profile = scenario_.servers[server];
            job = profile.scan.jobTemplate;
            job.id = scanId;
            job.mailbox = profile.sessionMailbox;
            // The pages counted so far replace the template's number, with at least one: three
            // page steps give 3, and none gives 1.
            job.pages = std::max(1, scan.pages);
            if (job.name.empty())
                job.name = "Scan" + std::to_string(scanId);
            // Seconds since 1970, taken when this step runs; a time in the template is
            // overwritten.
            job.finishTime =
                static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
        }
    }
    if (what.createsJob)
    {
        // AddJob and ChangeJob lock the mutex themselves, so the job is filled in under the lock
        // and stored after it. AddJob's BadArgument means just that the id is taken.
        int id = 0;
        // An id taken already (id 0, or a fixed id used twice) replaces the older job.
        if (AddJob(server, job, id, false) == code::BadArgument)
            ChangeJob(server, job, false);
    }
    // Sent last, so that a client told of the new job finds it when it lists the mailbox.
    SendScanEvent(server, event);
}

} // namespace torvosim

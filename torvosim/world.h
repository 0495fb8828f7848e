// The simulated servers' state: what every server serves, the jobs in its
// mailboxes, the scans in progress, the connections that listen for pushed
// events, the faults to inject and the log of calls.
//
// One World serves every server of one simulator process. Every public member
// is thread-safe. Events are handed to listeners on the World's own event
// thread, never on the thread that called into the World, and never while the
// World's lock is held, so a listener may call back into the World.

#pragma once

#include "torvosim/callbook.h"
#include "torvosim/eventqueue.h"
#include "torvosim/rendercache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace torvosim
{

// Ordered name/value pairs as the server lists them (duplicates allowed).
using Attributes = std::vector<std::pair<std::string, std::string>>;

// The value of the first pair named `name`, or nullptr.
const std::string* FindAttribute(const Attributes& attributes, const std::string& name);

// A whole decimal number in range (sign allowed), with nothing around it.
bool ParseInt(const std::string& text, long long& value);

// Scan event types as the server sends them.
namespace scanevent
{
constexpr int Created = 0;
constexpr int Deleted = 1;
constexpr int Cancelled = 2;
constexpr int Failed = 3;
constexpr int Other = 4;
constexpr int Scanning = 5;
constexpr int Timeout = 6;
constexpr int ConfigChanged = 7;
constexpr int Page = 8;
} // namespace scanevent

// ---------------------------------------------------------------------------
// The model: plain data, as a scenario describes it and a state file keeps it.

struct Mailbox
{
    std::string id;       // the name the server knows it by (its auth id)
    std::string password; // empty: no password
};

// DOMAIN\user names the server maps to a mailbox id (AUTH_getAuthIDEx).
struct AuthEntry
{
    std::string domain;
    std::string user;
    std::string authId;
};

// A user of the engine box (the per-user box store) and the boxes it sees.
// A user with an empty name and password stands for anonymous access.
struct EngineBoxUser
{
    std::string user;
    std::string password;
    std::vector<std::string> boxes; // mailbox ids
};

struct Job
{
    int id = 0;          // unique on its server
    std::string mailbox; // mailbox id; the session mailbox's id for scans
    std::string name;    // FILENAME and UTF8_FILENAME
    int pages = 1;
    std::vector<std::string> formats{"PDF", "TIFF", "JPEG"}; // FILE_FORMAT, FILE_FORMAT:n
    std::int64_t finishTime = 0;                             // FINISH_TIME, seconds since 1970
    std::string colorMode = "COLOR"; // COLOR, GRAY or BLACK_WHITE: how pages are drawn
    int widthPx = 160;               // page image size
    int heightPx = 220;
    int dpi = 100;
    std::uint64_t syntheticSize = 0;           // >0: every format/page answers this many
                                               // deterministic bytes instead of a real file
    std::optional<std::int32_t> sizeField;     // the entry's size field; none: the real size
    Attributes extraAttributes;                // replace or add listed attributes
    std::vector<std::string> removeAttributes; // listed attributes left out
};

// One step of a scripted scan.
struct ScanStep
{
    std::string when = "initiate"; // "initiate", "finish" or "cancel": what starts it
    unsigned delayMs = 0;          // after the previous step of the same phase
    std::string event;             // scanning, page, created, cancelled, failed, timeout,
                                   // deleted, config, other, alert, or a number (raw type)
    int alertType = 1;             // for "alert"
    std::string text;              // for "alert"
};

struct ScanScript
{
    bool busy = false;           // SCAN_initiateScan always answers Busy
    int fixedScanId = 0;         // non-zero: the id initiate gives (0 itself via zeroScanId)
    bool zeroScanId = false;     // initiate gives the id 0
    std::vector<ScanStep> steps; // empty: the default script (docs/torvosim.md)
    Job jobTemplate;             // formats, colour, size of the job a scan creates
};

struct ServerProfile
{
    std::string address; // 127.0.0.x
    std::string name = "Torvo Server";
    std::string model = "Torvo 4500";
    std::string timeZone = "(UTC-05:00) Eastern Time -0500";
    std::map<std::string, std::map<std::string, std::string>> dictionaries; // QM5_SYSTEM, ...
    Attributes features;                                                    // FEAT_getFeatureList
    std::string applicationName = "Kavenna";
    std::string applicationKey; // empty: the suite's build setting
    std::string protocol = "trpc";
    std::map<std::string, std::string> users{{"guest", ""}}; // connect logins
    std::vector<std::string> languages{"en"};                // accepted by LOCL_openSession
    std::vector<std::string> encodings{"UTF8", "UTF8NOBOM", "ISO8859_1", "SJIS"};
    std::map<std::string, std::map<std::string, std::string>> texts; // language -> text -> localised
    Attributes scannerAttributes;                                    // SCAN_serverAttributes
    std::vector<Mailbox> mailboxes;
    std::vector<AuthEntry> authIds;
    std::vector<EngineBoxUser> engineBoxUsers;
    std::string sessionMailbox; // mailbox id where remote scans are filed;
                                // listing the empty mailbox id lists it too
    std::vector<Job> jobs;
    int nextJobId = 1; // ids given to new jobs and scans
    ScanScript scan;
};

struct Scenario
{
    std::vector<ServerProfile> servers;
};

// ---------------------------------------------------------------------------
// What travels to listeners.

struct ScanEvent
{
    int type = 0;
    int scanId = 0;
    Attributes attributes;
};

struct Alert
{
    int type = 1;
    std::string text;
    int field0 = 0; // opaque values the record carries
    int field20 = 0;
};

struct ServerEvent
{
    int type = 0;
    Attributes attributes;
};

// What the protocol side registers per connection. Called on the World's
// event thread; implementations post to their own executor and return.
class ConnectionListener
{
public:
    virtual ~ConnectionListener() = default;
    virtual void OnScanEvent(const ScanEvent& event) = 0;
    virtual void OnAlert(const Alert& alert) = 0;
    virtual void OnServerEvent(const ServerEvent& event) = 0;
    // The link is to be dropped now (injected fault): close the socket.
    virtual void OnDropLink() = 0;
};

enum class Subscription
{
    ScanEvents,
    Alerts,
    ServerEvents
};

// One entry of a job listing.
struct JobEntry
{
    int id = 0;
    std::int32_t size = 0; // the entry's own size field
    std::string name;
    Attributes attributes;
};

struct ReadResult
{
    int code = 0;
    std::size_t length = 0; // bytes written to the buffer
    unsigned delayMs = 0;   // answer after this delay
};

class World
{
public:
    explicit World(Scenario scenario);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Servers.
    std::size_t ServerCount() const;
    std::optional<std::size_t> FindServer(const std::string& address) const;
    std::string Address(std::size_t server) const;
    ServerProfile Profile(std::size_t server) const; // a copy

    // Connections and pushed events.
    ConnectionId AddConnection(std::size_t server, std::shared_ptr<ConnectionListener> listener);
    void RemoveConnection(ConnectionId connection);
    void Subscribe(ConnectionId connection, Subscription kind, bool on);
    std::size_t ConnectionCount(std::size_t server) const;

    // Logs a call and says how to answer it (faults). Secrets in args must be
    // masked by the caller with MaskSecret. connection is 0 before connect.
    CallDirective BeginCall(std::size_t server, ConnectionId connection, const std::string& name,
                            std::vector<std::string> args);
    static std::string MaskSecret(const std::string& secret); // "" or "***"
    // A client's link check: answered (true) unless a Silent fault holds for
    // the server. The answered ones are counted.
    bool AnswerLinkCheck(std::size_t server);
    // How many link checks have been answered so far, by all servers.
    std::uint64_t LinkChecksAnswered() const { return linkChecksAnswered_.load(); }

    // Identity and information.
    int Connect(std::size_t server, const std::string& user, const std::string& password,
                const std::string& applicationName, const std::string& applicationKey,
                const std::string& protocol) const;
    int DictRead(std::size_t server, const std::string& dictionary, const std::string& key,
                 std::string& value) const;
    Attributes Features(std::size_t server) const;
    Attributes ScannerAttributes(std::size_t server) const;
    int AuthId(std::size_t server, const std::string& user, const std::string& domain,
               std::string& authId) const;

    // Locale.
    int OpenLocale(std::size_t server, const std::string& language, const std::string& encoding) const;
    // The server's text for `text` in `language`; NotFound when it has none.
    int Localize(std::size_t server, const std::string& language, const std::string& text,
                 std::string& out) const;
    int DecodeString(std::size_t server, const std::string& fromEncoding, const std::string& text,
                     const std::string& toEncoding, std::string& out) const;

    // Mailboxes and jobs. An empty mailbox id means the session mailbox.
    int ListJobs(std::size_t server, const std::string& mailbox, const std::string& password,
                 std::vector<JobEntry>& out);
    int ListEngineBoxes(std::size_t server, const std::string& user, const std::string& password,
                        std::vector<std::string>& boxes) const;
    int ListEngineBoxJobs(std::size_t server, const std::string& user, const std::string& userPassword,
                          const std::string& mailbox, const std::string& mailboxPassword,
                          std::vector<JobEntry>& out);
    int NumPages(std::size_t server, int jobId, int& pages) const;
    int IsJobInMailbox(std::size_t server, const std::string& mailbox, const std::string& password, int jobId,
                       bool& present) const;
    // Removes the job and sends the deleted event (scan event Deleted).
    int DeleteJob(std::size_t server, const std::string& mailbox, const std::string& password, int jobId);
    // Up to capacity bytes from offset of the rendering that dest asks for
    // (DEST_FORMAT:1, DEST_PAGE:1; page 0 is the whole job for PDF, TIFF, XPS
    // and their compact forms). Length 0 at the end.
    ReadResult ReadJobData(std::size_t server, const std::string& mailbox, const std::string& password,
                           int jobId, const Attributes& dest, std::uint64_t offset, char* buffer,
                           std::size_t capacity);
    // The same read without a copy: on success `bytes` holds the rendering and
    // the block is bytes->data() + start, result.length bytes long.
    ReadResult ReadJobData(std::size_t server, const std::string& mailbox, const std::string& password,
                           int jobId, const Attributes& dest, std::uint64_t offset, std::size_t capacity,
                           Bytes& bytes, std::size_t& start);

    // Remote scans.
    int InitiateScan(std::size_t server, ConnectionId connection, const Attributes& attributes, int& scanId);
    int FinishScan(std::size_t server, int scanId);
    int CancelScan(std::size_t server, int scanId);

    // ---- Control (tests, demo, torvoctl) ----
    int AddJob(std::size_t server, Job job, int& id, bool sendEvent = true); // id 0: next id
    int ChangeJob(std::size_t server, const Job& job, bool sendEvent = true);
    int RemoveJob(std::size_t server, int jobId, bool sendEvent = true);
    std::vector<Job> Jobs(std::size_t server) const;
    void PushScanEvent(std::size_t server, ScanEvent event);
    void PushAlert(std::size_t server, Alert alert);
    void PushServerEvent(std::size_t server, ServerEvent event);
    void SetScannerAttributes(std::size_t server, Attributes attributes); // sends config changed
    void SetScanScript(std::size_t server, ScanScript script);
    void AddFault(Fault fault);
    void ClearFaults();
    std::vector<Fault> Faults() const;
    void DropLinks(std::size_t server); // every connection of the server
    std::vector<CallRecord> CallLog(std::uint64_t afterSeq = 0) const;
    void ClearCallLog();
    Scenario Snapshot() const; // the current state, for the state file
    // Grows with every change of the state a snapshot holds (jobs, ids,
    // attributes, scripts), so a saver can tell when to write.
    std::uint64_t Revision() const { return revision_.load(); }

    // The bytes of one rendering (format text as the server knows it, page 0
    // for the whole job); empty when not offered.
    Bytes Render(std::size_t server, int jobId, const std::string& format, int page);

    // Waits until every event queued so far has been handed to listeners.
    void Flush();

private:
    struct Connection
    {
        std::size_t server = 0;
        std::shared_ptr<ConnectionListener> listener;
        bool scanEvents = false;
        bool alerts = false;
        bool serverEvents = false;
    };
    struct ActiveScan
    {
        int id = 0;
        ConnectionId owner = 0;
        int pages = 0;
        bool ended = false;
        bool finishRequested = false;
        std::uint64_t generation = 0;                    // steps of older phases are dropped
        std::chrono::steady_clock::time_point lastDue{}; // a new phase runs after this
    };

    void CheckServer(std::size_t server) const;
    const Mailbox* FindMailbox(const ServerProfile& profile, const std::string& id) const;
    std::string ResolveMailbox(const ServerProfile& profile, const std::string& id) const;
    bool MailboxOk(const ServerProfile& profile, const std::string& id, const std::string& password) const;
    // Jobs are found through jobIndex_ (lock held).
    Job* FindJob(std::size_t server, int jobId);
    const Job* FindJob(std::size_t server, int jobId) const;
    void IndexJobs(std::size_t server, std::size_t from); // positions from `from` on
    // The size of the job's first rendering when known without drawing it (lock held).
    bool KnownSizeLocked(std::size_t server, const Job& job, std::uint64_t& size) const;
    static JobEntry MakeEntry(const Job& job, std::uint64_t realSize);
    void Queue(std::function<void()> work, unsigned delayMs = 0);
    void SendScanEvent(std::size_t server, const ScanEvent& event);
    void SendAlert(std::size_t server, const Alert& alert);
    void SendServerEvent(std::size_t server, const ServerEvent& event);
    std::vector<std::shared_ptr<ConnectionListener>> Listeners(std::size_t server, Subscription kind) const;
    // Queues a call of deliver for every listener of the server subscribed to kind.
    void Deliver(std::size_t server, Subscription kind, std::function<void(ConnectionListener&)> deliver);
    void RunScanPhase(std::size_t server, int scanId, const std::string& phase);
    void RunScanStep(std::size_t server, int scanId, std::uint64_t generation, const ScanStep& step);

    mutable std::mutex mutex_;
    Scenario scenario_;
    std::atomic<std::uint64_t> revision_{0};
    std::atomic<std::uint64_t> linkChecksAnswered_{0};
    std::map<ConnectionId, Connection> connections_;
    ConnectionId nextConnection_ = 1;
    CallBook calls_;
    std::vector<std::unordered_map<int, std::size_t>> jobIndex_; // per server: job id -> position in jobs
    std::map<std::size_t, ActiveScan> scans_;                    // by server
    RenderCache renderings_;
    // Last: destroyed first, so its thread stops before the state it uses goes.
    EventQueue events_;
};

} // namespace torvosim

// The calls the simulated servers were asked (the call log) and the faults
// injected into them: which calls are refused, delayed or unanswered, and
// which data reads fail. Thread-safe.

#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace torvosim
{

// Result codes the World gives back. 0 is success everywhere.
namespace code
{
constexpr int Ok = 0;
constexpr int Refused = -1;      // generic refusal, default of injected faults
constexpr int BadArgument = -2;  // malformed or missing argument
constexpr int Busy = -6;         // a scan is already running (SCAN_initiateScan)
constexpr int NoServer = -10;    // no simulated server at that index or address
constexpr int BadLogin = -11;    // user, password or application refused at connect
constexpr int BadMailbox = -12;  // unknown mailbox or wrong mailbox password
constexpr int NoJob = -13;       // the job is not in that mailbox
constexpr int NoFormat = -14;    // the job is not offered in that format or page
constexpr int NotFound = -15;    // dictionary entry, auth id, locale text missing
constexpr int NoScan = -16;      // unknown scan id or scan already ended
constexpr int ReadFailed = -17;  // injected failure of a data read
constexpr int BadEncoding = -18; // unknown encoding or text that does not convert
constexpr int NoEngineBox = -19; // engine box disabled or its user refused
constexpr int TooLarge = -20;    // the answer does not fit in one frame
} // namespace code

using ConnectionId = std::uint64_t; // 0 is never a connection

// ---------------------------------------------------------------------------
// Fault injection.

struct Fault
{
    enum class Kind
    {
        Refuse,     // the call answers `code`
        Delay,      // the call (or each data block) is answered after delayMs
        FailRead,   // a data read at or past `offset` answers `code`
        ZeroLength, // data reads answer length 0
        Silent,     // the server stops answering anything (calls and link checks)
    };
    Kind kind = Kind::Refuse;
    std::string call = "*"; // call name, or "*" for every call
    int server = -1;        // server index, -1 for all
    int code = code::Refused;
    bool once = false; // removed after it fired once
    unsigned delayMs = 0;
    std::uint64_t offset = 0;
};

// What the protocol side does with one call (from BeginCall).
struct CallDirective
{
    int refuseCode = 0;   // non-zero: answer this code without doing the call
    unsigned delayMs = 0; // answer after this delay (without blocking other connections)
    bool silent = false;  // send no answer at all
};

struct CallRecord
{
    std::uint64_t seq = 0;
    int server = -1;
    ConnectionId connection = 0;
    std::string name;
    std::vector<std::string> args;
};

class CallBook
{
public:
    // Logs a call and says how to answer it.
    CallDirective Begin(std::size_t server, ConnectionId connection, const std::string& name,
                        std::vector<std::string> args);
    // True while a Silent fault holds for the server.
    bool IsSilent(std::size_t server) const;
    // The read fault that a data read of [offset, offset + capacity) meets:
    // true with the read's result code (Ok for a zero-length answer).
    bool ReadFault(std::size_t server, std::uint64_t offset, std::size_t capacity, int& result);

    void AddFault(Fault fault);
    void ClearFaults();
    std::vector<Fault> Faults() const;
    std::vector<CallRecord> Log(std::uint64_t afterSeq = 0) const;
    void ClearLog();

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
    std::vector<CallRecord> log_;
    std::uint64_t nextSeq_ = 1;
};

} // namespace torvosim

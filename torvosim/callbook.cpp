/*
 * Keeps a numbered log of calls and a list of injected faults under one mutex, and tells the
 * caller how a call is to be answered. Begin logs first and then folds the matching faults into
 * one directive, so a refused or unanswered call is in the log as well. Begin passes over the two
 * read fault kinds; they wait in the list until ReadFault meets a data read that they apply to.
 * Log and Faults return copies, so a caller holds no reference into the guarded vectors.
 */
#include "torvosim/callbook.h"

#include "torvosim/simlog.h"

#include <algorithm>

namespace torvosim
{

CallDirective CallBook::Begin(std::size_t server, ConnectionId connection, const std::string& name,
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
        std::string line =
            "server " + std::to_string(server) + " conn " + std::to_string(connection) + ": " + name + "(";
        for (std::size_t i = 0; i < record.args.size(); ++i)
            line += (i ? ", " : "") + record.args[i];
        LogDebug(line + ")");
    }
    log_.push_back(std::move(record));
    // The log is for diagnosis; keep the newest calls only.
    constexpr std::size_t kMaxLog = 100000;
    // Half the limit goes at once because erasing at the front moves the remaining records. With
    // 100001 records the oldest 50001 are erased and 50000 stay, so the next trim is about 50000
    // calls away.
    if (log_.size() > kMaxLog)
        log_.erase(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(log_.size() - kMaxLog / 2));

    CallDirective directive;
    for (auto it = faults_.begin(); it != faults_.end();)
    {
        const Fault& f = *it;
        // The sign is tested before the cast, since -1 cast to size_t would be a huge index
        // instead of "all servers".
        const bool serverMatches = f.server < 0 || static_cast<std::size_t>(f.server) == server;
        const bool callMatches = f.call == "*" || f.call == name;
        bool fired = false;
        if (serverMatches && callMatches)
        {
            switch (f.kind)
            {
            case Fault::Kind::Refuse:
                // The first matching Refuse fault in the list wins. A later one does not count as
                // fired, so if it is marked once it stays for a following call.
                if (directive.refuseCode == 0)
                {
                    // A refuseCode of 0 means "not refused", so a fault with code 0 is turned into
                    // Refused.
                    directive.refuseCode = f.code == 0 ? code::Refused : f.code;
                    fired = true;
                }
                break;
            case Fault::Kind::Delay:
                // Delays do not add up: faults of 200 and 500 ms give 500, and both count as
                // fired.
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

// Only looks: a Silent fault marked once is not used up here, but by the Begin call that it fires
// on.
bool CallBook::IsSilent(std::size_t server) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& f : faults_)
        if (f.kind == Fault::Kind::Silent && (f.server < 0 || static_cast<std::size_t>(f.server) == server))
            return true;
    return false;
}

void CallBook::AddFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
}

void CallBook::ClearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

std::vector<Fault> CallBook::Faults() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

// Numbers start at 1, so afterSeq 0 returns all the records still kept. Records dropped by the
// trim in Begin leave a gap that the caller can see only from the numbers.
std::vector<CallRecord> CallBook::Log(std::uint64_t afterSeq) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CallRecord> result;
    for (const auto& r : log_)
        if (r.seq > afterSeq)
            result.push_back(r);
    return result;
}

// nextSeq_ keeps counting, so a number a client remembers as its last one still works with Log
// afterwards.
void CallBook::ClearLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

// The first fault in list order that applies decides. When none applies, the return is false and
// result is left untouched.
bool CallBook::ReadFault(std::size_t server, std::uint64_t offset, std::size_t capacity, int& result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = faults_.begin(); it != faults_.end(); ++it)
    {
        const Fault& fault = *it;
        if ((fault.server >= 0 && static_cast<std::size_t>(fault.server) != server) ||
            (fault.call != "*" && fault.call != "SCAN_getDataInMailbox"))
            continue;
        // A read fails once the block it asks for reaches the fault's offset.
        const bool failHere = fault.kind == Fault::Kind::FailRead && offset + capacity > fault.offset;
        // With a fault offset of 1000, a read at 900 with capacity 200 meets FailRead, as 1100 >
        // 1000, but not ZeroLength, which waits for a read starting at 1000 or later.
        const bool zeroHere = fault.kind == Fault::Kind::ZeroLength && offset >= fault.offset;
        if (failHere || zeroHere)
        {
            // Must come before the erase below, because fault refers to the element that is
            // erased.
            result = failHere ? (fault.code == 0 ? code::ReadFailed : fault.code) : code::Ok;
            if (fault.once)
                faults_.erase(it);
            return true;
        }
    }
    return false;
}

} // namespace torvosim

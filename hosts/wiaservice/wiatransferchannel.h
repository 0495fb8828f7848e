#pragma once

// An acquisition across the service's socket. While the application's
// "acquire" request runs, the service sends it, before the final answer:
//   {"event":"stream","file":n,"item":..,"fullItem":..,"extension":..}
//       answered {"answer":"ok"|"skip"|"cancel"}; an application writing
//       the file to a file of its own may answer
//       {"answer":"ok","descriptor":true} with that file's descriptor
//       attached (SCM_RIGHTS): the service then writes the bytes there
//       itself and sends no data lines for the file
//   D n size           followed by size bytes of file n
//   S n percent bytes r
//       a status message; with r 1 (a file's 0 % and 100 % messages) it is
//       answered {"answer":"ok"|"cancel"}; progress in between (r 0) is
//       answered only to cancel, {"answer":"cancel","unasked":true}, which
//       the service takes at a following message
// The two hot messages are short text lines rather than JSON, and progress
// waits to leave with the next bytes (a chunk costs one system call) or,
// for a file written through its descriptor, leaves at least once per MiB.
// The driver's device status messages (a scan at the copier before the
// first file) send nothing: they take a cancel the application sent unasked,
// and end the transfer when its connection closed.
// Files are numbered from 1 in the order the driver asks for them.
// An answer must come within kAnswerTimeoutMs of its question, and each
// send must make progress within that time: an application that does
// neither ends the transfer (the device is free again) and its connection.
// An answer that is not one of the above (another type, another text, an
// unasked answer that is not a cancel) ends the transfer with an error.

#include "platform/wia/wiatransfer.h"

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/time.h>
#include <vector>

namespace wiatransfer
{

constexpr int kAnswerTimeoutMs = 5000;

// The service's side: the driver's requests as events on the session's
// socket; buffer holds what was read past the last line.
class SocketTransferClient : public WiaTransferClient
{
public:
    SocketTransferClient(int fd, std::string& buffer, const GUID& format,
                         int answerTimeoutMs = kAnswerTimeoutMs);
    ~SocketTransferClient() override;

    HRESULT NextStream(const std::string& itemName, const std::string& fullItemName,
                       IStream** stream) override;
    HRESULT Message(const WiaTransferParams& params) override;

    int Files() const { return m_file; }
    // False once the application's connection broke, or it let an answer or
    // a send wait past the time-out: the connection cannot be used again.
    bool Connected() const;
    // Why the transfer ended early on the application's part: an answer that
    // is not the protocol's, or none in time; empty otherwise.
    const std::string& Error() const { return m_error; }

    class Writer;

private:
    struct Reply
    {
        std::string answer;
        bool descriptor = false; // a descriptor was promised
    };
    // Sends the line (after any progress held back) and reads the
    // application's answer, which must be one of allowed; a descriptor that
    // came with it goes to descriptor when asked for, else it is closed.
    bool Ask(const std::string& line, const std::vector<std::string>& allowed, Reply& reply,
             int* descriptor = nullptr);
    // One answer line, with any descriptor sent along, by the deadline.
    bool ReadAnswer(std::string& line, int* descriptor, std::chrono::steady_clock::time_point deadline);
    // Reads, without waiting, any cancel the application sent unasked.
    bool TakeCancel();
    // An unasked line: a cancel, else the transfer fails.
    bool TakeUnasked(const std::string& line);
    bool Fail(const std::string& error, bool connectionLost);

    int m_fd;
    std::string& m_buffer;
    std::string m_extension;
    std::shared_ptr<Writer> m_writer; // shared with the streams handed out
    int m_answerTimeoutMs;
    timeval m_oldSendTimeout{};
    int m_file = 0;
    bool m_connected = true;
    bool m_failed = false;
    bool m_cancelPending = false;
    std::string m_error;
};

// The file name extension for a transfer format ("tif", "jpg", "bmp", "raw").
std::string ExtensionFor(const GUID& format);

// The application's side: where the files go and what to answer.
class TransferSink
{
public:
    virtual ~TransferSink() = default;
    // "ok", "skip" or "cancel".
    virtual std::string BeginFile(int file, const std::string& item, const std::string& extension) = 0;
    // False when the bytes could not be kept: the next status answer cancels.
    // A file's bytes may come in pieces of any size.
    virtual bool Data(int file, const char* data, std::size_t size) = 0;
    // "ok" or "cancel".
    virtual std::string Status(int file, int percent, std::uint64_t bytes) = 0;
    // After BeginFile answered "ok": a descriptor of the sink's own open
    // file that the service may write the file's bytes to itself (they then
    // never come to Data), or -1. The sink keeps it open until the file
    // ends.
    virtual int FileDescriptor(int file) { return (void)file, -1; }
};

// Sends the request and serves the service's events until the final answer,
// which it returns; a broken connection gives {"ok": false, "error": ...}.
Json::Value RunAcquisition(int fd, std::string& buffer, const Json::Value& request, TransferSink& sink);

} // namespace wiatransfer

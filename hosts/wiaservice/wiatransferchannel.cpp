#include "hosts/wiaservice/wiatransferchannel.h"

#include "hosts/wiaservice/wiaprotocol.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wiatransfer
{

namespace
{

bool SendAll(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The application's stream for one file: what the driver writes goes to
// the socket as data events. Only appending is possible.
class SocketStream final : public IStream
{
public:
    SocketStream(int fd, int file) : m_fd(fd), m_file(file) {}

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (riid != IID_IUnknown && riid != IID_IStream)
            return E_NOINTERFACE;
        *ppv = static_cast<IStream*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override
    {
        const ULONG refs = --m_refs;
        if (refs == 0)
            delete this;
        return refs;
    }
    HRESULT Read(void*, ULONG, ULONG* read) override
    {
        if (read)
            *read = 0;
        return STG_E_ACCESSDENIED;
    }
    HRESULT Write(const void* data, ULONG size, ULONG* written) override
    {
        if (written)
            *written = 0;
        if (size == 0)
            return S_OK;
        Json::Value header(Json::objectValue);
        header["event"] = "data";
        header["file"] = m_file;
        header["size"] = static_cast<Json::UInt64>(size);
        if (!wiaprotocol::SendLine(m_fd, wiaprotocol::ToLine(header)) || !SendAll(m_fd, data, size))
            return STG_E_WRITEFAULT;
        m_size += size;
        if (written)
            *written = size;
        return S_OK;
    }
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* position) override
    {
        // The end is the only place to write to.
        const bool toEnd = (origin == STREAM_SEEK_END && move == 0) ||
                           (origin == STREAM_SEEK_CUR && move == 0) ||
                           (origin == STREAM_SEEK_SET && static_cast<ULONGLONG>(move) == m_size);
        if (!toEnd)
            return STG_E_INVALIDFUNCTION;
        if (position)
            *position = m_size;
        return S_OK;
    }
    HRESULT SetSize(ULONGLONG) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* stat, DWORD) override
    {
        if (!stat)
            return STG_E_INVALIDHANDLE;
        stat->cbSize = m_size;
        return S_OK;
    }
    HRESULT Commit(DWORD) override { return S_OK; }

private:
    ~SocketStream() = default;

    std::atomic<ULONG> m_refs{1};
    int m_fd;
    int m_file;
    ULONGLONG m_size = 0;
};

} // namespace

std::string ExtensionFor(const GUID& format)
{
    if (format == WiaImgFmt_JPEG || format == WiaImgFmt_EXIF)
        return "jpg";
    if (format == WiaImgFmt_BMP)
        return "bmp";
    if (format == WiaImgFmt_RAW)
        return "raw";
    return "tif";
}

SocketTransferClient::SocketTransferClient(int fd, std::string& buffer, const GUID& format)
    : m_fd(fd), m_buffer(buffer), m_extension(ExtensionFor(format))
{
}

bool SocketTransferClient::Ask(const Json::Value& event, std::string& answer)
{
    std::string line;
    Json::Value reply;
    if (!m_connected || !wiaprotocol::SendLine(m_fd, wiaprotocol::ToLine(event)))
    {
        m_connected = false;
        return false;
    }
    // Unasked cancels may come first; the answer is the line marked as one.
    for (;;)
    {
        if (!wiaprotocol::ReadLine(m_fd, m_buffer, line) || !wiaprotocol::FromLine(line, reply))
        {
            m_connected = false;
            return false;
        }
        if (reply["unasked"].asBool())
        {
            m_cancelPending = m_cancelPending || reply["answer"].asString() == "cancel";
            continue;
        }
        answer = reply["answer"].asString();
        return true;
    }
}

HRESULT SocketTransferClient::NextStream(const std::string& itemName, const std::string& fullItemName,
                                         IStream** stream)
{
    *stream = nullptr;
    Json::Value event(Json::objectValue);
    event["event"] = "stream";
    event["file"] = ++m_file;
    event["item"] = itemName;
    event["fullItem"] = fullItemName;
    event["extension"] = m_extension;
    std::string answer;
    if (!Ask(event, answer))
        return E_ABORT;
    if (answer == "skip")
        return WIA_STATUS_SKIP_ITEM;
    if (answer != "ok")
        return S_FALSE; // "cancel", or anything the service does not know
    *stream = new SocketStream(m_fd, m_file);
    return S_OK;
}

HRESULT SocketTransferClient::Message(const WiaTransferParams& params)
{
    Json::Value event(Json::objectValue);
    event["event"] = "status";
    event["file"] = m_file;
    event["percent"] = params.lPercentComplete;
    event["bytes"] = static_cast<Json::UInt64>(params.ulTransferredBytes);
    // A file's first and last messages wait for the application's answer;
    // the progress in between does not stop the data, and a cancel sent
    // for it is picked up at the next message.
    const bool waits = params.lPercentComplete <= 0 || params.lPercentComplete >= 100;
    event["reply"] = waits;
    if (waits)
    {
        std::string answer;
        if (!Ask(event, answer))
            return E_ABORT;
        return answer == "ok" && !m_cancelPending ? S_OK : S_FALSE;
    }
    if (!m_connected || !wiaprotocol::SendLine(m_fd, wiaprotocol::ToLine(event)))
    {
        m_connected = false;
        return E_ABORT;
    }
    return TakeCancel() ? S_FALSE : S_OK;
}

bool SocketTransferClient::TakeCancel()
{
    // Whatever the application sent unasked, without waiting for more.
    for (;;)
    {
        if (m_buffer.find('\n') == std::string::npos)
        {
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, 0) <= 0 || !(ready.revents & POLLIN))
                break;
            char chunk[4096];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n <= 0)
            {
                if (n == 0)
                    m_connected = false;
                break;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        std::string line;
        Json::Value message;
        if (wiaprotocol::ReadLine(m_fd, m_buffer, line) && wiaprotocol::FromLine(line, message) &&
            message["answer"].asString() == "cancel")
            m_cancelPending = true;
    }
    return m_cancelPending;
}

bool ReadBytes(int fd, std::string& buffer, std::size_t n, std::string& out)
{
    out.clear();
    const std::size_t first = std::min(n, buffer.size());
    out.assign(buffer, 0, first);
    buffer.erase(0, first);
    out.resize(n);
    std::size_t have = first;
    while (have < n)
    {
        const ssize_t got = ::recv(fd, &out[have], n - have, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

Json::Value RunAcquisition(int fd, std::string& buffer, const Json::Value& request, TransferSink& sink)
{
    Json::Value failure(Json::objectValue);
    failure["ok"] = false;
    failure["error"] = "the imaging service closed the connection";
    if (!wiaprotocol::SendLine(fd, wiaprotocol::ToLine(request)))
        return failure;
    std::string line, data;
    bool keeping = true;
    for (;;)
    {
        Json::Value message;
        if (!wiaprotocol::ReadLine(fd, buffer, line) || !wiaprotocol::FromLine(line, message))
            return failure;
        const std::string event = message["event"].asString();
        if (event.empty())
            return message; // the final answer
        const int file = message["file"].asInt();
        Json::Value reply(Json::objectValue);
        if (event == "data")
        {
            const std::uint64_t size = message["size"].asUInt64();
            if (size > (64u << 20) || !ReadBytes(fd, buffer, static_cast<std::size_t>(size), data))
                return failure;
            keeping = sink.Data(file, data.data(), data.size()) && keeping;
            continue;
        }
        if (event == "stream")
        {
            keeping = true;
            reply["answer"] =
                sink.BeginFile(file, message["item"].asString(), message["extension"].asString());
        }
        else if (event == "status")
        {
            reply["answer"] = keeping
                                  ? sink.Status(file, message["percent"].asInt(), message["bytes"].asUInt64())
                                  : std::string("cancel");
            if (message.isMember("reply") && !message["reply"].asBool())
            {
                // Progress: answered only to cancel, and marked as unasked.
                if (reply["answer"].asString() != "cancel")
                    continue;
                reply["unasked"] = true;
            }
        }
        else
            reply["answer"] = "cancel"; // an event this side does not know
        if (!wiaprotocol::SendLine(fd, wiaprotocol::ToLine(reply)))
            return failure;
    }
}

} // namespace wiatransfer

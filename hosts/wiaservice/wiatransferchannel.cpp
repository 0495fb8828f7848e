#include "hosts/wiaservice/wiatransferchannel.h"

#include "hosts/wiaservice/wiaprotocol.h"
#include "platform/com/refcounted.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wiatransfer
{

namespace
{

// One line each way for the rare messages; file bytes come in frames of
// their own. A frame's payload is never larger than this.
constexpr std::uint64_t kMaxPayload = std::uint64_t(64) << 20;
// What the socket may hold in flight: a chunk does not wait for the
// application to have read the one before.
constexpr int kSocketBuffer = 4 << 20;

std::string StatusLine(int file, LONG percent, ULONGLONG bytes, bool reply)
{
    char line[96];
    const int n = std::snprintf(line, sizeof line, "S %d %ld %llu %d\n", file, static_cast<long>(percent),
                                static_cast<unsigned long long>(bytes), reply ? 1 : 0);
    return std::string(line, static_cast<std::size_t>(n));
}

// The numbers after a compact line's letter; false unless there are
// exactly count of them.
bool ParseNumbers(const std::string& line, long long* numbers, int count)
{
    const char* p = line.c_str() + 1;
    for (int i = 0; i < count; ++i)
    {
        if (*p != ' ')
            return false;
        ++p;
        char* end = nullptr;
        errno = 0;
        numbers[i] = std::strtoll(p, &end, 10);
        if (end == p || errno != 0)
            return false;
        p = end;
    }
    return *p == '\0';
}

} // namespace

// Everything the service sends during a transfer goes through here: progress
// is held back and leaves with the next bytes or the next line.
class SocketTransferClient::Writer
{
public:
    explicit Writer(int fd) : m_fd(fd) {}

    bool Broken() const { return m_broken; }

    bool Hold(const std::string& line)
    {
        m_held += line;
        // Without bytes on the socket to leave with, progress goes at least
        // once per MiB written to the application's file, and is never held
        // without bound.
        return (m_held.size() < 65536 && m_fileBytes < (std::size_t(1) << 20)) || Send(std::string());
    }

    // Bytes written to the application's file instead of the socket.
    void FileBytes(std::size_t size) { m_fileBytes += size; }

    bool Send(const std::string& line)
    {
        iovec parts[2] = {{const_cast<char*>(m_held.data()), m_held.size()},
                          {const_cast<char*>(line.data()), line.size()}};
        return SendParts(parts, 2);
    }

    bool SendData(int file, const void* data, std::size_t size)
    {
        char header[64];
        const int n =
            std::snprintf(header, sizeof header, "D %d %llu\n", file, static_cast<unsigned long long>(size));
        iovec parts[3] = {{const_cast<char*>(m_held.data()), m_held.size()},
                          {header, static_cast<std::size_t>(n)},
                          {const_cast<void*>(data), size}};
        return SendParts(parts, 3);
    }

private:
    bool SendParts(iovec* parts, int count)
    {
        if (m_broken)
            return false;
        for (;;)
        {
            while (count > 0 && parts[0].iov_len == 0)
            {
                ++parts;
                --count;
            }
            if (count == 0)
                break;
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            ssize_t sent = ::sendmsg(m_fd, &message, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
            {
                m_broken = true;
                return false;
            }
            // Past what left: whole parts, then into the next one.
            while (count > 0 && static_cast<std::size_t>(sent) >= parts[0].iov_len)
            {
                sent -= static_cast<ssize_t>(parts[0].iov_len);
                ++parts;
                --count;
            }
            if (count > 0)
            {
                parts[0].iov_base = static_cast<char*>(parts[0].iov_base) + sent;
                parts[0].iov_len -= static_cast<std::size_t>(sent);
            }
        }
        m_held.clear();
        m_fileBytes = 0;
        return true;
    }

    int m_fd;
    std::string m_held;
    std::size_t m_fileBytes = 0;
    bool m_broken = false;
};

namespace
{

// The application's stream for one file: what the driver writes goes to
// the socket as data frames. Only appending is possible.
class SocketStream final : public RefCounted<IStream>
{
public:
    // With a descriptor (which it then owns) the bytes go to the
    // application's file directly; without, as data lines.
    SocketStream(std::shared_ptr<SocketTransferClient::Writer> writer, int file, int descriptor)
        : m_writer(std::move(writer)), m_file(file), m_descriptor(descriptor)
    {
    }

    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryInterfaceFromTable(riid, ppv, {{IID_IStream, static_cast<IStream*>(this)}});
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
        if (!data)
            return E_POINTER;
        if (m_descriptor >= 0 ? !WriteToFile(data, size) : !m_writer->SendData(m_file, data, size))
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
    ~SocketStream() override
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }

    bool WriteToFile(const void* data, std::size_t size)
    {
        const char* p = static_cast<const char*>(data);
        std::size_t left = size;
        while (left > 0)
        {
            const ssize_t n = ::write(m_descriptor, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        m_writer->FileBytes(size);
        return true;
    }

    std::shared_ptr<SocketTransferClient::Writer> m_writer;
    int m_file;
    int m_descriptor;
    ULONGLONG m_size = 0;
};

// Closes every descriptor a message carried but the one kept.
void TakeDescriptors(msghdr& message, int* keep)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
    {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i)
        {
            int descriptor = -1;
            std::memcpy(&descriptor, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (keep && *keep < 0)
                *keep = descriptor;
            else
                ::close(descriptor);
        }
    }
}

// A line with a descriptor attached to its bytes.
bool SendLineWithDescriptor(int fd, const std::string& line, int descriptor)
{
    const std::string data = line + "\n";
    iovec part{const_cast<char*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    ssize_t sent;
    do
        sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent <= 0)
        return false;
    // The descriptor went with the first byte; the rest is plain.
    return static_cast<std::size_t>(sent) == data.size() ||
           wiaprotocol::SendLine(fd, data.substr(static_cast<std::size_t>(sent), data.size() - sent - 1));
}

// Makes the bytes of a buffer without clearing them: a reader's buffer is
// written by the reads before anything is taken from it, and clearing it
// would fault in all of its pages at once in a freshly started application.
template <class T>
struct UnclearedAllocator : std::allocator<T>
{
    template <class U>
    struct rebind
    {
        using other = UnclearedAllocator<U>;
    };
    UnclearedAllocator() = default;
    template <class U>
    UnclearedAllocator(const UnclearedAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The application's reading side: large reads into one buffer, lines and
// file bytes taken from it where they lie.
class FrameReader
{
public:
    FrameReader(int fd, std::string& leftover) : m_fd(fd), m_leftover(leftover), m_data(kInitialSize)
    {
        if (m_leftover.size() > m_data.size())
            m_data.resize(m_leftover.size());
        std::memcpy(m_data.data(), m_leftover.data(), m_leftover.size());
        m_end = m_leftover.size();
        m_leftover.clear();
    }
    // What was read past the last message stays for the session.
    ~FrameReader() { m_leftover.assign(m_data.data() + m_begin, m_end - m_begin); }

    bool ReadLine(std::string& line)
    {
        std::size_t scanned = m_begin;
        for (;;)
        {
            const void* end = std::memchr(m_data.data() + scanned, '\n', m_end - scanned);
            if (end)
            {
                const std::size_t at =
                    static_cast<std::size_t>(static_cast<const char*>(end) - m_data.data());
                line.assign(m_data.data() + m_begin, at - m_begin);
                m_begin = at + 1;
                return true;
            }
            scanned = m_end - m_begin; // as an offset: the buffer may move
            if (scanned > kMaxPayload || !Fill())
                return false; // no line is that long
            scanned += m_begin;
        }
    }

    // Hands n bytes to take in the pieces they arrive in.
    template <typename Take>
    bool ReadBytes(std::uint64_t n, Take&& take)
    {
        while (n > 0)
        {
            if (m_begin == m_end && !Fill())
                return false;
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, m_end - m_begin));
            take(m_data.data() + m_begin, piece);
            m_begin += piece;
            n -= piece;
        }
        return true;
    }

private:
    static constexpr std::size_t kInitialSize = std::size_t(1) << 20;
    static constexpr std::size_t kMinRead = std::size_t(64) << 10;

    // Reads more after what the buffer holds, making room first.
    bool Fill()
    {
        if (m_begin == m_end)
            m_begin = m_end = 0;
        else if (m_data.size() - m_end < kMinRead)
        {
            std::memmove(m_data.data(), m_data.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
            if (m_data.size() - m_end < kMinRead)
                m_data.resize(m_data.size() * 2); // a line longer than the buffer
        }
        for (;;)
        {
            const ssize_t n = ::recv(m_fd, m_data.data() + m_end, m_data.size() - m_end, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            m_end += static_cast<std::size_t>(n);
            return true;
        }
    }

    int m_fd;
    std::string& m_leftover;
    std::vector<char, UnclearedAllocator<char>> m_data;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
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

SocketTransferClient::SocketTransferClient(int fd, std::string& buffer, const GUID& format,
                                           int answerTimeoutMs)
    : m_fd(fd), m_buffer(buffer), m_extension(ExtensionFor(format)), m_writer(std::make_shared<Writer>(fd)),
      m_answerTimeoutMs(answerTimeoutMs)
{
    // A larger socket buffer where the system allows it; a refusal keeps the
    // default, which is only slower.
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
    // A send that makes no progress for the time-out fails: an application
    // that stops reading does not keep the device.
    socklen_t size = sizeof m_oldSendTimeout;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &m_oldSendTimeout, &size) != 0)
        m_oldSendTimeout = timeval{};
    const timeval timeout{m_answerTimeoutMs / 1000, (m_answerTimeoutMs % 1000) * 1000};
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

SocketTransferClient::~SocketTransferClient()
{
    // Progress still held goes before whatever the session sends next.
    if (Connected())
        m_writer->Send(std::string());
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &m_oldSendTimeout, sizeof m_oldSendTimeout);
}

bool SocketTransferClient::Connected() const
{
    return m_connected && !m_writer->Broken();
}

bool SocketTransferClient::Fail(const std::string& error, bool connectionLost)
{
    m_failed = true;
    if (connectionLost)
        m_connected = false;
    if (m_error.empty())
        m_error = error;
    return false;
}

bool SocketTransferClient::ReadAnswer(std::string& line, int* descriptor,
                                      std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos && end <= wiaprotocol::kMaxRequestLine)
        {
            line.assign(m_buffer, 0, end);
            m_buffer.erase(0, end + 1);
            return true;
        }
        if (m_buffer.size() > wiaprotocol::kMaxRequestLine)
            return Fail("the application's answer is longer than " +
                            std::to_string(wiaprotocol::kMaxRequestLine) + " bytes",
                        true); // no answer is that long, and what follows cannot be found
        const int ready = wiaprotocol::WaitReadable(m_fd, deadline);
        if (ready == 0)
            return Fail("the application did not answer within " + std::to_string(m_answerTimeoutMs) + " ms",
                        true);
        char chunk[4096];
        iovec part{chunk, std::min(sizeof chunk, wiaprotocol::kMaxRequestLine + 1 - m_buffer.size())};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ready < 0 ? -1 : ::recvmsg(m_fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n > 0)
            TakeDescriptors(message, descriptor);
        if (n <= 0)
        {
            m_connected = false;
            m_failed = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

bool SocketTransferClient::TakeUnasked(const std::string& line)
{
    Json::Value message;
    if (!wiaprotocol::FromLine(line, message))
        return Fail("the application's answer is not a JSON object on one line", false);
    wiaprotocol::Members members(message);
    std::string answer;
    bool unasked = false;
    bool promised = false;
    if (!members.Text("answer", answer) || !members.Flag("unasked", unasked) ||
        !members.Flag("descriptor", promised))
        return Fail("the application's answer is not valid: " + members.Error(), false);
    if (!unasked || answer != "cancel")
        return Fail(
            "the application sent an answer unasked that is not {\"answer\":\"cancel\",\"unasked\":true}",
            false);
    m_cancelPending = true;
    return true;
}

bool SocketTransferClient::Ask(const std::string& line, const std::vector<std::string>& allowed, Reply& reply,
                               int* descriptor)
{
    if (m_failed || !Connected())
        return false;
    if (!m_writer->Send(line + "\n"))
    {
        m_connected = false;
        m_failed = true;
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_answerTimeoutMs);
    // Unasked cancels may come first; the answer is the line not marked so.
    std::string received;
    for (;;)
    {
        if (!ReadAnswer(received, descriptor, deadline))
            return false;
        Json::Value message;
        if (!wiaprotocol::FromLine(received, message))
            return Fail("the application's answer is not a JSON object on one line", false);
        wiaprotocol::Members members(message);
        bool unasked = false;
        if (!members.Flag("unasked", unasked))
            return Fail("the application's answer is not valid: " + members.Error(), false);
        if (unasked)
        {
            if (!TakeUnasked(received))
                return false;
            continue;
        }
        reply = Reply();
        if (!members.Text("answer", reply.answer) || !members.Flag("descriptor", reply.descriptor))
            return Fail("the application's answer is not valid: " + members.Error(), false);
        if (std::find(allowed.begin(), allowed.end(), reply.answer) == allowed.end())
        {
            std::string texts;
            for (const std::string& text : allowed)
                texts += (texts.empty() ? "\"" : ", \"") + text + "\"";
            return Fail("the application's answer is not valid: \"answer\" must be one of " + texts, false);
        }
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
    Reply reply;
    int descriptor = -1;
    const bool answered = Ask(wiaprotocol::ToLine(event), {"ok", "skip", "cancel"}, reply, &descriptor);
    const bool ok = answered && reply.answer == "ok";
    if (descriptor >= 0 && (!ok || !reply.descriptor))
    {
        ::close(descriptor);
        descriptor = -1;
    }
    if (!answered)
        return E_ABORT;
    if (reply.answer == "skip")
        return WIA_STATUS_SKIP_ITEM;
    if (!ok)
        return S_FALSE; // "cancel"
    if (reply.descriptor && descriptor < 0)
        return E_FAIL; // a file promised and not handed over: nowhere to write
    *stream = new SocketStream(m_writer, m_file, descriptor);
    return S_OK;
}

HRESULT SocketTransferClient::Message(const WiaTransferParams& params)
{
    // A file's first and last messages wait for the application's answer;
    // the progress in between does not stop the data: it leaves with the
    // next bytes, and a cancel sent for it is picked up at a next message.
    if (m_failed)
        return E_ABORT;
    if (params.lMessage == WIA_TRANSFER_MSG_DEVICE_STATUS)
    {
        // The device at work before a file (a scan at the copier): nothing
        // is sent; a cancel the application sent, or its connection closing,
        // is the answer.
        const bool cancel = Connected() && TakeCancel();
        if (m_failed || !Connected())
            return E_ABORT;
        return cancel ? S_FALSE : S_OK;
    }
    const bool waits = params.lPercentComplete <= 0 || params.lPercentComplete >= 100;
    std::string line = StatusLine(m_file, params.lPercentComplete, params.ulTransferredBytes, waits);
    if (waits)
    {
        line.pop_back(); // Ask ends the line
        Reply reply;
        if (!Ask(line, {"ok", "cancel"}, reply))
            return E_ABORT;
        return reply.answer == "ok" && !m_cancelPending ? S_OK : S_FALSE;
    }
    if (!Connected() || !m_writer->Hold(line))
    {
        m_connected = false;
        m_failed = true;
        return E_ABORT;
    }
    const bool cancel = TakeCancel();
    if (m_failed)
        return E_ABORT;
    return cancel ? S_FALSE : S_OK;
}

bool SocketTransferClient::TakeCancel()
{
    // Whatever the application sent unasked, without waiting for more.
    for (;;)
    {
        const std::size_t end = m_buffer.find('\n');
        if (end == std::string::npos)
        {
            if (m_buffer.size() > wiaprotocol::kMaxRequestLine)
                return Fail("the application's answer is longer than " +
                                std::to_string(wiaprotocol::kMaxRequestLine) + " bytes",
                            true);
            char chunk[4096];
            const std::size_t room =
                std::min(sizeof chunk, wiaprotocol::kMaxRequestLine + 1 - m_buffer.size());
            const ssize_t n = ::recv(m_fd, chunk, room, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break; // nothing more now
            if (n <= 0)
            {
                // Closed, or reset by an application that ended with bytes
                // of this side unread: the transfer ends here.
                Fail("the application's connection closed", true);
                break;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        const std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        if (!TakeUnasked(line))
            break;
    }
    return m_cancelPending;
}

Json::Value RunAcquisition(int fd, std::string& buffer, const Json::Value& request, TransferSink& sink)
{
    Json::Value failure(Json::objectValue);
    failure["ok"] = false;
    failure["error"] = "the imaging service closed the connection";
    if (!wiaprotocol::SendLine(fd, wiaprotocol::ToLine(request)))
    {
        // A service that closed the connection may have answered first (a
        // connection over its limit is told why): that answer is the one.
        std::string line;
        Json::Value answer;
        if (wiaprotocol::ReadLine(fd, buffer, line) && wiaprotocol::FromLine(line, answer) &&
            wiaprotocol::IsAnswer(answer))
            return answer;
        return failure;
    }
    FrameReader reader(fd, buffer);
    std::string line;
    bool keeping = true;
    for (;;)
    {
        if (!reader.ReadLine(line) || line.empty())
            return failure;
        long long numbers[4] = {};
        if (line[0] == 'D')
        {
            if (!ParseNumbers(line, numbers, 2) || numbers[1] < 0 ||
                static_cast<std::uint64_t>(numbers[1]) > kMaxPayload)
                return failure;
            const int file = static_cast<int>(numbers[0]);
            if (!reader.ReadBytes(static_cast<std::uint64_t>(numbers[1]),
                                  [&](const char* data, std::size_t size)
                                  { keeping = keeping && sink.Data(file, data, size); }))
                return failure;
            continue;
        }
        std::string answer;
        bool unasked = false;
        if (line[0] == 'S')
        {
            if (!ParseNumbers(line, numbers, 4) || numbers[2] < 0 || numbers[1] < INT_MIN ||
                numbers[1] > INT_MAX)
                return failure;
            answer = keeping ? sink.Status(static_cast<int>(numbers[0]), static_cast<int>(numbers[1]),
                                           static_cast<std::uint64_t>(numbers[2]))
                             : std::string("cancel");
            if (numbers[3] == 0)
            {
                // Progress: answered only to cancel, and marked as unasked.
                if (answer != "cancel")
                    continue;
                unasked = true;
            }
        }
        else
        {
            Json::Value message;
            if (!wiaprotocol::FromLine(line, message))
                return failure;
            wiaprotocol::Members members(message);
            std::string event;
            if (!members.Text("event", event))
                return failure;
            if (event.empty())
            {
                if (!wiaprotocol::IsAnswer(message))
                    return failure;
                return message; // the final answer
            }
            if (event == "stream")
            {
                keeping = true;
                std::int64_t file = 0;
                std::string item;
                std::string extension;
                if (!members.Integer("file", 0, INT_MAX, file) || !members.Text("item", item) ||
                    !members.Text("extension", extension))
                    return failure;
                answer = sink.BeginFile(static_cast<int>(file), item, extension);
                const int descriptor = answer == "ok" ? sink.FileDescriptor(static_cast<int>(file)) : -1;
                if (descriptor >= 0)
                {
                    Json::Value reply(Json::objectValue);
                    reply["answer"] = answer;
                    reply["descriptor"] = true;
                    if (!SendLineWithDescriptor(fd, wiaprotocol::ToLine(reply), descriptor))
                        return failure;
                    continue;
                }
            }
            else
                answer = "cancel"; // an event this side does not know
        }
        Json::Value reply(Json::objectValue);
        reply["answer"] = answer;
        if (unasked)
            reply["unasked"] = true;
        if (!wiaprotocol::SendLine(fd, wiaprotocol::ToLine(reply)))
            return failure;
    }
}

} // namespace wiatransfer

/*
 * Turns protocol messages into bytes and back: frame headers, message bodies and discovery
 * datagrams. Outgoing fields run through a Writer into a body, and EncodeFrame puts the header in
 * front. Incoming stream bytes go into FrameAssembler::Feed, and Next then cuts out one whole
 * frame at a time. The Put and Get functions work on a caller's Writer or Reader, so they can form
 * part of a larger body, while the event, alert and datagram decoders own their Reader and demand
 * that the input ends right after the last field.
 */
#include "velkora/wire/frame.h"

#include <cstring>

namespace velkora::wire
{

namespace
{

void Put32(unsigned char* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}
std::uint32_t Get32(const unsigned char* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
    // 24 would run into the sign bit.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

} // namespace

const char* OpName(Op op)
{
    switch (op)
    {
    case Op::Connect:
        return "INIT_connectUTF8";
    case Op::Disconnect:
        return "INIT_disconnect";
    case Op::Ping:
        return "PING";
    case Op::ServerInfo:
        return "SERVER_getInfo";
    case Op::DeviceInfo:
        return "DEV_getInfo";
    case Op::DeviceCount:
        return "DEV_getNumDevices";
    case Op::LocaleOpen:
        return "LOCL_openSession";
    case Op::LocaleString:
        return "LOCL_getString";
    case Op::LocaleDecode:
        return "LOCL_decodeString";
    case Op::DefaultEncoding:
        return "LOCL_getDefaultEncoding";
    case Op::ScanOpen:
        return "SCAN_openSession";
    case Op::ScanClose:
        return "SCAN_closeSession";
    case Op::JobList:
        return "SCAN_getJobListInMailbox";
    case Op::EngineBoxList:
        return "SCAN_getBoxListInEngineBox";
    case Op::EngineBoxJobList:
        return "SCAN_getJobListInEngineBox";
    case Op::JobData:
        return "SCAN_getDataInMailbox";
    case Op::JobDelete:
        return "SCAN_deleteJobInMailbox";
    case Op::JobExists:
        return "SCAN_isJobInMailbox";
    case Op::JobPages:
        return "SCAN_getNumPagesInJob";
    case Op::ScannerAttributes:
        return "SCAN_serverAttributes";
    case Op::ScanInitiate:
        return "SCAN_initiateScan";
    case Op::ScanFinish:
        return "SCAN_finish";
    case Op::ScanCancel:
        return "SCAN_cancelScan";
    case Op::Subscribe:
        return "SUBSCRIBE";
    case Op::Features:
        return "FEAT_getFeatureList";
    case Op::AuthId:
        return "AUTH_getAuthIDEx";
    case Op::DictRead:
        return "ZLCM_dictRead";
    case Op::LocaleClose:
        return "LOCL_closeSession";
    case Op::ScanEvent:
        return "SCAN_EVENT";
    case Op::Alert:
        return "ALERT";
    case Op::ServerEvent:
        return "SERVER_EVENT";
    }
    // Reached for a value without an enumerator, which can occur because DecodeHeader casts
    // whatever 16-bit opcode it reads.
    return "?";
}

bool IsKnownOp(std::uint16_t op)
{
    // These ranges repeat the values of Op in frame.h, so a new enumerator such as 29 needs a
    // change here as well as a case in OpName.
    return (op >= 1 && op <= 28) || (op >= 64 && op <= 66);
}

void EncodeHeader(const Header& h, unsigned char out[kHeaderSize])
{
    // Layout: magic at 0, body length at 4, opcode at 8, kind at 10, id at 12, low byte first.
    // Op::ScanEvent is 64, so bytes 8 and 9 become 0x40 and 0x00. DecodeHeader relies on the same
    // offsets.
    Put32(out, kMagic);
    Put32(out + 4, h.bodyLength);
    out[8] = static_cast<unsigned char>(static_cast<std::uint16_t>(h.op) & 0xff);
    out[9] = static_cast<unsigned char>(static_cast<std::uint16_t>(h.op) >> 8);
    out[10] = static_cast<unsigned char>(static_cast<std::uint16_t>(h.kind) & 0xff);
    out[11] = static_cast<unsigned char>(static_cast<std::uint16_t>(h.kind) >> 8);
    Put32(out + 12, h.id);
}

// Stops at the first bad field, so h may be partly overwritten on an error: after TooLong the
// length is set, after BadKind the length and the opcode. Use h only when the result is None.
HeaderError DecodeHeader(const unsigned char in[kHeaderSize], Header& h)
{
    if (Get32(in) != kMagic)
        return HeaderError::BadMagic;
    h.bodyLength = Get32(in + 4);
    if (h.bodyLength > kMaxBody)
        return HeaderError::TooLong;
    h.op = static_cast<Op>(in[8] | (in[9] << 8));
    const std::uint16_t kind = static_cast<std::uint16_t>(in[10] | (in[11] << 8));
    if (kind > static_cast<std::uint16_t>(Kind::Push))
        return HeaderError::BadKind;
    h.kind = static_cast<Kind>(kind);
    h.id = Get32(in + 12);
    return HeaderError::None;
}

std::string EncodeFrame(Op op, Kind kind, std::uint32_t id, const std::string& body)
{
    // The caller must keep the body within kMaxBody (8388608 + 4096 = 8392704 bytes); DecodeHeader
    // answers TooLong to a longer one.
    Header h;
    h.bodyLength = static_cast<std::uint32_t>(body.size());
    h.op = op;
    h.kind = kind;
    h.id = id;
    std::string out(kHeaderSize, '\0');
    EncodeHeader(h, reinterpret_cast<unsigned char*>(out.data()));
    out += body;
    return out;
}

bool FrameAssembler::Feed(const void* data, std::size_t size)
{
    if (m_broken)
        return false;
    // Drop what was consumed before growing, so the buffer holds at most one
    // partial frame plus what has just arrived.
    if (m_start > 0 && (m_start >= m_buffer.size() / 2))
    {
        // Waiting until about half of the buffer is consumed keeps the moving cheap: of 100 bytes
        // nothing moves while m_start is 40, but at 50 the last 50 slide to the front.
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    m_buffer.append(static_cast<const char*>(data), size);
    // Check the header of the frame under way as soon as it is complete.
    if (m_buffer.size() - m_start >= kHeaderSize)
    {
        Header h;
        if (DecodeHeader(reinterpret_cast<const unsigned char*>(m_buffer.data() + m_start), h) !=
            HeaderError::None)
        {
            // A bad header leaves no way to find where the next frame starts, so the state is
            // final and the buffered bytes are useless.
            m_broken = true;
            m_buffer.clear();
            m_start = 0;
            return false;
        }
    }
    return true;
}

bool FrameAssembler::Next(Header& header, std::string& body)
{
    // False means that more bytes are needed or that the stream is broken; Broken() tells which.
    // m_start never passes the end of the buffer, so the subtraction cannot wrap.
    if (m_broken || m_buffer.size() - m_start < kHeaderSize)
        return false;
    Header h;
    if (DecodeHeader(reinterpret_cast<const unsigned char*>(m_buffer.data() + m_start), h) !=
        HeaderError::None)
    {
        m_broken = true;
        return false;
    }
    if (m_buffer.size() - m_start - kHeaderSize < h.bodyLength)
        return false;
    body.assign(m_buffer, m_start + kHeaderSize, h.bodyLength);
    // Only the offset moves; Feed drops the bytes later, so several frames that arrived together
    // are cut out without shifting the rest each time.
    m_start += kHeaderSize + h.bodyLength;
    header = h;
    // The next frame's header may already be here: check it now.
    if (m_buffer.size() - m_start >= kHeaderSize)
    {
        // A bad header here does not spoil the frame just cut out: this call still returns true,
        // and the next one returns false.
        Header next;
        if (DecodeHeader(reinterpret_cast<const unsigned char*>(m_buffer.data() + m_start), next) !=
            HeaderError::None)
            m_broken = true;
    }
    return true;
}

void PutJobEntries(Writer& w, const std::vector<JobEntryMsg>& entries)
{
    w.U32(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries)
    {
        w.I32(e.id);
        w.I32(e.size);
        w.Str(e.name);
        w.Attrs(e.attributes);
    }
}

bool GetJobEntries(Reader& r, std::vector<JobEntryMsg>& entries)
{
    // The count is tested by division, which cannot overflow: with 40 bytes left, 40 / 16 = 2
    // entries fit at most, and a count of 3 is refused before reserve allocates anything.
    std::uint32_t count;
    if (!r.U32(count))
        return false;
    // An entry takes at least 16 bytes (id, size, empty name, no attributes).
    if (count > r.Left() / 16)
        return r.Fail();
    entries.clear();
    entries.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        JobEntryMsg e;
        if (!r.I32(e.id) || !r.I32(e.size) || !r.Str(e.name) || !r.Attrs(e.attributes))
            return false;
        entries.push_back(std::move(e));
    }
    return true;
}

bool GetJobListPiece(Reader& r, std::vector<JobEntryMsg>& entries, bool& more)
{
    more = false;
    std::uint32_t count;
    if (!r.U32(count))
        return false;
    if (count > r.Left() / 16)
        return r.Fail();
    // Entries are added behind those of earlier pieces, so the caller passes the same vector for
    // the whole listing and discards it if a piece fails, as part of that piece may already be in
    // it.
    entries.reserve(entries.size() + count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        JobEntryMsg e;
        if (!r.I32(e.id) || !r.I32(e.size) || !r.Str(e.name) || !r.Attrs(e.attributes))
            return false;
        entries.push_back(std::move(e));
    }
    if (r.Left() == 0)
        return true; // the whole listing in one frame
    // What is left must be exactly one flag byte: 1 sets more, 2 fails, and a further byte behind
    // the flag makes Done return false.
    std::uint8_t flag = 0;
    if (!r.U8(flag) || flag > 1)
        return r.Fail();
    more = flag == 1;
    return r.Done();
}

void PutServerInfo(Writer& w, const ServerInfoMsg& m)
{
    w.Str(m.name);
    w.Str(m.address);
    w.Str(m.version);
    w.Str(m.location);
    w.Str(m.timeZone);
}

bool GetServerInfo(Reader& r, ServerInfoMsg& m)
{
    // Position alone tells the texts apart, so this order must match PutServerInfo; swapping two
    // reads would mix up fields without an error.
    return r.Str(m.name) && r.Str(m.address) && r.Str(m.version) && r.Str(m.location) && r.Str(m.timeZone);
}

void PutDeviceInfo(Writer& w, const DeviceInfoMsg& m)
{
    w.Str(m.name);
    w.Str(m.serialNumber);
    w.Str(m.vendor);
    w.Str(m.firmware);
    w.Str(m.model);
}

bool GetDeviceInfo(Reader& r, DeviceInfoMsg& m)
{
    return r.Str(m.name) && r.Str(m.serialNumber) && r.Str(m.vendor) && r.Str(m.firmware) && r.Str(m.model);
}

std::string EncodeScanEvent(const ScanEventMsg& m)
{
    Writer w;
    w.I32(m.type);
    w.I32(m.scanId);
    w.Attrs(m.attributes);
    return w.Take();
}

bool DecodeScanEvent(const std::string& body, ScanEventMsg& m)
{
    Reader r(body);
    // Done refuses leftover bytes, so a field added to the message would make this decoder reject
    // it.
    return r.I32(m.type) && r.I32(m.scanId) && r.Attrs(m.attributes) && r.Done();
}

std::string EncodeAlert(const AlertMsg& m)
{
    Writer w;
    w.I32(m.severity);
    w.I32(m.type);
    w.Str(m.text);
    w.I32(m.code);
    return w.Take();
}

bool DecodeAlert(const std::string& body, AlertMsg& m)
{
    Reader r(body);
    return r.I32(m.severity) && r.I32(m.type) && r.Str(m.text) && r.I32(m.code) && r.Done();
}

std::string EncodeServerEvent(const ServerEventMsg& m)
{
    Writer w;
    w.I32(m.type);
    w.Attrs(m.attributes);
    return w.Take();
}

bool DecodeServerEvent(const std::string& body, ServerEventMsg& m)
{
    Reader r(body);
    return r.I32(m.type) && r.Attrs(m.attributes) && r.Done();
}

namespace
{
constexpr std::uint16_t kProbeType = 1;
constexpr std::uint16_t kAnswerType = 2;
} // namespace

std::string EncodeProbe(const DiscoveryProbe& p)
{
    Writer w;
    w.U32(kDiscoveryMagic);
    w.U16(kProbeType);
    w.U32(p.nonce);
    return w.Take();
}

bool DecodeProbe(const void* data, std::size_t size, DiscoveryProbe& p)
{
    if (size > kMaxDatagram)
        return false;
    Reader r(data, size);
    // Neither variable needs a starting value: the && chain compares each one only after its read
    // succeeded.
    std::uint32_t magic;
    std::uint16_t type;
    return r.U32(magic) && magic == kDiscoveryMagic && r.U16(type) && type == kProbeType && r.U32(p.nonce) &&
           r.Done();
}

std::string EncodeAnswer(const DiscoveryAnswer& a)
{
    // 10 bytes of head and 3 lengths of 4 bytes; share the rest fairly.
    constexpr std::size_t kTextRoom = (kMaxDatagram - 10 - 12) / 3;
    // kTextRoom is (1400 - 10 - 12) / 3 = 459 bytes, so three full texts give 22 + 3 * 459 = 1399
    // bytes, just inside the limit that DecodeAnswer enforces.
    Writer w;
    w.U32(kDiscoveryMagic);
    w.U16(kAnswerType);
    w.U32(a.nonce);
    w.Str(a.address.substr(0, kTextRoom));
    w.Str(a.name.substr(0, kTextRoom));
    w.Str(a.model.substr(0, kTextRoom));
    return w.Take();
}

bool DecodeAnswer(const void* data, std::size_t size, DiscoveryAnswer& a)
{
    if (size > kMaxDatagram)
        return false;
    Reader r(data, size);
    std::uint32_t magic;
    std::uint16_t type;
    return r.U32(magic) && magic == kDiscoveryMagic && r.U16(type) && type == kAnswerType && r.U32(a.nonce) &&
           r.Str(a.address) && r.Str(a.name) && r.Str(a.model) && r.Done();
}

} // namespace velkora::wire

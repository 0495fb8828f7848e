// Frames of the server-access protocol (docs/velkora-protocol.md): a 16-byte
// header followed by a body of at most kMaxBody bytes.
#pragma once

#include "velkora/wire/codec.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velkora::wire
{

constexpr std::uint32_t kMagic = 0x31574B56; // "VKW1"
constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::size_t kHeaderSize = 16;
// A data block travels in one frame; a request never asks for more.
constexpr std::uint32_t kMaxBlock = 8u << 20;
constexpr std::uint32_t kMaxBody = kMaxBlock + 4096;

enum class Kind : std::uint16_t
{
    Request = 0,
    Reply = 1,
    Push = 2
};

enum class Op : std::uint16_t
{
    Connect = 1,
    Disconnect = 2,
    Ping = 3,
    ServerInfo = 4,
    DeviceInfo = 5,
    DeviceCount = 6,
    LocaleOpen = 7,
    LocaleString = 8,
    LocaleDecode = 9,
    DefaultEncoding = 10,
    ScanOpen = 11,
    ScanClose = 12,
    JobList = 13,
    EngineBoxList = 14,
    EngineBoxJobList = 15,
    JobData = 16,
    JobDelete = 17,
    JobExists = 18,
    JobPages = 19,
    ScannerAttributes = 20,
    ScanInitiate = 21,
    ScanFinish = 22,
    ScanCancel = 23,
    Subscribe = 24,
    Features = 25,
    AuthId = 26,
    DictRead = 27,
    LocaleClose = 28,
    // Pushes (server to client, id 0).
    ScanEvent = 64,
    Alert = 65,
    ServerEvent = 66,
};

// The API function a request stands for, for logs ("?" when unknown).
const char* OpName(Op op);
bool IsKnownOp(std::uint16_t op);

enum class SubscriptionKind : std::uint32_t
{
    ScanEvents = 0,
    Alerts = 1,
    ServerEvents = 2
};

struct Header
{
    std::uint32_t bodyLength = 0;
    Op op = Op::Ping;
    Kind kind = Kind::Request;
    std::uint32_t id = 0;
};

enum class HeaderError
{
    None,
    BadMagic,
    TooLong,
    BadKind
};

void EncodeHeader(const Header& h, unsigned char out[kHeaderSize]);
// Checks magic, length limit and kind; the opcode is checked by the receiver.
HeaderError DecodeHeader(const unsigned char in[kHeaderSize], Header& h);

// A whole frame: header and body.
std::string EncodeFrame(Op op, Kind kind, std::uint32_t id, const std::string& body);

// Collects bytes from a stream and cuts them into frames.
class FrameAssembler
{
public:
    // Appends received bytes. False once the stream is broken (bad header);
    // the assembler then stays broken.
    bool Feed(const void* data, std::size_t size);
    // The next complete frame, if any.
    bool Next(Header& header, std::string& body);
    bool Broken() const { return m_broken; }

private:
    std::string m_buffer;
    std::size_t m_start = 0;
    bool m_broken = false;
};

// ---- Composite values ------------------------------------------------------

struct JobEntryMsg
{
    std::int32_t id = 0;
    std::int32_t size = 0;
    std::string name;
    Pairs attributes;
};
void PutJobEntries(Writer& w, const std::vector<JobEntryMsg>& entries);
bool GetJobEntries(Reader& r, std::vector<JobEntryMsg>& entries);

// A job listing too long for one frame travels as several replies to the same
// request: each piece is `jobs` followed by a `u8` flag, 1 when another piece
// follows. A listing that fits one frame has no flag. Reads one piece (after
// its status) and appends its entries; `more` tells whether another follows.
bool GetJobListPiece(Reader& r, std::vector<JobEntryMsg>& entries, bool& more);
// The room the entries of one piece may take: the body limit less the status,
// the count and the flag.
constexpr std::size_t kMaxPieceEntries = kMaxBody - 9;
// The most listing bytes a client joins before it gives up on the reply: a
// server cannot make it hold more than this (about two million plain jobs).
constexpr std::size_t kMaxListing = std::size_t{512} << 20;

struct ServerInfoMsg
{
    std::string name, address, version, location, timeZone;
};
void PutServerInfo(Writer& w, const ServerInfoMsg& m);
bool GetServerInfo(Reader& r, ServerInfoMsg& m);

struct DeviceInfoMsg
{
    std::string name, serialNumber, vendor, firmware, model;
};
void PutDeviceInfo(Writer& w, const DeviceInfoMsg& m);
bool GetDeviceInfo(Reader& r, DeviceInfoMsg& m);

struct ScanEventMsg
{
    std::int32_t type = 0;
    std::int32_t scanId = 0;
    Pairs attributes;
};
std::string EncodeScanEvent(const ScanEventMsg& m);
bool DecodeScanEvent(const std::string& body, ScanEventMsg& m);

struct AlertMsg
{
    std::int32_t severity = 0;
    std::int32_t type = 0;
    std::string text;
    std::int32_t code = 0;
};
std::string EncodeAlert(const AlertMsg& m);
bool DecodeAlert(const std::string& body, AlertMsg& m);

struct ServerEventMsg
{
    std::int32_t type = 0;
    Pairs attributes;
};
std::string EncodeServerEvent(const ServerEventMsg& m);
bool DecodeServerEvent(const std::string& body, ServerEventMsg& m);

// ---- Discovery datagrams -----------------------------------------------------

constexpr std::uint32_t kDiscoveryMagic = 0x31444B56; // "VKD1"
constexpr std::size_t kMaxDatagram = 1400;

struct DiscoveryProbe
{
    std::uint32_t nonce = 0;
};
struct DiscoveryAnswer
{
    std::uint32_t nonce = 0;
    std::string address, name, model;
};
std::string EncodeProbe(const DiscoveryProbe& p);
bool DecodeProbe(const void* data, std::size_t size, DiscoveryProbe& p);
// Texts are cut so that the datagram stays within kMaxDatagram.
std::string EncodeAnswer(const DiscoveryAnswer& a);
bool DecodeAnswer(const void* data, std::size_t size, DiscoveryAnswer& a);

} // namespace velkora::wire

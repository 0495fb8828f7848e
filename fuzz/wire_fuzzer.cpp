// Feeds arbitrary bytes to the message decoding of the server-access
// protocol: the stream is cut into frames, and every frame's body is read
// the way each reply and push is read; the same bytes also go through the
// discovery datagram decoders.
#include "velkora/wire/frame.h"

#include <cstddef>
#include <cstdint>

namespace wire = velkora::wire;

namespace
{

void DecodeBody(const wire::Header& h, const std::string& body)
{
    wire::Reader r(body);
    std::int32_t status = 0;
    if (h.kind == wire::Kind::Push)
    {
        wire::ScanEventMsg ev;
        wire::AlertMsg alert;
        wire::ServerEventMsg se;
        wire::DecodeScanEvent(body, ev);
        wire::DecodeAlert(body, alert);
        wire::DecodeServerEvent(body, se);
        return;
    }
    if (!r.I32(status))
        return;
    // Try every shape a reply can take, each from the start of the fields.
    const std::size_t fields = 4;
    {
        wire::Reader f(body.data() + fields, body.size() - fields);
        std::vector<wire::JobEntryMsg> jobs;
        wire::GetJobEntries(f, jobs);
    }
    {
        wire::Reader f(body.data() + fields, body.size() - fields);
        std::vector<wire::JobEntryMsg> jobs;
        bool more = false;
        wire::GetJobListPiece(f, jobs, more);
    }
    {
        wire::Reader f(body.data() + fields, body.size() - fields);
        wire::ServerInfoMsg info;
        wire::GetServerInfo(f, info);
    }
    {
        wire::Reader f(body.data() + fields, body.size() - fields);
        wire::DeviceInfoMsg dev;
        wire::GetDeviceInfo(f, dev);
    }
    {
        wire::Reader f(body.data() + fields, body.size() - fields);
        wire::Pairs attrs;
        f.Attrs(attrs);
    }
    {
        wire::Reader f(body.data() + fields, body.size() - fields);
        std::vector<std::string> list;
        f.StrList(list);
    }
    {
        wire::Reader f(body.data() + fields, body.size() - fields);
        std::string text;
        std::int32_t kind;
        f.Str(text) && f.I32(kind);
    }
    {
        wire::Reader f(body.data() + fields, body.size() - fields);
        const unsigned char* data;
        std::uint32_t length;
        f.U32(length) && f.BytesView(data, length);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    wire::FrameAssembler frames;
    // Feed in two uneven pieces, as a stream arrives.
    const std::size_t cut = size / 3;
    frames.Feed(data, cut);
    frames.Feed(data + cut, size - cut);
    wire::Header h;
    std::string body;
    while (frames.Next(h, body))
        DecodeBody(h, body);

    wire::DiscoveryProbe probe;
    wire::DiscoveryAnswer answer;
    wire::DecodeProbe(data, size, probe);
    wire::DecodeAnswer(data, size, answer);
    return 0;
}

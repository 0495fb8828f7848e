// The message codec: what one side writes the other reads back, and what a
// hostile peer sends is refused without over-reading or over-allocating.
#include "velkora/wire/frame.h"

#include <gtest/gtest.h>

#include <functional>

namespace wire = velkora::wire;

namespace
{

// Goes through Writer::U32, so the counts forged in HostileBodiesAreRefused have the codec's own
// byte order and fail for their value, not for their layout.
std::string Le32(std::uint32_t v)
{
    wire::Writer w;
    w.U32(v);
    return w.Take();
}

TEST(WireCodec, ValuesRoundTrip)
{
    wire::Writer w;
    // The values are picked to expose a wrong width or sign: 0xfe and 0xbeef have their top bit
    // set, and -1234567890123 does not fit in 32 bits.
    w.U8(0xfe);
    w.U16(0xbeef);
    w.I32(-6);
    w.I64(-1234567890123LL);
    w.U64(0xffffffffffffffffULL);
    // The explicit length 3 is needed: built from the literal alone, the string would end at the
    // zero byte and hold just "a".
    w.Str(std::string("a\0b", 3)); // texts may hold zero bytes
    w.Str("");
    w.StrList({"x", "", "yz"});
    w.Attrs({{"N_DEST", "1"}, {"DEST_FORMAT:1", "PDF"}, {"", ""}});

    wire::Reader r(w.Data());
    std::uint8_t u8;
    std::uint16_t u16;
    std::int32_t i32;
    std::int64_t i64;
    std::uint64_t u64;
    std::string s1, s2;
    std::vector<std::string> list;
    wire::Pairs attrs;
    // The reads must follow the order of the writes. && runs them left to right and stops at the
    // first failure, and the ASSERT then leaves the test before a variable that was never filled
    // is compared.
    ASSERT_TRUE(r.U8(u8) && r.U16(u16) && r.I32(i32) && r.I64(i64) && r.U64(u64) && r.Str(s1) && r.Str(s2) &&
                r.StrList(list) && r.Attrs(attrs));
    EXPECT_TRUE(r.Done());
    EXPECT_EQ(u8, 0xfe);
    EXPECT_EQ(u16, 0xbeef);
    EXPECT_EQ(i32, -6);
    EXPECT_EQ(i64, -1234567890123LL);
    EXPECT_EQ(u64, 0xffffffffffffffffULL);
    EXPECT_EQ(s1, std::string("a\0b", 3));
    EXPECT_EQ(s2, "");
    EXPECT_EQ(list, (std::vector<std::string>{"x", "", "yz"}));
    EXPECT_EQ(attrs, (wire::Pairs{{"N_DEST", "1"}, {"DEST_FORMAT:1", "PDF"}, {"", ""}}));
}

TEST(WireCodec, CompositeMessagesRoundTrip)
{
    std::vector<wire::JobEntryMsg> jobs{{7, 1024, "scan 7", {{"N_PAGES", "3"}, {"FILE_FORMAT", "PDF"}}},
                                        {-1, -1, "", {}}};
    wire::Writer w;
    // All three messages share one buffer with nothing between them, so each getter has to stop
    // exactly where its message ends or the next one reads shifted bytes.
    wire::PutJobEntries(w, jobs);
    wire::PutServerInfo(w, {"srv", "127.0.0.2", "12.1", "", "-0500"});
    wire::PutDeviceInfo(w, {"dev", "S1", "", "", "Torvo 4500"});
    wire::Reader r(w.Data());
    std::vector<wire::JobEntryMsg> jobsBack;
    wire::ServerInfoMsg server;
    wire::DeviceInfoMsg device;
    ASSERT_TRUE(wire::GetJobEntries(r, jobsBack) && wire::GetServerInfo(r, server) &&
                wire::GetDeviceInfo(r, device) && r.Done());
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(jobsBack.size(), 2u);
    EXPECT_EQ(jobsBack[0].id, 7);
    EXPECT_EQ(jobsBack[0].attributes, jobs[0].attributes);
    EXPECT_EQ(jobsBack[1].size, -1);
    EXPECT_EQ(server.timeZone, "-0500");
    EXPECT_EQ(device.model, "Torvo 4500");

    // The Encode and Decode pairs handle one whole message as a string, where the Put and Get
    // functions above append to and read from a shared buffer.
    wire::ScanEventMsg ev{8, 42, {{"PAGE", "2"}}}, evBack;
    ASSERT_TRUE(wire::DecodeScanEvent(wire::EncodeScanEvent(ev), evBack));
    EXPECT_EQ(evBack.type, 8);
    EXPECT_EQ(evBack.scanId, 42);
    EXPECT_EQ(evBack.attributes, ev.attributes);

    wire::AlertMsg alert{3, 1, "Paper jam", 77}, alertBack;
    ASSERT_TRUE(wire::DecodeAlert(wire::EncodeAlert(alert), alertBack));
    EXPECT_EQ(alertBack.text, "Paper jam");
    EXPECT_EQ(alertBack.code, 77);

    wire::ServerEventMsg se{5, {}}, seBack;
    ASSERT_TRUE(wire::DecodeServerEvent(wire::EncodeServerEvent(se), seBack));
    EXPECT_EQ(seBack.type, 5);
}

// Every way a body can lie about its own size.
TEST(WireCodec, HostileBodiesAreRefused)
{
    struct Case
    {
        const char* what;
        std::string body;
        std::function<bool(wire::Reader&)> read;
    };
    // These readers drop what they decode; the cases look only at whether the read was refused.
    const auto str = [](wire::Reader& r)
    {
        std::string s;
        return r.Str(s);
    };
    const auto list = [](wire::Reader& r)
    {
        std::vector<std::string> l;
        return r.StrList(l);
    };
    const auto attrs = [](wire::Reader& r)
    {
        wire::Pairs p;
        return r.Attrs(p);
    };
    const auto jobs = [](wire::Reader& r)
    {
        std::vector<wire::JobEntryMsg> j;
        return wire::GetJobEntries(r, j);
    };
    // Most bodies claim more than they hold. Le32(3) + Le32(0) promises three texts, which need at
    // least 12 bytes of length fields, with 4 bytes left. For the length 0xffffffff, a 32-bit sum
    // of position and length would wrap: 4 + 0xffffffff gives 3, which seems to fit in the 7-byte
    // body.
    const Case cases[] = {
        {"empty body for an integer", "",
         [](wire::Reader& r)
         {
             std::int32_t v;
             return r.I32(v);
         }},
        {"three bytes for an integer", "abc",
         [](wire::Reader& r)
         {
             std::uint32_t v;
             return r.U32(v);
         }},
        {"text longer than the body", Le32(10) + "abc", str},
        {"text length near 4 GiB", Le32(0xffffffffu) + "abc", str},
        {"text length without text", Le32(1), str},
        {"list count of 4 billion", Le32(0xffffffffu), list},
        {"list count larger than the body could hold", Le32(3) + Le32(0), list},
        {"attribute count of 4 billion", Le32(0xfffffff0u) + Le32(0) + Le32(0), attrs},
        {"attribute name without value", Le32(1) + Le32(1) + "x", attrs},
        {"job count of 4 billion", Le32(0xffffffffu) + std::string(16, '\0'), jobs},
        {"job entry cut short", Le32(1) + std::string(15, '\0'), jobs},
    };
    for (const auto& c : cases)
    {
        // Each case needs a new reader, because a failure is permanent.
        wire::Reader r(c.body);
        EXPECT_FALSE(c.read(r)) << c.what;
        EXPECT_FALSE(r.Ok()) << c.what;
        // A failed reader stays failed.
        std::uint8_t v;
        // A one-byte read is the strictest probe: after the refused U32 on "abc" there would still
        // be bytes to satisfy it if the failure did not stick.
        EXPECT_FALSE(r.U8(v)) << c.what;
    }
}

TEST(WireCodec, TrailingBytesAreNotDone)
{
    wire::ScanEventMsg m;
    // The message itself is complete here, so only a check that the body is used up can refuse it.
    EXPECT_FALSE(wire::DecodeScanEvent(wire::EncodeScanEvent({1, 2, {}}) + "x", m));
    wire::AlertMsg a;
    // The opposite case: the body is one byte short, cut at the front so that the fields are read
    // from shifted positions.
    EXPECT_FALSE(wire::DecodeAlert(wire::EncodeAlert({}).substr(1), a));
}

// Writes the 16 header bytes (4 + 4 + 2 + 2 + 4) unchecked. Plain integers for op and kind allow
// values the enums do not name, such as kind 7.
std::string Header(std::uint32_t magic, std::uint32_t length, std::uint16_t op, std::uint16_t kind,
                   std::uint32_t id)
{
    wire::Writer w;
    w.U32(magic);
    w.U32(length);
    w.U16(op);
    w.U16(kind);
    w.U32(id);
    return w.Take();
}

TEST(WireFrame, HeaderChecks)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        wire::HeaderError expected;
    };
    // The limit is inclusive: kMaxBody passes and kMaxBody + 1 is TooLong. No case carries any
    // body bytes, so the verdict comes from the header alone.
    const Case cases[] = {
        {"valid request", Header(wire::kMagic, 0, 3, 0, 1), wire::HeaderError::None},
        {"largest body", Header(wire::kMagic, wire::kMaxBody, 16, 1, 1), wire::HeaderError::None},
        {"other magic", Header(0x48545450, 0, 3, 0, 1), wire::HeaderError::BadMagic},
        {"body one byte too long", Header(wire::kMagic, wire::kMaxBody + 1, 16, 1, 1),
         wire::HeaderError::TooLong},
        {"body of 4 GiB", Header(wire::kMagic, 0xffffffffu, 16, 1, 1), wire::HeaderError::TooLong},
        {"unknown kind", Header(wire::kMagic, 0, 3, 7, 1), wire::HeaderError::BadKind},
    };
    for (const auto& c : cases)
    {
        wire::Header h;
        // DecodeHeader is given no length, so its caller must already hold a whole header.
        EXPECT_EQ(wire::DecodeHeader(reinterpret_cast<const unsigned char*>(c.bytes.data()), h), c.expected)
            << c.what;
    }
}

TEST(WireFrame, AssemblerCutsAStreamFedByteByByte)
{
    const std::string stream =
        wire::EncodeFrame(wire::Op::Ping, wire::Kind::Request, 1, "") +
        wire::EncodeFrame(wire::Op::JobData, wire::Kind::Reply, 2, std::string(1000, 'x')) +
        wire::EncodeFrame(wire::Op::Alert, wire::Kind::Push, 0, "abc");
    wire::FrameAssembler a;
    std::vector<std::pair<wire::Header, std::string>> frames;
    for (char c : stream)
    {
        // With one byte per call, every header and body is split at every possible point, and Feed
        // must succeed even while a frame is incomplete.
        ASSERT_TRUE(a.Feed(&c, 1));
        wire::Header h;
        std::string body;
        // Here false from Next just means that more bytes are needed. The Ping frame has an empty
        // body, so it must come out without waiting for bytes of the frame behind it.
        while (a.Next(h, body))
            frames.emplace_back(h, body);
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].first.op, wire::Op::Ping);
    EXPECT_EQ(frames[1].first.id, 2u);
    EXPECT_EQ(frames[1].second.size(), 1000u);
    EXPECT_EQ(frames[2].first.kind, wire::Kind::Push);
    EXPECT_EQ(frames[2].second, "abc");
}

TEST(WireFrame, AssemblerStopsAtGarbage)
{
    wire::FrameAssembler a;
    const std::string good = wire::EncodeFrame(wire::Op::Ping, wire::Kind::Reply, 1, "1234");
    // A header with no body behind it: its length is above kMaxBody, so it must be refused at once
    // and not waited for.
    const std::string bad = Header(wire::kMagic, 0xffffffffu, 1, 1, 2);
    const std::string stream = good + bad + good;
    // Feed takes the whole chunk although it contains the bad header; the error surfaces at the
    // second call to Next.
    ASSERT_TRUE(a.Feed(stream.data(), stream.size()));
    wire::Header h;
    std::string body;
    // The frame before the garbage is delivered; nothing after it is.
    ASSERT_TRUE(a.Next(h, body));
    EXPECT_EQ(body, "1234");
    EXPECT_FALSE(a.Next(h, body));
    // Next returns false both when bytes are missing and when the stream is bad, and Broken tells
    // the two apart.
    EXPECT_TRUE(a.Broken());
    // Even a valid frame is turned away now: the refused length gives no point from which to find
    // the next frame, so the assembler does not recover.
    EXPECT_FALSE(a.Feed(good.data(), good.size()));
    EXPECT_FALSE(a.Next(h, body));
}

TEST(WireDiscovery, DatagramsRoundTripAndRejectStrangers)
{
    wire::DiscoveryProbe p{0x1234}, pBack;
    const std::string probe = wire::EncodeProbe(p);
    ASSERT_TRUE(wire::DecodeProbe(probe.data(), probe.size(), pBack));
    EXPECT_EQ(pBack.nonce, 0x1234u);

    wire::DiscoveryAnswer a{0x1234, "127.0.0.2", "srv", std::string(5000, 'm')}, aBack;
    const std::string answer = wire::EncodeAnswer(a);
    EXPECT_LE(answer.size(), wire::kMaxDatagram); // long texts are cut, not sent oversized
    ASSERT_TRUE(wire::DecodeAnswer(answer.data(), answer.size(), aBack));
    // The short texts must come through whole although the 5000-character one was cut to fit the
    // datagram.
    EXPECT_EQ(aBack.address, "127.0.0.2");
    EXPECT_EQ(aBack.name, "srv");

    // A probe is not an answer, and neither survives truncation or a byte too many.
    EXPECT_FALSE(wire::DecodeAnswer(probe.data(), probe.size(), aBack));
    EXPECT_FALSE(wire::DecodeProbe(answer.data(), answer.size(), pBack));
    // Tries every proper prefix of the probe, the empty one included.
    for (std::size_t n = 0; n < probe.size(); ++n)
        EXPECT_FALSE(wire::DecodeProbe(probe.data(), n, pBack));
    // The answer is much longer, so every seventh length is sampled, starting from 0.
    for (std::size_t n = 0; n < answer.size(); n += 7)
        EXPECT_FALSE(wire::DecodeAnswer(answer.data(), n, aBack));
    const std::string longer = probe + "x";
    EXPECT_FALSE(wire::DecodeProbe(longer.data(), longer.size(), pBack));
}

} // namespace

// Converting the server's images to BMP and raw files, and copying a file
// into an application's stream with progress.

#include "wiadriver/cwiadriver.h"
#include "wiadriver/filetransfer.h"
#include "wiadriver/imageconversion.h"

#include "platform/com/comptr.h"
#include "platform/wia/wiaservicelog.h"
#include "tests/platform/imagecoding/sampleimages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Builds a growable memory stream that frees its memory with the last reference. It is rewound
// after writing, so a reader starts at the first byte, and a writer that does not seek would
// overwrite the contents.
ComPtr<IStream> StreamWith(const std::string& bytes)
{
    ComPtr<IStream> stream;
    EXPECT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
    ULONG written = 0;
    if (!bytes.empty())
    {
        EXPECT_EQ(S_OK, stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written));
    }
    EXPECT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, nullptr));
    return stream;
}

// Returns the whole content and not just what follows the current position; the append test relies
// on this to see both its old and new bytes.
std::string Bytes(IStream* stream)
{
    std::vector<BYTE> bytes;
    EXPECT_EQ(S_OK, GetMemoryStreamBytes(stream, bytes));
    return std::string(bytes.begin(), bytes.end());
}

// Copies the bytes because offsets such as 10 and 18 are not aligned for a direct read. The caller
// has to make sure that four bytes exist there.
std::uint32_t Get32(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// Overwrites four bytes in place in the machine's order, so the string must already have its full
// size. The BMP fields come out right on a little-endian machine.
void Put32(std::string& s, std::size_t at, std::uint32_t v)
{
    std::memcpy(&s[at], &v, 4);
}

void Put16(std::string& s, std::size_t at, std::uint16_t v)
{
    std::memcpy(&s[at], &v, 2);
}

// A BMP file written by hand: the headers, `gap` bytes of colour table or
// anything else, then the rows, each row's bytes counting up from its index.
std::string HandBmp(int width, int height, int bits, std::size_t gap, std::uint32_t infoSize = 40,
                    std::uint32_t compression = 0)
{
    // Rounds each row up to whole 32-bit words: 101 pixels of 24 bits are 2424 bits, which gives
    // 76 words or 304 bytes.
    const std::size_t stride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
    const std::size_t rows = static_cast<std::size_t>(height < 0 ? -height : height);
    const std::size_t offset = 14 + infoSize + gap;
    std::string s(offset + stride * rows, '\0');
    s[0] = 'B';
    s[1] = 'M';
    Put32(s, 2, static_cast<std::uint32_t>(s.size()));
    Put32(s, 10, static_cast<std::uint32_t>(offset));
    Put32(s, 14, infoSize);
    Put32(s, 18, static_cast<std::uint32_t>(width));
    // A negative height marks rows stored top down. It is written as its two's complement bit
    // pattern, while the row count above uses the absolute value.
    Put32(s, 22, static_cast<std::uint32_t>(height));
    Put16(s, 26, 1);
    Put16(s, 28, static_cast<std::uint16_t>(bits));
    // With an info size of 12 the pixels begin at byte 26, so this field and the two before it
    // land among them. The pixel loop below then overwrites them, leaving the short header intact.
    Put32(s, 30, compression);
    for (std::size_t i = 14 + infoSize; i < offset; ++i)
        s[i] = '\xEE'; // never pixels
    // The factor 31 gives neighbouring rows different first bytes, 0, 31, 62 and so on, so swapped
    // or shifted rows show up. Padding gets values as well, which reveals whether it is copied
    // unchanged.
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < stride; ++i)
            s[offset + r * stride + i] = static_cast<char>((r * 31 + i) & 0xFF);
    return s;
}

// Keeps GDI+ started for the length of a scope. Because the class shares its name with the
// library's namespace, code here has to write ::Gdiplus to reach the library.
class Gdiplus
{
public:
    Gdiplus() { EXPECT_EQ(S_OK, InitializeGDIPlus(&m_token)); }
    ~Gdiplus() { ShutdownGDIPlus(m_token); }

private:
    std::uintptr_t m_token = 0;
};

// One BMP layout and what the raw header must say about it. A negative height means top-down rows,
// for which the expected line order is 1 instead of 2.
struct RawCase
{
    const char* label;
    int width;
    int height;
    int bits;
    std::size_t gap; // bytes between the headers and the pixels
    std::uint32_t bytesPerLine;
    std::uint32_t lineOrder;
};

TEST(ConvertDibToRawTest, HeaderPaletteAndPixelsFromTheBmpsOwnOffset)
{
    // The row lengths include padding: 303 bytes become 304, 99 become 100, 13 become 16, 9 become
    // 12 and 15 become 16. The first case needs none, as 100 is already a multiple of four.
    const RawCase cases[] = {
        {"8 bits, 100 x 50, bottom up", 100, 50, 8, 1024, 100, 2},
        {"24 bits, 101 x 10", 101, 10, 24, 0, 304, 2},
        {"24 bits, odd width, top down", 33, -7, 24, 0, 100, 1},
        {"8 bits, odd width, top down", 13, -5, 8, 1024, 16, 1},
        {"8 bits, short colour table", 9, 4, 8, 16, 12, 2},
        {"24 bits, bytes before the pixels", 5, 3, 24, 12, 16, 2},
    };
    for (const RawCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string bmp = HandBmp(c.width, c.height, c.bits, c.gap);
        ComPtr<IStream> raw;
        ASSERT_EQ(S_OK, ConvertDibToRaw(StreamWith(bmp).Get(), raw.Receive()));
        const std::string out = Bytes(raw.Get());
        const std::uint32_t rows = static_cast<std::uint32_t>(c.height < 0 ? -c.height : c.height);
        const std::size_t palette = c.bits == 8 ? 256 : 0;
        // For the first case this is 80 + 256 + 100 * 50 = 5336 bytes.
        ASSERT_EQ(80 + palette + c.bytesPerLine * rows, out.size());
        EXPECT_EQ("WRAW", out.substr(0, 4));
        // Entry n is the field at byte 4 * n. Entry 0 is only a placeholder, since those four
        // bytes are compared as text above, and the entries after 10 are not compared. The height
        // is expected with its sign, so a top-down image keeps a negative one.
        const std::uint32_t expected[20] = {0,
                                            0x00010000,
                                            80,
                                            300,
                                            300,
                                            static_cast<std::uint32_t>(c.width),
                                            static_cast<std::uint32_t>(c.height),
                                            c.bytesPerLine,
                                            static_cast<std::uint32_t>(c.bits),
                                            c.bits == 8 ? 1u : 3u,
                                            c.bits == 8 ? 2u : 7u};
        for (int field = 1; field <= 10; ++field)
            EXPECT_EQ(expected[field], Get32(out, 4 * field)) << "field at " << 4 * field;
        // The explicit length of 8 is needed because the literals contain zero bytes, at which a
        // plain conversion from a C string would stop.
        const std::string perChannel =
            c.bits == 8 ? std::string("\x08\0\0\0\0\0\0\0", 8) : std::string("\x08\x08\x08\0\0\0\0\0", 8);
        EXPECT_EQ(perChannel, out.substr(44, 8));
        EXPECT_EQ(0u, Get32(out, 52)); // compression
        EXPECT_EQ(0u, Get32(out, 56)); // photometric interpretation
        EXPECT_EQ(c.lineOrder, Get32(out, 60));
        // Counted from the end of the header and not from the start of the file: an 8-bit image
        // stores 256 here although its pixels begin at byte 336.
        EXPECT_EQ(palette, Get32(out, 64)); // raw data offset
        EXPECT_EQ(c.bytesPerLine * rows, Get32(out, 68));
        EXPECT_EQ(0u, Get32(out, 72));
        EXPECT_EQ(palette, Get32(out, 76));
        // The palette is a plain ramp in which entry n holds n. HandBmp fills the colour table
        // with 0xEE, so these values must have been generated and not copied.
        for (std::size_t i = 0; i < palette; ++i)
            ASSERT_EQ(static_cast<char>(i), out[80 + i]) << "palette " << i;
        // The pixel rows, unchanged, from where the BMP says they start.
        const std::size_t pixelOffset = 14 + 40 + c.gap;
        // With the short colour table of 16 bytes the pixels start at 54 + 16 = 70. A converter
        // that assumed a full table of 1024 bytes would miss them.
        EXPECT_EQ(bmp.substr(pixelOffset), out.substr(80 + palette));
    }
}

// Two kinds of refusal are kept apart: a layout the raw form does not support gives E_INVALIDARG,
// while a file that ends before its headers or pixels do gives E_FAIL.
TEST(ConvertDibToRawTest, RefusesWhatItCannotLayOut)
{
    struct Refused
    {
        const char* label;
        std::string bmp;
        HRESULT hr;
    };
    std::string shortPixels = HandBmp(8, 8, 24, 0);
    // The headers still promise all eight rows, so the shortage only appears when the pixels are
    // read or measured.
    shortPixels.resize(shortPixels.size() - 10);
    std::string offsetInsideHeader = HandBmp(4, 4, 24, 0);
    // Byte 20 lies within the 54 bytes of headers, so pixels cannot start there.
    Put32(offsetInsideHeader, 10, 20);
    std::string twoPlanes = HandBmp(4, 4, 24, 0);
    Put16(twoPlanes, 26, 2);
    // The 1-bit and 4-bit files carry colour tables of the right size, 2 and 16 entries of four
    // bytes, so the depth alone is the reason for refusing them.
    const Refused cases[] = {
        {"1 bit", HandBmp(16, 4, 1, 8), E_INVALIDARG},
        {"32 bits", HandBmp(4, 4, 32, 0), E_INVALIDARG},
        {"4 bits", HandBmp(4, 4, 4, 64), E_INVALIDARG},
        {"bit fields", HandBmp(4, 4, 24, 12, 40, 3), E_INVALIDARG},
        {"run-length", HandBmp(4, 4, 8, 1024, 40, 1), E_INVALIDARG},
        {"core header", HandBmp(4, 4, 24, 0, 12), E_INVALIDARG},
        {"zero height", HandBmp(4, 0, 24, 0), E_INVALIDARG},
        {"pixels inside the header", offsetInsideHeader, E_INVALIDARG},
        {"two planes", twoPlanes, E_INVALIDARG},
        {"pixels cut short", shortPixels, E_FAIL},
        {"header cut short", HandBmp(4, 4, 24, 0).substr(0, 30), E_FAIL},
    };
    for (const Refused& c : cases)
    {
        ComPtr<IStream> raw;
        EXPECT_EQ(c.hr, ConvertDibToRaw(StreamWith(c.bmp).Get(), raw.Receive())) << c.label;
        // A refused conversion must leave the output empty, so a caller never receives a
        // half-written stream.
        EXPECT_FALSE(raw) << c.label;
    }
    ComPtr<IStream> raw;
    EXPECT_EQ(E_INVALIDARG, ConvertDibToRaw(nullptr, raw.Receive()));
    EXPECT_EQ(E_INVALIDARG, ConvertDibToRaw(StreamWith(HandBmp(4, 4, 24, 0)).Get(), nullptr));
}

TEST(ConvertImageToDibTest, BmpOfEachDepthWithItsSizes)
{
    // Declared first so that it is destroyed last: every image below has to be gone before GDI+
    // shuts down.
    Gdiplus gdiplus;
    const struct
    {
        // The expected row lengths follow from the width and depth: 37 bits fill 5 bytes and pad
        // to 8, 37 bytes pad to 40, 111 pad to 112, and 4 colour pixels take exactly 12.
        int bits, samples, photometric, width;
        LONG bytesPerLine;
    } cases[] = {{1, 1, 0, 37, 8}, {8, 1, 1, 37, 40}, {8, 3, 2, 37, 112}, {8, 3, 2, 4, 12}};
    for (const auto& c : cases)
    {
        const kvntest::SamplePage page = kvntest::PatternPage(c.width, 9, c.bits, c.samples, c.photometric);
        // The temporary stream pointer gives up its reference at the end of this statement, so
        // from then on the image depends on whatever reference it took itself.
        std::unique_ptr<::Gdiplus::Image> image(
            ::Gdiplus::Image::FromStream(StreamWith(kvntest::WriteTiff({page})).Get()));
        ASSERT_NE(nullptr, image);
        ComPtr<IStream> dib;
        LONG width = 0, height = 0, bytesPerLine = 0;
        ASSERT_EQ(S_OK, ConvertImageToDIB(image.get(), dib.Receive(), &width, &height, &bytesPerLine));
        EXPECT_EQ(c.width, width);
        EXPECT_EQ(9, height);
        EXPECT_EQ(c.bytesPerLine, bytesPerLine);
        const std::string bmp = Bytes(dib.Get());
        EXPECT_EQ("BM", bmp.substr(0, 2));
        EXPECT_EQ(bmp.size(), Get32(bmp, 2));
        // Subtracting the stored pixel offset leaves only the rows, which makes the check
        // independent of the colour table's length at each depth.
        EXPECT_EQ(static_cast<std::uint32_t>(c.bytesPerLine) * 9, bmp.size() - Get32(bmp, 10));
        // Null size outputs are allowed.
        ComPtr<IStream> again;
        EXPECT_EQ(S_OK, ConvertImageToDIB(image.get(), again.Receive(), nullptr, nullptr, nullptr));
        // Identical bytes from a second conversion also show that the first one left the image
        // unchanged.
        EXPECT_EQ(bmp, Bytes(again.Get()));
    }
    ComPtr<IStream> dib;
    EXPECT_EQ(E_INVALIDARG, ConvertImageToDIB(nullptr, dib.Receive(), nullptr, nullptr, nullptr));
}

TEST(EncoderLookupTest, FindsBmpByMimeTypeOnly)
{
    Gdiplus gdiplus;
    CLSID clsid = GUID_NULL;
    EXPECT_EQ(S_OK, _GetEncoderCLSID(L"image/bmp", &clsid));
    EXPECT_EQ(::Gdiplus::CLSID_BmpEncoder, clsid);
    // The comparison is case-sensitive, so an upper-case subtype finds nothing.
    EXPECT_EQ(E_FAIL, _GetEncoderCLSID(L"image/BMP", &clsid));
    EXPECT_EQ(E_FAIL, _GetEncoderCLSID(L"image/png", &clsid));
    EXPECT_EQ(E_INVALIDARG, _GetEncoderCLSID(nullptr, &clsid));
    EXPECT_EQ(E_INVALIDARG, _GetEncoderCLSID(L"image/bmp", nullptr));
}

// Results of the form 0x8007xxxx carry a Win32 error code in their low 16 bits, for example 0x7A,
// or 122, for a buffer that is too small. Win32Error is tested separately because its result also
// depends on errno.
TEST(GdiStatusTest, EveryStatusHasItsResult)
{
    const struct
    {
        ::Gdiplus::Status status;
        HRESULT hr;
    } cases[] = {
        {::Gdiplus::Ok, S_OK},
        {::Gdiplus::GenericError, E_FAIL},
        {::Gdiplus::InvalidParameter, E_INVALIDARG},
        {::Gdiplus::OutOfMemory, E_OUTOFMEMORY},
        {::Gdiplus::ObjectBusy, MakeHResult(0x8000000A)},
        {::Gdiplus::InsufficientBuffer, MakeHResult(0x8007007A)},
        {::Gdiplus::NotImplemented, E_NOTIMPL},
        {::Gdiplus::WrongState, E_FAIL},
        {::Gdiplus::Aborted, E_ABORT},
        {::Gdiplus::FileNotFound, MakeHResult(0x80070002)},
        {::Gdiplus::ValueOverflow, E_FAIL},
        {::Gdiplus::AccessDenied, E_ACCESSDENIED},
        {::Gdiplus::UnknownImageFormat, MakeHResult(0x800707D0)},
        {::Gdiplus::FontFamilyNotFound, E_FAIL},
        {::Gdiplus::FontStyleNotFound, E_FAIL},
        {::Gdiplus::NotTrueTypeFont, E_FAIL},
        {::Gdiplus::UnsupportedGdiplusVersion, E_FAIL},
        {::Gdiplus::GdiplusNotInitialized, E_FAIL},
        {::Gdiplus::PropertyNotSupported, E_FAIL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.hr, GDISTATUS_TO_HRESULT(c.status)) << "status " << c.status;
    // A system failure without a recorded error still reads as a failure.
    errno = 0;
    // An error number of 0 means success, so wrapping it would hide the failure; the general
    // E_FAIL is expected instead.
    EXPECT_EQ(E_FAIL, GDISTATUS_TO_HRESULT(::Gdiplus::Win32Error));
    errno = 13;
    // The recorded number goes into the low bits: 13 is 0x0D, which gives 0x8007000D.
    EXPECT_EQ(MakeHResult(0x8007000D), GDISTATUS_TO_HRESULT(::Gdiplus::Win32Error));
}

TEST(GdiStatusTest, StartAndStopNeedTheirArguments)
{
    EXPECT_EQ(E_INVALIDARG, InitializeGDIPlus(nullptr));
    // Zero is what a token holds before any start has succeeded, so it cannot name a session to
    // stop.
    EXPECT_EQ(E_INVALIDARG, ShutdownGDIPlus(0));
}

// An application's side of a transfer: records the status messages and
// answers them as told.
class RecordingCallback : public IWiaMiniDrvTransferCallback
{
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IWiaMiniDrvTransferCallback)
        {
            *ppv = static_cast<IWiaMiniDrvTransferCallback*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    // The counts are constants because the callback lives on the test's stack: its lifetime is the
    // enclosing scope, and Release must never delete it.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // The copy is handed its destination stream directly, so these tests have no need to supply
    // one from here.
    HRESULT GetNextStream(LONG, BSTR, BSTR, IStream**) override { return E_NOTIMPL; }
    // Stores a copy of the parameters, as the caller may reuse the same structure for its next
    // message. Message n gets answer n, and once the answers run out each further message gets
    // S_OK, so an empty list lets the copy run to its end.
    HRESULT SendMessage(LONG flags, WiaTransferParams* params) override
    {
        messages.push_back(*params);
        const std::size_t n = messages.size() - 1;
        return n < answers.size() ? answers[n] : S_OK;
    }

    std::vector<WiaTransferParams> messages;
    std::vector<HRESULT> answers;
};

class TransferFileTest : public testing::Test
{
protected:
    void SetUp() override { m_driver = new CWiaDriver(nullptr); }
    // The driver is created with new but ended through its reference count, not with delete.
    void TearDown() override { m_driver->NonDelegatingRelease(); }

    // Wraps the data in a fresh stream and lends the shared buffer, whose 65536 bytes set the
    // chunk size. A test that does not care about the progress record gets a zeroed local one.
    HRESULT Copy(const std::string& data, IStream* destination, RecordingCallback* callback,
                 ULONGLONG expected, bool& cancelled, WiaTransferParams* params = nullptr)
    {
        WiaTransferParams local{};
        return m_driver->TransferFile(StreamWith(data).Get(), destination, m_buffer.data(),
                                      static_cast<ULONG>(m_buffer.size()), callback, params ? params : &local,
                                      expected, &cancelled);
    }

    CWiaDriver* m_driver = nullptr;
    std::vector<BYTE> m_buffer = std::vector<BYTE>(65536);
};

TEST_F(TransferFileTest, ChunksTotalsAndPercentages)
{
    // For 200000 bytes the first chunk is 65536 * 100 / 200000 = 32 after rounding down, and the
    // last would be 100 but is held at 99. Without an expected size the value rises by one for
    // each chunk. With one that is far too small, the first chunk already reaches the limit.
    const struct
    {
        std::size_t size;
        ULONGLONG expected;
        std::vector<ULONGLONG> totals;
        std::vector<LONG> percents;
    } cases[] = {
        {100, 100, {100}, {99}},
        {200000, 200000, {65536, 131072, 196608, 200000}, {32, 65, 98, 99}},
        {200000, 0, {65536, 131072, 196608, 200000}, {1, 2, 3, 4}},
        {65536, 65536, {65536}, {99}},
        {300000, 1000, {65536, 131072, 196608, 262144, 300000}, {99, 99, 99, 99, 99}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, expected " + std::to_string(c.expected));
        std::string data(c.size, '\0');
        for (std::size_t i = 0; i < c.size; ++i)
            data[i] = static_cast<char>(i * 7);
        ComPtr<IStream> destination = StreamWith("");
        RecordingCallback callback;
        // Starts as true so that the check for false proves the copy cleared it.
        bool cancelled = true;
        EXPECT_EQ(WIA_STATUS_END_OF_MEDIA, Copy(data, destination.Get(), &callback, c.expected, cancelled));
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(data, Bytes(destination.Get()));
        ASSERT_EQ(c.totals.size(), callback.messages.size());
        for (std::size_t i = 0; i < c.totals.size(); ++i)
        {
            EXPECT_EQ(WIA_TRANSFER_MSG_STATUS, callback.messages[i].lMessage);
            EXPECT_EQ(c.totals[i], callback.messages[i].ulTransferredBytes);
            EXPECT_EQ(c.percents[i], callback.messages[i].lPercentComplete);
        }
    }
}

TEST_F(TransferFileTest, PercentWithoutExpectedSizeStopsAt99)
{
    // The arguments are the expected size, the bytes so far and the previous percentage. With no
    // expected size the previous value goes up by one and stops at 99; with one, the previous
    // value is ignored, so 100 of 200 gives 50 whatever came before.
    EXPECT_EQ(1, TransferProgressPercent(0, 10, 0));
    EXPECT_EQ(99, TransferProgressPercent(0, 10, 98));
    EXPECT_EQ(99, TransferProgressPercent(0, 10, 99));
    EXPECT_EQ(50, TransferProgressPercent(200, 100, 7));
    EXPECT_EQ(99, TransferProgressPercent(200, 400, 7));
}

TEST_F(TransferFileTest, CancelAndOtherAnswers)
{
    const std::string data(200000, 'x');
    {
        // Cancel at the first chunk: one chunk written, S_FALSE.
        ComPtr<IStream> destination = StreamWith("");
        RecordingCallback callback;
        callback.answers = {S_FALSE};
        bool cancelled = false;
        EXPECT_EQ(S_FALSE, Copy(data, destination.Get(), &callback, data.size(), cancelled));
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(1u, callback.messages.size());
        // The message goes out after its chunk has been written, so a cancel at the first message
        // still leaves 65536 bytes in the destination.
        EXPECT_EQ(65536u, Bytes(destination.Get()).size());
    }
    {
        // Any other success answer counts as a cancel.
        ComPtr<IStream> destination = StreamWith("");
        RecordingCallback callback;
        // The value 7 has its top bit clear and so counts as success for SUCCEEDED, which means
        // only S_OK itself lets the copy go on. The result is still plain S_FALSE and not the 7.
        callback.answers = {S_OK, MakeHResult(0x00000007)};
        bool cancelled = false;
        EXPECT_EQ(S_FALSE, Copy(data, destination.Get(), &callback, data.size(), cancelled));
        EXPECT_TRUE(cancelled);
        EXPECT_EQ(2u, callback.messages.size());
    }
    {
        // A failure ends the copy with that failure.
        ComPtr<IStream> destination = StreamWith("");
        RecordingCallback callback;
        callback.answers = {E_ABORT};
        bool cancelled = false;
        EXPECT_EQ(E_ABORT, Copy(data, destination.Get(), &callback, data.size(), cancelled));
        // A failing callback is not reported as a cancel, so the caller can tell the two endings
        // apart.
        EXPECT_FALSE(cancelled);
    }
    {
        // No callback: the whole file, no messages.
        ComPtr<IStream> destination = StreamWith("");
        bool cancelled = true;
        EXPECT_EQ(WIA_STATUS_END_OF_MEDIA, Copy(data, destination.Get(), nullptr, data.size(), cancelled));
        EXPECT_FALSE(cancelled);
        EXPECT_EQ(data, Bytes(destination.Get()));
    }
}

TEST_F(TransferFileTest, AppendsAfterWhatTheDestinationHoldsAndRefusesMissingArguments)
{
    // This stream is positioned at its start, so the old text only survives if the copy moves to
    // the end before writing.
    ComPtr<IStream> destination = StreamWith("head:");
    RecordingCallback callback;
    bool cancelled = false;
    WiaTransferParams params{0, 30, 0, 0}; // resumed progress is only logged
    EXPECT_EQ(WIA_STATUS_END_OF_MEDIA, Copy("body", destination.Get(), &callback, 4, cancelled, &params));
    EXPECT_EQ("head:body", Bytes(destination.Get()));
    // Counts the bytes of this copy alone, 4 and not the 9 that the destination now holds.
    EXPECT_EQ(4u, params.ulTransferredBytes);

    EXPECT_EQ(E_INVALIDARG, m_driver->TransferFile(nullptr, destination.Get(), m_buffer.data(), 10, nullptr,
                                                   nullptr, 0, &cancelled));
    // The cancel flag is required even without a callback, whereas the callback and the progress
    // record may be null.
    EXPECT_EQ(E_INVALIDARG, m_driver->TransferFile(StreamWith("x").Get(), destination.Get(), m_buffer.data(),
                                                   10, nullptr, nullptr, 0, nullptr));
    // An empty file is copied as nothing, without a message.
    RecordingCallback none;
    ComPtr<IStream> empty = StreamWith("");
    // The first read already meets the end, so the normal end-of-data result comes back without a
    // chunk to report.
    EXPECT_EQ(WIA_STATUS_END_OF_MEDIA, Copy("", empty.Get(), &none, 0, cancelled));
    EXPECT_TRUE(none.messages.empty());
}

} // namespace

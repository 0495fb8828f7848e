// The imaging library's calls: start-up, images from streams, the encoder
// list and saving as BMP.

#include "platform/com/comptr.h"
#include "platform/imagecoding/bmpencoder.h"
#include "platform/imagecoding/gdiplus.h"
#include "tests/platform/imagecoding/sampleimages.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <vector>

namespace
{

// Returns a memory stream holding the bytes, rewound to the start because FromStream reads from
// the current position. TRUE hands the underlying memory to the stream, which frees it on its last
// release.
ComPtr<IStream> StreamWith(const std::string& bytes)
{
    ComPtr<IStream> stream;
    EXPECT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()));
    ULONG written = 0;
    EXPECT_EQ(S_OK, stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written));
    EXPECT_EQ(S_OK, stream->Seek(0, STREAM_SEEK_SET, nullptr));
    return stream;
}

std::string StreamBytes(IStream* stream)
{
    std::vector<BYTE> bytes;
    EXPECT_EQ(S_OK, GetMemoryStreamBytes(stream, bytes));
    return std::string(bytes.begin(), bytes.end());
}

// Keeps the library started for one scope. Tests declare it first, so it is destroyed last, after
// the images and streams made under it.
class Started
{
public:
    Started()
    {
        Gdiplus::GdiplusStartupInput input;
        EXPECT_EQ(Gdiplus::Ok, Gdiplus::GdiplusStartup(&m_token, &input, nullptr));
    }
    ~Started() { Gdiplus::GdiplusShutdown(m_token); }

private:
    std::uintptr_t m_token = 0;
};

// Start-ups are counted by token: the library works from the first successful start-up until each
// one has been shut down.
TEST(GdiplusStartupTest, TokensAndVersions)
{
    std::uintptr_t first = 0, second = 0;
    Gdiplus::GdiplusStartupInput input;
    EXPECT_EQ(Gdiplus::InvalidParameter, Gdiplus::GdiplusStartup(nullptr, &input, nullptr));
    EXPECT_EQ(Gdiplus::InvalidParameter, Gdiplus::GdiplusStartup(&first, nullptr, nullptr));
    input.GdiplusVersion = 2;
    EXPECT_EQ(Gdiplus::UnsupportedGdiplusVersion, Gdiplus::GdiplusStartup(&first, &input, nullptr));
    // The same input serves the successful start-ups below, so the version goes back to the
    // accepted one.
    input.GdiplusVersion = 1;

    const std::string tiff = kvntest::WriteTiff({kvntest::PatternPage(5, 5, 8, 1, 1)});
    // Nothing works before a start-up.
    EXPECT_EQ(nullptr, Gdiplus::Image::FromStream(StreamWith(tiff).Get()));
    UINT count = 0, size = 0;
    EXPECT_EQ(Gdiplus::GdiplusNotInitialized, Gdiplus::GetImageEncodersSize(&count, &size));

    ASSERT_EQ(Gdiplus::Ok, Gdiplus::GdiplusStartup(&first, &input, nullptr));
    ASSERT_EQ(Gdiplus::Ok, Gdiplus::GdiplusStartup(&second, &input, nullptr));
    EXPECT_NE(first, second);
    Gdiplus::GdiplusShutdown(first);
    // The second start-up still holds.
    std::unique_ptr<Gdiplus::Image> image(Gdiplus::Image::FromStream(StreamWith(tiff).Get()));
    EXPECT_NE(nullptr, image);
    Gdiplus::GdiplusShutdown(second);
    // With the last token gone, calls fail as they did before the first start-up.
    EXPECT_EQ(nullptr, Gdiplus::Image::FromStream(StreamWith(tiff).Get()));
}

TEST(GdiplusImageTest, PixelFormatFollowsTheFile)
{
    Started started;
    // Width 9 is no multiple of 8, so a 1-bit row needs a second, partly used byte.
    const struct
    {
        kvntest::SamplePage page;
        Gdiplus::PixelFormat format;
        UINT bits;
    } cases[] = {
        {kvntest::PatternPage(9, 4, 1, 1, 0), Gdiplus::PixelFormat1bppIndexed, 1},
        {kvntest::PatternPage(9, 4, 8, 1, 1), Gdiplus::PixelFormat8bppIndexed, 8},
        {kvntest::PatternPage(9, 4, 8, 3, 2), Gdiplus::PixelFormat24bppRGB, 24},
    };
    for (const auto& c : cases)
    {
        // The temporary stream reference ends with this statement, so the image has to stay usable
        // without the caller holding the stream.
        std::unique_ptr<Gdiplus::Image> image(
            Gdiplus::Image::FromStream(StreamWith(kvntest::WriteTiff({c.page})).Get()));
        ASSERT_NE(nullptr, image);
        EXPECT_EQ(9u, image->GetWidth());
        EXPECT_EQ(4u, image->GetHeight());
        EXPECT_EQ(c.format, image->GetPixelFormat());
        EXPECT_EQ(c.bits, Gdiplus::GetPixelFormatSize(image->GetPixelFormat()));
    }
    std::unique_ptr<Gdiplus::Image> jpeg(Gdiplus::Image::FromStream(
        StreamWith(kvntest::WriteJpeg(kvntest::PatternPage(8, 8, 8, 1, 1))).Get()));
    ASSERT_NE(nullptr, jpeg);
    EXPECT_EQ(Gdiplus::PixelFormat8bppIndexed, jpeg->GetPixelFormat());
    // Unreadable data and a missing stream both give null, with no status to tell them apart.
    EXPECT_EQ(nullptr, Gdiplus::Image::FromStream(StreamWith("not an image").Get()));
    EXPECT_EQ(nullptr, Gdiplus::Image::FromStream(nullptr));
}

TEST(GdiplusImageTest, ReadsFromTheStreamsPosition)
{
    Started started;
    const std::string tiff = kvntest::WriteTiff({kvntest::PatternPage(6, 3, 8, 3, 2)});
    ComPtr<IStream> stream = StreamWith("prefix" + tiff);
    // The six bytes of the prefix are skipped; decoding from offset 0 would meet text in place of
    // the TIFF signature.
    ASSERT_EQ(S_OK, stream->Seek(6, STREAM_SEEK_SET, nullptr));
    std::unique_ptr<Gdiplus::Image> image(Gdiplus::Image::FromStream(stream.Get()));
    ASSERT_NE(nullptr, image);
    EXPECT_EQ(6u, image->GetWidth());
}

TEST(GdiplusEncoderTest, ListHoldsTheBmpEncoderByMimeType)
{
    Started started;
    UINT count = 0, size = 0;
    ASSERT_EQ(Gdiplus::Ok, Gdiplus::GetImageEncodersSize(&count, &size));
    ASSERT_EQ(1u, count);
    ASSERT_GE(size, sizeof(Gdiplus::ImageCodecInfo));
    EXPECT_EQ(Gdiplus::InvalidParameter, Gdiplus::GetImageEncodersSize(nullptr, &size));

    // Sized in 64-bit units, rounded up, so that the block is aligned for the structures and holds
    // at least size bytes: 105 bytes would take 14 units, or 112 bytes.
    std::vector<std::uint64_t> block((size + 7) / 8);
    auto* codecs = reinterpret_cast<Gdiplus::ImageCodecInfo*>(block.data());
    // Both arguments must fit what GetImageEncodersSize gave: one byte too few is refused, and so
    // is a count of 0 with the full size.
    EXPECT_EQ(Gdiplus::InsufficientBuffer, Gdiplus::GetImageEncoders(count, size - 1, codecs));
    EXPECT_EQ(Gdiplus::InsufficientBuffer, Gdiplus::GetImageEncoders(0, size, codecs));
    ASSERT_EQ(Gdiplus::Ok, Gdiplus::GetImageEncoders(count, size, codecs));
    EXPECT_STREQ(L"image/bmp", codecs[0].MimeType);
    EXPECT_EQ(Gdiplus::CLSID_BmpEncoder, codecs[0].Clsid);
    EXPECT_EQ(Gdiplus::ImageFormatBMP, codecs[0].FormatID);
    // The texts live inside the caller's block.
    const auto* begin = reinterpret_cast<const char*>(block.data());
    const auto* mime = reinterpret_cast<const char*>(codecs[0].MimeType);
    // A pointer into the block means the caller frees one allocation and must keep it while it
    // reads the texts.
    EXPECT_TRUE(mime > begin && mime < begin + size);
}

TEST(GdiplusEncoderTest, SaveWritesTheBmpAtTheStreamsPosition)
{
    Started started;
    const kvntest::SamplePage page = kvntest::PatternPage(11, 5, 8, 3, 2);
    std::unique_ptr<Gdiplus::Image> image(
        Gdiplus::Image::FromStream(StreamWith(kvntest::WriteTiff({page})).Get()));
    ASSERT_NE(nullptr, image);
    // The encoder's direct output is the reference, so this test checks what Save adds: choosing
    // the encoder and writing to the stream.
    std::string expected;
    ASSERT_EQ(Gdiplus::Ok, imagecoding::EncodeBmp(image->Pixels(), expected));

    ComPtr<IStream> out = StreamWith("");
    ASSERT_EQ(Gdiplus::Ok, image->Save(out.Get(), &Gdiplus::CLSID_BmpEncoder, nullptr));
    EXPECT_EQ(expected, StreamBytes(out.Get()));

    // A made-up identifier that matches no encoder; it is told apart from a null one, which is an
    // invalid parameter.
    const CLSID unknown = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(Gdiplus::UnknownImageFormat, image->Save(out.Get(), &unknown, nullptr));
    EXPECT_EQ(Gdiplus::InvalidParameter, image->Save(nullptr, &Gdiplus::CLSID_BmpEncoder, nullptr));
    EXPECT_EQ(Gdiplus::InvalidParameter, image->Save(out.Get(), nullptr, nullptr));
}

} // namespace

// Decoding TIFF and JPEG files and writing BMP files.

#include "platform/imagecoding/bmpencoder.h"
#include "platform/imagecoding/imagedecoder.h"
#include "tests/platform/imagecoding/sampleimages.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

namespace
{

using imagecoding::Bitmap;

const std::uint8_t* Bytes(const std::string& s)
{
    return reinterpret_cast<const std::uint8_t*>(s.data());
}

// Reads a little-endian number, low byte first, as BMP stores it: 2C 01 00 00 gives 300. Each char
// passes through uint8_t first, since a negative char would otherwise set the upper bits.
std::uint32_t Get32(const std::string& s, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

std::uint16_t Get16(const std::string& s, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | static_cast<std::uint8_t>(s[at + 1])
                                                                             << 8);
}

// The grey level or colour (0xRRGGBB) that pixel (x, y) of a decoded bitmap shows.
std::uint32_t ColourAt(const Bitmap& b, int x, int y)
{
    const std::uint8_t* row = b.Row(y);
    switch (b.bitsPerPixel)
    {
    // Eight pixels share a byte, the leftmost in the highest bit: x = 10 is bit 5 of byte 1.
    case 1:
        return b.palette[(row[x / 8] >> (7 - x % 8)) & 1] & 0xFFFFFF;
    case 8:
        return b.palette[row[x]] & 0xFFFFFF;
    default:
        // A 24-bit pixel is stored blue, green, red: for x = 2 red is byte 8, green byte 7 and
        // blue byte 6.
        return static_cast<std::uint32_t>(row[3 * x + 2]) << 16 |
               static_cast<std::uint32_t>(row[3 * x + 1]) << 8 | row[3 * x];
    }
}

std::uint32_t Grey(std::uint32_t v)
{
    return v << 16 | v << 8 | v;
}

// One TIFF layout and the depth it must decode to. The numbers for photometric and compression are
// those of the TIFF tags; a tile of 0 leaves the page untiled.
struct TiffCase
{
    const char* label;
    int bits;
    int samples;
    int photometric;
    int compression;
    int tile;
    int expectedDepth;
};

// GoogleTest finds this overload by argument type and prints the label instead of the structure's
// raw bytes.
void PrintTo(const TiffCase& c, std::ostream* os)
{
    *os << c.label;
}

class TiffDecodeTest : public testing::TestWithParam<TiffCase>
{
};

// The colour a pattern page shows at (x, y), as the file means it.
std::uint32_t ExpectedColour(const kvntest::SamplePage& page, int x, int y)
{
    if (page.bitsPerSample == 1)
    {
        const int bit = kvntest::PatternBit(x, y);
        // Photometric 0 means that zero is white, 1 that zero is black, so the same bit shows
        // opposite colours.
        const bool white = page.photometric == 0 ? bit == 0 : bit == 1;
        return white ? 0xFFFFFF : 0;
    }
    // The test puts the pattern byte in the high half of each sample, so the reduced level is the
    // pattern byte itself.
    if (page.bitsPerSample == 16)
        return Grey(kvntest::PatternSample(x, y, 1, 0));
    if (page.samplesPerPixel == 3)
        return static_cast<std::uint32_t>(kvntest::PatternSample(x, y, 3, 0)) << 16 |
               static_cast<std::uint32_t>(kvntest::PatternSample(x, y, 3, 1)) << 8 |
               kvntest::PatternSample(x, y, 3, 2);
    const std::uint8_t v = kvntest::PatternSample(x, y, 1, 0);
    // The colour map's formula, which the decoded palette has to reproduce: index 100 shows red
    // 155, green 100, blue 50.
    if (page.photometric == 3)
        return static_cast<std::uint32_t>(255 - v) << 16 | static_cast<std::uint32_t>(v) << 8 | (v / 2);
    return Grey(page.photometric == 0 ? 255 - v : v);
}

TEST_P(TiffDecodeTest, KeepsTheDepthAndEveryPixel)
{
    const TiffCase& c = GetParam();
    kvntest::SamplePage page =
        kvntest::PatternPage(37, 11, c.bits == 16 ? 8 : c.bits, c.samples, c.photometric);
    page.compression = c.compression;
    page.tileSize = c.tile;
    page.dpi = 200;
    if (c.bits == 16)
    {
        // 16-bit grey: the pattern byte as the high byte of each sample
        // (libtiff takes samples in the machine's order, low byte first here).
        std::string wide;
        // The braces build a two-character string, zero byte included; a level of 0x7F becomes the
        // bytes 00 7F, which is 0x7F00.
        for (char ch : page.rows)
            wide += std::string{'\x00', ch};
        page.rows = wide;
        page.bitsPerSample = 16;
    }
    const std::string file = kvntest::WriteTiff({page});

    Bitmap bitmap;
    ASSERT_EQ(Gdiplus::Ok, imagecoding::DecodeImage(Bytes(file), file.size(), 0, bitmap));
    EXPECT_EQ(37, bitmap.width);
    EXPECT_EQ(11, bitmap.height);
    EXPECT_EQ(c.expectedDepth, bitmap.bitsPerPixel);
    EXPECT_DOUBLE_EQ(200, bitmap.dpiX);
    EXPECT_EQ(Bitmap::StrideFor(37, c.expectedDepth) * 11, bitmap.pixels.size());
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 37; ++x)
            ASSERT_EQ(ExpectedColour(page, x, y), ColourAt(bitmap, x, y)) << "pixel " << x << "," << y;
}

// Bilevel, 8-bit grey and palette pages keep their depth; tiled and 16-bit pages come out as
// 24-bit. With 16-pixel tiles a 37 by 11 page needs three tiles, the last used for 5 columns, and
// none is filled to the bottom.
INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffDecodeTest,
    testing::Values(TiffCase{"bilevel_white_is_zero_packbits", 1, 1, 0, 32773, 0, 1},
                    TiffCase{"bilevel_black_is_zero", 1, 1, 1, 1, 0, 1},
                    TiffCase{"grey_black_is_zero_lzw", 8, 1, 1, 5, 0, 8},
                    TiffCase{"grey_white_is_zero", 8, 1, 0, 1, 0, 8}, TiffCase{"palette", 8, 1, 3, 1, 0, 8},
                    TiffCase{"rgb", 8, 3, 2, 1, 0, 24}, TiffCase{"rgb_tiled_converted", 8, 3, 2, 1, 16, 24},
                    TiffCase{"grey16_converted", 16, 1, 1, 1, 0, 24}),
    [](const testing::TestParamInfo<TiffCase>& info) { return std::string(info.param.label); });

TEST(TiffPagesTest, EachPageDecodesOnItsOwn)
{
    const std::string file =
        kvntest::WriteTiff({kvntest::PatternPage(10, 4, 1, 1, 0), kvntest::PatternPage(21, 5, 8, 1, 1),
                            kvntest::PatternPage(9, 6, 8, 3, 2)});
    EXPECT_EQ(3u, imagecoding::PageCount(Bytes(file), file.size()));
    const struct
    {
        unsigned page;
        int width, height, depth;
    } expected[] = {{0, 10, 4, 1}, {1, 21, 5, 8}, {2, 9, 6, 24}};
    for (const auto& e : expected)
    {
        Bitmap bitmap;
        ASSERT_EQ(Gdiplus::Ok, imagecoding::DecodeImage(Bytes(file), file.size(), e.page, bitmap)) << e.page;
        EXPECT_EQ(e.width, bitmap.width);
        EXPECT_EQ(e.height, bitmap.height);
        EXPECT_EQ(e.depth, bitmap.bitsPerPixel);
    }
    Bitmap bitmap;
    // Pages count from 0, so 3 is one past the end; the refused call leaves the bitmap empty.
    EXPECT_EQ(Gdiplus::InvalidParameter, imagecoding::DecodeImage(Bytes(file), file.size(), 3, bitmap));
    EXPECT_TRUE(bitmap.pixels.empty());
}

TEST(JpegDecodeTest, GreyStaysEightBitsAndColourIsTwentyFour)
{
    for (int samples : {1, 3})
    {
        kvntest::SamplePage page = kvntest::PatternPage(33, 17, 8, samples, samples == 1 ? 1 : 2);
        page.dpi = 300;
        const std::string file = kvntest::WriteJpeg(page, 100);
        EXPECT_EQ(1u, imagecoding::PageCount(Bytes(file), file.size()));
        Bitmap bitmap;
        ASSERT_EQ(Gdiplus::Ok, imagecoding::DecodeImage(Bytes(file), file.size(), 0, bitmap));
        EXPECT_EQ(33, bitmap.width);
        EXPECT_EQ(17, bitmap.height);
        EXPECT_EQ(samples == 1 ? 8 : 24, bitmap.bitsPerPixel);
        EXPECT_DOUBLE_EQ(300, bitmap.dpiY);
        // Lossy, so close rather than equal; a swapped channel or a shifted
        // row would be far off.
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 33; ++x)
            {
                const std::uint32_t got = ColourAt(bitmap, x, y);
                for (int s = 0; s < 3; ++s)
                {
                    const int want = kvntest::PatternSample(x, y, samples, samples == 1 ? 0 : s);
                    // Picks red, green and blue in turn with shifts of 16, 8 and 0. A grey page
                    // has one sample, which all three channels must match.
                    const int have = static_cast<int>((got >> (16 - 8 * s)) & 0xFF);
                    ASSERT_NEAR(want, have, 24) << "pixel " << x << "," << y << " sample " << s;
                }
            }
        Bitmap none;
        EXPECT_EQ(Gdiplus::InvalidParameter, imagecoding::DecodeImage(Bytes(file), file.size(), 1, none));
    }
}

// A TIFF whose single directory claims a size; its one strip holds one byte.
std::string TiffHeaderClaiming(std::uint32_t width, std::uint32_t height)
{
    // The header is II for little-endian, then 42 as 2A 00. The zero byte is added on its own
    // because a C string literal would end before it.
    std::string s = "II*";
    s += '\0';
    auto put16 = [&s](unsigned v)
    {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    };
    auto put32 = [&s, &put16](std::uint32_t v)
    {
        put16(v & 0xFFFF);
        put16(v >> 16);
    };
    put32(8);
    // Tag and field type, in the ascending order TIFF requires; type 3 is a 16-bit number, 4 a
    // 32-bit one.
    const std::uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 3}, {262, 3},
                                     {273, 4}, {277, 3}, {278, 4}, {279, 4}};
    // The strip offset is header 8, entry count 2, eight entries of 12 bytes and the 4-byte link
    // to the next directory: 110, where the last byte is appended. Rows per strip equal the
    // height, so one strip covers the image.
    const std::uint32_t values[] = {width, height, 8, 1, 8 + 2 + 8 * 12 + 4, 1, height, 1};
    put16(8);
    for (int i = 0; i < 8; ++i)
    {
        put16(tags[i][0]);
        put16(tags[i][1]);
        put32(1);
        // A 16-bit value fills the first two bytes of the field; written low byte first with zeros
        // above, it reads the same for both types.
        put32(values[i]);
    }
    put32(0);
    s += '\x7F';
    return s;
}

struct BadInputCase
{
    const char* label;
    std::string data;
    Gdiplus::Status status;
};

TEST(ImageDecodeErrorsTest, EachBadInputHasItsStatus)
{
    const std::string tiff = kvntest::WriteTiff({kvntest::PatternPage(40, 40, 8, 3, 2)});
    const std::string jpeg = kvntest::WriteJpeg(kvntest::PatternPage(40, 40, 8, 3, 2));
    std::string hugeJpeg = jpeg;
    // Width and height of the frame header (after FF C0, length, precision).
    const std::size_t sof = hugeJpeg.find("\xFF\xC0");
    ASSERT_NE(std::string::npos, sof);
    // The start of frame has marker 2, length 2 and precision 1 byte, so the sizes begin 5 bytes
    // in. Both become 0xFF00, or 65280. The explicit length keeps the zero bytes of the literal.
    hugeJpeg.replace(sof + 5, 4, std::string("\xFF\x00\xFF\x00", 4));

    // The status tells what went wrong: no known signature, a known format with damaged data, or a
    // size too large to hold. The oversized TIFF carries a single byte of pixels, yet its claimed
    // 40000 by 40000 has to be reported as too large, not as cut short. BMP counts as unknown: it
    // is written here, not read.
    const BadInputCase cases[] = {
        {"empty", "", Gdiplus::UnknownImageFormat},
        {"text", "this is not an image at all", Gdiplus::UnknownImageFormat},
        {"bmp", std::string("BM") + std::string(60, '\0'), Gdiplus::UnknownImageFormat},
        {"tiff_header_only", tiff.substr(0, 8), Gdiplus::GenericError},
        {"tiff_cut_short", tiff.substr(0, tiff.size() / 2), Gdiplus::GenericError},
        {"tiff_too_large", TiffHeaderClaiming(40000, 40000), Gdiplus::OutOfMemory},
        {"jpeg_cut_short", jpeg.substr(0, jpeg.size() / 3), Gdiplus::GenericError},
        {"jpeg_too_large", hugeJpeg, Gdiplus::OutOfMemory},
    };
    for (const BadInputCase& c : cases)
    {
        Bitmap bitmap;
        EXPECT_EQ(c.status, imagecoding::DecodeImage(Bytes(c.data), c.data.size(), 0, bitmap)) << c.label;
        EXPECT_TRUE(bitmap.pixels.empty()) << c.label;
    }
}

struct BmpCase
{
    int width;
    int depth;
};

TEST(BmpEncodeTest, HeadersPaletteAndRowsBottomUp)
{
    // The widths probe the padding to 4 bytes: 13 pixels take 2, 13 or 39 bytes and pad to 4, 16
    // or 40; 32 pixels at 8 bits need none; 1 pixel at 24 bits pads 3 to 4.
    for (const BmpCase c : {BmpCase{13, 1}, BmpCase{13, 8}, BmpCase{13, 24}, BmpCase{32, 8}, BmpCase{1, 24}})
    {
        SCOPED_TRACE("width " + std::to_string(c.width) + ", depth " + std::to_string(c.depth));
        Bitmap bitmap;
        ASSERT_TRUE(imagecoding::AllocateBitmap(bitmap, c.width, 3, c.depth));
        bitmap.dpiX = bitmap.dpiY = 300;
        // Padding bytes are filled too, as the rows are later compared over the full stride. Row y
        // starts at y * 50, so swapped rows differ.
        for (int y = 0; y < 3; ++y)
            for (std::size_t i = 0; i < bitmap.Stride(); ++i)
                bitmap.Row(y)[i] = static_cast<std::uint8_t>(y * 50 + i);
        std::string bmp;
        ASSERT_EQ(Gdiplus::Ok, imagecoding::EncodeBmp(bitmap, bmp));

        const std::size_t stride = ((static_cast<std::size_t>(c.width) * c.depth + 31) / 32) * 4;
        const std::size_t paletteEntries = c.depth == 24 ? 0 : (c.depth == 1 ? 2 : 256);
        // The file header of 14 bytes and the info header of 40 come before the palette: pixels
        // start at 62, 1078 or 54 for depths 1, 8 and 24.
        const std::size_t offset = 54 + 4 * paletteEntries;
        ASSERT_EQ(offset + 3 * stride, bmp.size());
        EXPECT_EQ("BM", bmp.substr(0, 2));
        EXPECT_EQ(bmp.size(), Get32(bmp, 2));
        EXPECT_EQ(offset, Get32(bmp, 10));
        EXPECT_EQ(40u, Get32(bmp, 14));
        EXPECT_EQ(static_cast<std::uint32_t>(c.width), Get32(bmp, 18));
        EXPECT_EQ(3u, Get32(bmp, 22)); // positive: bottom-up
        EXPECT_EQ(1u, Get16(bmp, 26));
        EXPECT_EQ(static_cast<unsigned>(c.depth), Get16(bmp, 28));
        EXPECT_EQ(0u, Get32(bmp, 30));
        EXPECT_EQ(3 * stride, Get32(bmp, 34));
        EXPECT_EQ(11811u, Get32(bmp, 38)); // 300 dpi in pixels per metre
        EXPECT_EQ(paletteEntries, Get32(bmp, 46));
        if (paletteEntries)
        {
            // The last entry is white, stored blue, green, red, zero.
            EXPECT_EQ(0x00FFFFFFu, Get32(bmp, 54 + 4 * (paletteEntries - 1)));
            EXPECT_EQ(0u, Get32(bmp, 54));
        }
        for (int y = 0; y < 3; ++y)
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(bitmap.Row(y)), stride),
                      bmp.substr(offset + (2 - y) * stride, stride))
                << "row " << y;
    }
}

TEST(BmpEncodeTest, RefusesUnusableBitmapsAndStopsWhenTheSinkFails)
{
    std::string out = "old";
    EXPECT_EQ(Gdiplus::InvalidParameter, imagecoding::EncodeBmp(Bitmap(), out));
    EXPECT_TRUE(out.empty());
    Bitmap wrongDepth;
    ASSERT_TRUE(imagecoding::AllocateBitmap(wrongDepth, 4, 4, 8));
    wrongDepth.bitsPerPixel = 32;
    EXPECT_EQ(Gdiplus::InvalidParameter, imagecoding::EncodeBmp(wrongDepth, out));
    EXPECT_FALSE(imagecoding::AllocateBitmap(wrongDepth, 4, 4, 32));
    EXPECT_FALSE(imagecoding::AllocateBitmap(wrongDepth, 0, 4, 8));
    // That would be 4.8 billion bytes, more than a 32-bit BMP size field can state.
    EXPECT_FALSE(imagecoding::AllocateBitmap(wrongDepth, 40000, 40000, 24));

    Bitmap bitmap;
    ASSERT_TRUE(imagecoding::AllocateBitmap(bitmap, 4, 4, 24));
    int calls = 0;
    // The sink accepts the first piece and refuses the second. A count of 2 shows that the encoder
    // does not go on writing after a failure.
    EXPECT_EQ(Gdiplus::Win32Error,
              imagecoding::EncodeBmp(bitmap, [&calls](const void*, std::size_t) { return ++calls < 2; }));
    EXPECT_EQ(2, calls);
}

// What a standard tool makes of the files written here.
TEST(BmpEncodeTest, StandardToolReadsTheFiles)
{
    if (std::system("command -v identify >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "identify is not installed";
    const std::string folder = kvntest::MakeTempDir("bmp");
    for (int depth : {1, 8, 24})
    {
        const kvntest::SamplePage page =
            kvntest::PatternPage(41, 7, depth == 24 ? 8 : depth, depth == 24 ? 3 : 1, depth == 24 ? 2 : 1);
        const std::string tiff = kvntest::WriteTiff({page});
        Bitmap bitmap;
        ASSERT_EQ(Gdiplus::Ok, imagecoding::DecodeImage(Bytes(tiff), tiff.size(), 0, bitmap));
        std::string bmp;
        ASSERT_EQ(Gdiplus::Ok, imagecoding::EncodeBmp(bitmap, bmp));
        const std::string path = folder + "/page" + std::to_string(depth) + ".bmp";
        kvntest::WriteFile(path, bmp);
        const std::string out = folder + "/identify.txt";
        // The fx term gives the red channel at column 5, row 3 as 0 to 1, scaled here to 0 to 255.
        // The format has no line break, so the output is compared whole.
        ASSERT_EQ(
            0,
            std::system(
                ("identify -format '%m %w %h %[fx:p{5,3}.r*255]' '" + path + "' > '" + out + "'").c_str()));
        const std::uint32_t colour = ExpectedColour(page, 5, 3);
        EXPECT_EQ("BMP3 41 7 " + std::to_string(colour >> 16), kvntest::ReadFile(out)) << depth;
    }
}

} // namespace

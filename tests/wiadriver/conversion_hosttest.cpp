// Pages converted to BMP and raw files on their way to the application, as
// only the service can ask for them (the application program always takes
// the server's own format): the pixels against the simulator's page, each
// depth, odd widths, and the depths the raw form refuses.

#include "hostfixture.h"

#include <algorithm>
#include <cstdlib>

namespace
{

using namespace wiatest;

// Adds nothing to HostFixture and only gives these tests a suite name of their own.
class ConversionTest : public HostFixture
{
};

// Copies the bytes because header fields such as the one at offset 10 need not be aligned for a
// direct read. The value is taken in the machine's own byte order, which has to be little-endian
// to match the file. There is no bounds check, so the caller must know that four bytes exist at
// the offset.
std::uint32_t Get32(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The two-byte counterpart, used for the depth field at offset 28, with the same conditions.
std::uint16_t Get16(const std::string& s, std::size_t at)
{
    std::uint16_t v = 0;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

// The page's pixel rows as a BMP holds them: bottom row first, blue, green,
// red (or one grey byte), each row padded to four bytes.
std::string BmpRows(const torvosim::PageImage& page)
{
    const std::size_t bytes = static_cast<std::size_t>(page.width) * (page.components == 3 ? 3 : 1);
    // Rounds up to a multiple of four: 161 colour pixels take 483 bytes and become 484, 64 take
    // 192 and stay as they are, and 83 grey pixels become 84.
    const std::size_t stride = (bytes + 3) / 4 * 4;
    std::string rows;
    for (int y = page.height - 1; y >= 0; --y)
    {
        // The padding starts as zeros and is compared along with the pixels, so the converter has
        // to write zero padding too.
        std::string row(stride, '\0');
        const char* src = page.pixels.data() + static_cast<std::size_t>(y) * page.width * page.components;
        for (int x = 0; x < page.width; ++x)
        {
            if (page.components == 3)
            {
                row[3 * x] = src[3 * x + 2];
                row[3 * x + 1] = src[3 * x + 1];
                row[3 * x + 2] = src[3 * x];
            }
            else
                row[x] = src[x];
        }
        rows += row;
    }
    return rows;
}

// Where two byte strings first differ (-1: equal), so that a failure names a
// place instead of printing whole images.
long FirstDifference(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return static_cast<long>(i);
    // When one string is a prefix of the other, the difference is at the shorter one's end: "abc"
    // against "abcd" gives 3.
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

// One page to convert. The colour mode tells the simulator what to draw and the data type tells
// the item what to ask for, so the two have to agree.
struct ConversionCase
{
    const char* label;
    const char* colorMode; // the simulator's page drawing
    LONG dataType;
    int width;
    int bits;
};

TEST_F(ConversionTest, BmpAndRawOfEachDepth)
{
    const ConversionCase cases[] = {
        {"colour, odd width", "COLOR", WIA_DATA_COLOR, 161, 24},
        {"colour, width of whole words", "COLOR", WIA_DATA_COLOR, 64, 24},
        {"grey, odd width", "GRAY", WIA_DATA_GRAYSCALE, 83, 8},
    };
    for (const ConversionCase& c : cases)
    {
        SCOPED_TRACE(c.label);
        // Each case needs a simulator with its own page size, so the client and host of the
        // previous case are shut down before Start runs again.
        if (m_host.IsOpen())
        {
            m_host.DisconnectClient();
            m_host.Close();
        }
        // TIFF is the only format on offer, so a BMP or raw file can only come from conversion.
        // The height of 37 is repeated as a literal in the checks below.
        Start(Scenario(std::string("{\"formats\":[\"TIFF\"],\"colorMode\":\"") + c.colorMode +
                       "\",\"width\":" + std::to_string(c.width) + ",\"height\":37}"));
        ASSERT_EQ(S_OK, WriteLongs("Flatbed", {{WIA_IPA_DATATYPE, c.dataType}}));
        RecordingClient bmpClient;
        ASSERT_EQ(S_OK, Acquire("Flatbed", bmpClient, WiaImgFmt_BMP));
        ASSERT_EQ(1u, bmpClient.files.size());
        const std::string bmp = bmpClient.Bytes(0);
        // The last entry in Jobs is taken as the scan just made. Drawing its page again gives
        // reference pixels that never went through the driver.
        const torvosim::Job job = Jobs().rbegin()->second;
        const torvosim::PageImage page = torvosim::DrawPage(job, 1);
        const std::string rows = BmpRows(page);
        // Recovers the padded row length from the total: 17908 / 37 = 484 for the 161-pixel colour
        // page.
        const std::uint32_t stride = static_cast<std::uint32_t>(rows.size() / 37);

        // File header and info header take 14 + 40 bytes; fewer would make the fixed-offset reads
        // below run past the end.
        ASSERT_GE(bmp.size(), 54u);
        EXPECT_EQ("BM", bmp.substr(0, 2));
        EXPECT_EQ(static_cast<std::uint32_t>(c.width), Get32(bmp, 18));
        EXPECT_EQ(37u, Get32(bmp, 22));
        EXPECT_EQ(static_cast<unsigned>(c.bits), Get16(bmp, 28));
        // Starts at the pixel offset stored in the file, so the grey page's colour table is
        // skipped without assuming its size. Surplus bytes at the end count as a difference too.
        EXPECT_EQ(-1, FirstDifference(rows, bmp.substr(Get32(bmp, 10)))) << "of " << rows.size() << " bytes";
        // The item now describes the converted page.
        PropVariantHolder ppl, lines, bpl;
        EXPECT_EQ(c.width, Read("Flatbed", WIA_IPA_PIXELS_PER_LINE, ppl)->lVal);
        EXPECT_EQ(37, Read("Flatbed", WIA_IPA_NUMBER_OF_LINES, lines)->lVal);
        EXPECT_EQ(static_cast<LONG>(stride), Read("Flatbed", WIA_IPA_BYTES_PER_LINE, bpl)->lVal);
        // Progress ends at 100 % with the file's size.
        EXPECT_EQ(bmp.size(), bmpClient.files[0].messages.back().ulTransferredBytes);

        RecordingClient rawClient;
        ASSERT_EQ(S_OK, Acquire("Flatbed", rawClient, WiaImgFmt_RAW));
        ASSERT_EQ(1u, rawClient.files.size());
        const std::string raw = rawClient.Bytes(0);
        // Every scan makes a job of its own.
        const torvosim::Job rawJob = Jobs().rbegin()->second;
        // The raw pixels must therefore be compared with a drawing of rawJob's page, not with the
        // rows already built for the BMP.
        ASSERT_NE(job.id, rawJob.id);
        const std::string rawRows = BmpRows(torvosim::DrawPage(rawJob, 1));
        const std::size_t palette = c.bits == 8 ? 256 : 0;
        // An 80-byte header, then a palette of one byte per entry for grey, then the rows. The
        // grey page gives 80 + 256 + 84 * 37 = 3444 bytes.
        ASSERT_EQ(80 + palette + rows.size(), raw.size());
        EXPECT_EQ("WRAW", raw.substr(0, 4));
        EXPECT_EQ(static_cast<std::uint32_t>(c.width), Get32(raw, 20));
        EXPECT_EQ(37u, Get32(raw, 24));
        EXPECT_EQ(stride, Get32(raw, 28));
        EXPECT_EQ(static_cast<std::uint32_t>(c.bits), Get32(raw, 32));
        EXPECT_EQ(2u, Get32(raw, 60)); // bottom to top, as the BMP
        EXPECT_EQ(rows.size(), Get32(raw, 68));
        EXPECT_EQ(-1, FirstDifference(rawRows, raw.substr(80 + palette))) << "of " << rows.size() << " bytes";
    }
}

TEST_F(ConversionTest, BilevelPagesBecomeBmpButNotRaw)
{
    Start(Scenario("{\"formats\":[\"TIFF\"],\"colorMode\":\"BLACK_WHITE\",\"width\":45,\"height\":20}"));
    ASSERT_EQ(S_OK, WriteLongs("Flatbed", {{WIA_IPA_DATATYPE, WIA_DATA_THRESHOLD}}));
    RecordingClient bmpClient;
    ASSERT_EQ(S_OK, Acquire("Flatbed", bmpClient, WiaImgFmt_BMP));
    ASSERT_EQ(1u, bmpClient.files.size());
    const std::string bmp = bmpClient.Bytes(0);
    EXPECT_EQ(1u, Get16(bmp, 28));
    // 45 pixels at one bit each need 6 bytes, padded to 8, for each of the 20 rows.
    EXPECT_EQ(8u * 20, bmp.size() - Get32(bmp, 10));

    RecordingClient rawClient;
    // The same page that converted to BMP is refused as raw because of its depth, and no file may
    // have been started for the client by then.
    EXPECT_EQ(E_INVALIDARG, Acquire("Flatbed", rawClient, WiaImgFmt_RAW));
    EXPECT_TRUE(rawClient.files.empty());
    EXPECT_TRUE(Logged("Test image must be either 8-bpp Grayscale or 24-bpp RGB Color, hr = 0x80070057"));
}

// What standard tools make of the files an application receives.
TEST_F(ConversionTest, StandardToolsReadTheFiles)
{
    // A missing tool skips the test instead of failing it, because the result would say nothing
    // about the files.
    if (std::system("command -v file >/dev/null && command -v tiffinfo >/dev/null && command -v identify "
                    ">/dev/null") != 0)
        GTEST_SKIP() << "file, tiffinfo or identify is not installed";
    Start(Scenario("{\"formats\":[\"TIFF\"],\"colorMode\":\"COLOR\",\"width\":61,\"height\":33}"));
    const std::string folder = kvntest::MakeTempDir("tools");
    // The two expectations are matched differently: the text from file only has to occur in its
    // longer description, while identify prints just the requested fields and must match
    // completely.
    const struct
    {
        const GUID* format;
        const char* name;
        const char* fileSays;
        const char* identifySays;
    } cases[] = {{&WiaImgFmt_TIFF, "page.tif", "TIFF image data", "TIFF 61x33"},
                 {&WiaImgFmt_BMP, "page.bmp", "PC bitmap", "BMP3 61x33"}};
    for (const auto& c : cases)
    {
        RecordingClient client;
        ASSERT_EQ(S_OK, Acquire("Flatbed", client, *c.format));
        ASSERT_EQ(1u, client.files.size());
        const std::string path = folder + "/" + c.name;
        kvntest::WriteFile(path, client.Bytes(0));
        const std::string out = folder + "/out.txt";
        // The exit status is checked before the output is read, so a tool that could not run is
        // not mistaken for one that disliked the file. Each command overwrites out.txt.
        ASSERT_EQ(0, std::system(("file -b '" + path + "' > '" + out + "'").c_str()));
        EXPECT_NE(std::string::npos, kvntest::ReadFile(out).find(c.fileSays)) << kvntest::ReadFile(out);
        ASSERT_EQ(0, std::system(("identify -format '%m %wx%h' '" + path + "' > '" + out + "'").c_str()));
        EXPECT_EQ(c.identifySays, kvntest::ReadFile(out));
        if (*c.format == WiaImgFmt_TIFF)
        {
            // Standard error is redirected after standard output and so lands in the same file,
            // which puts tiffinfo's warnings into the failure message.
            ASSERT_EQ(0, std::system(("tiffinfo '" + path + "' > '" + out + "' 2>&1").c_str()));
            EXPECT_NE(std::string::npos, kvntest::ReadFile(out).find("Image Width: 61 Image Length: 33"))
                << kvntest::ReadFile(out);
        }
    }
}

} // namespace

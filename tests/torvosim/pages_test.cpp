// The files the simulator serves are real files: libjpeg and libtiff open
// them, the PDF's cross-reference table points at its objects, the XPS
// package's entries match their checksums. And the same job gives the same
// bytes every time.

#include "torvosim/pages.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <regex>
#include <set>
#include <sstream>
#include <tiffio.h>

namespace torvosim
{
namespace
{

// Renders small jobs through RenderJob and takes the bytes apart again, format by format. MakeJob
// gives the tests their starting job with a fixed id and size, so expected dimensions and lengths
// can stand as literals. The page argument counts from 1, while 0 asks for the whole document.
// DecodeJpeg serves both the JPEG test and the PDF check, which decodes the images embedded in the
// document. The ZIP walk rests on Le16, Le32 and Crc, and the last tests cover repeatability,
// synthetic sizes and requests that must give an empty string.
Job MakeJob(int pages, const std::string& colorMode = "COLOR")
{
    Job job;
    job.id = 11;
    job.pages = pages;
    job.formats = {"PDF", "TIFF", "JPEG", "XPS", "RAW", "COMPACT_PDF", "COMPACT_XPS"};
    job.colorMode = colorMode;
    job.widthPx = 120;
    job.heightPx = 90;
    return job;
}

struct JpegInfo
{
    int width = 0;
    int height = 0;
    int components = 0;
};

// The fields of info are filled only after jpeg_start_decompress, because libjpeg computes the
// output dimensions there. Reading the rows as well makes the check cover the compressed data and
// not just the header.
bool DecodeJpeg(const std::string& bytes, JpegInfo& info)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    // The error manager has to be in place before jpeg_create_decompress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    const bool ok = jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK && jpeg_start_decompress(&cinfo);
    if (ok)
    {
        info = {static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                cinfo.output_components};
        // One row of interleaved samples: 120 pixels with 3 components take 360 bytes, and a gray
        // row takes 120.
        std::vector<unsigned char> row(cinfo.output_width * cinfo.output_components);
        // jpeg_read_scanlines advances output_scanline. The rows must be used up first, since
        // jpeg_finish_decompress treats an early call as an error.
        while (cinfo.output_scanline < cinfo.output_height)
        {
            JSAMPROW p = row.data();
            jpeg_read_scanlines(&cinfo, &p, 1);
        }
        jpeg_finish_decompress(&cinfo);
    }
    jpeg_destroy_decompress(&cinfo);
    return ok;
}

TEST(PagesTest, JpegPagesDecode)
{
    for (const char* mode : {"COLOR", "GRAY"})
    {
        const std::string bytes = RenderJob(MakeJob(2, mode), "JPEG", 2);
        JpegInfo info;
        ASSERT_TRUE(DecodeJpeg(bytes, info)) << mode;
        EXPECT_EQ(120, info.width);
        EXPECT_EQ(90, info.height);
        EXPECT_EQ(std::string(mode) == "COLOR" ? 3 : 1, info.components);
    }
}

TEST(PagesTest, TiffHoldsEveryPageOrOne)
{
    struct Case
    {
        const char* mode;
        int page;
        int directories;
        int bits;
    };
    // The job has three pages, so page 0 expects three directories and a single page expects one.
    // BLACK_WHITE is the case that must be stored with 1 bit per sample.
    const Case cases[] = {
        {"COLOR", 0, 3, 8}, {"COLOR", 2, 1, 8}, {"BLACK_WHITE", 0, 3, 1}, {"GRAY", 3, 1, 8}};
    for (const Case& c : cases)
    {
        const std::string path = kvntest::MakeTempDir("tiff") + "/job.tif";
        kvntest::WriteFile(path, RenderJob(MakeJob(3, c.mode), "TIFF", c.page));
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(nullptr, tif) << c.mode;
        int directories = 0;
        // TIFFOpen has already loaded the first directory, so the body runs before
        // TIFFReadDirectory moves on. That call returns 0 after the last one.
        do
        {
            // TIFFGetField takes untyped variable arguments, so these widths must match the tags:
            // 32 bits for the dimensions, 16 for the sample depth.
            std::uint32_t w = 0, h = 0;
            std::uint16_t bits = 0;
            TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
            TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
            TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
            EXPECT_EQ(120u, w);
            EXPECT_EQ(90u, h);
            EXPECT_EQ(c.bits, bits) << c.mode;
            // The RGBA reader writes one 32-bit value per pixel whatever the file's depth, here
            // 120 * 90 = 10800 values.
            std::vector<std::uint32_t> raster(w * h);
            EXPECT_EQ(1, TIFFReadRGBAImage(tif, w, h, raster.data(), 0));
            ++directories;
        } while (TIFFReadDirectory(tif));
        TIFFClose(tif);
        EXPECT_EQ(c.directories, directories) << c.mode << " page " << c.page;
    }
}

// Every "n" entry of the cross-reference table points at "k 0 obj".
void ExpectConsistentPdf(const std::string& pdf, int expectedPages)
{
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    ASSERT_EQ(0u, pdf.rfind("%PDF-1.", 0));
    const std::size_t startxref = pdf.rfind("startxref\n");
    ASSERT_NE(std::string::npos, startxref);
    // The marker is 10 characters long, and std::stoul stops at the newline after the number.
    const std::size_t xref = std::stoul(pdf.substr(startxref + 10));
    ASSERT_EQ(0u, pdf.compare(xref, 5, "xref\n"));
    std::istringstream table(pdf.substr(xref + 5));
    int first = 0, count = 0;
    table >> first >> count;
    std::string line;
    // The extraction above leaves the rest of the "first count" line unread. This call consumes
    // it, so the next one gets a real entry.
    std::getline(table, line);
    std::getline(table, line); // the free entry 0
    // The count includes entry 0, so a table headed "0 7" describes objects 1 to 6.
    for (int object = 1; object < count; ++object)
    {
        ASSERT_TRUE(std::getline(table, line));
        // A cross-reference entry is exactly 20 bytes with its line end. std::getline dropped the
        // newline, hence the 1 added back.
        ASSERT_EQ(20u, line.size() + 1) << "entry " << object;
        const std::size_t offset = std::stoul(line.substr(0, 10));
        const std::string header = std::to_string(object) + " 0 obj";
        EXPECT_EQ(0, pdf.compare(offset, header.size(), header)) << "object " << object;
    }
    const std::regex countRe("/Type /Pages /Count (\\d+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(pdf, m, countRe));
    EXPECT_EQ(expectedPages, std::stoi(m[1]));
    // Each image stream is a JPEG that decodes.
    std::size_t pos = 0;
    int images = 0;
    while ((pos = pdf.find("/Filter /DCTDecode /Length ", pos)) != std::string::npos)
    {
        // The search text is 27 characters long, so the number starts right behind it. The
        // "endstream" check below then proves that this length is exact.
        const std::size_t length = std::stoul(pdf.substr(pos + 27));
        const std::size_t start = pdf.find("stream\n", pos) + 7;
        JpegInfo info;
        EXPECT_TRUE(DecodeJpeg(pdf.substr(start, length), info));
        EXPECT_EQ(0, pdf.compare(start + length, 10, "\nendstream"));
        ++images;
        // Continuing behind the image data keeps the search from matching anything inside the
        // compressed bytes.
        pos = start + length;
    }
    EXPECT_EQ(expectedPages, images);
    EXPECT_EQ(pdf.size() - 6, pdf.rfind("%%EOF\n"));
}

TEST(PagesTest, PdfIsConsistent)
{
    ExpectConsistentPdf(RenderJob(MakeJob(3), "PDF", 0), 3);
    ExpectConsistentPdf(RenderJob(MakeJob(3), "PDF", 2), 1);
    ExpectConsistentPdf(RenderJob(MakeJob(2, "GRAY"), "COMPACT_PDF", 0), 2);
    EXPECT_LT(RenderJob(MakeJob(2), "COMPACT_PDF", 0).size(), RenderJob(MakeJob(2), "PDF", 0).size());
}

std::uint32_t Le32(const std::string& s, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

std::uint16_t Le16(const std::string& s, std::size_t at)
{
    std::uint16_t v = 0;
    std::memcpy(&v, s.data() + at, 2);
    return v;
}

// Bitwise CRC-32 as ZIP uses it, starting from all ones and inverted at the end. Empty input gives
// 0, and "123456789" gives 0xCBF43926.
std::uint32_t Crc(const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data)
    {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

TEST(PagesTest, XpsPackageEntriesAreWhole)
{
    const std::string zip = RenderJob(MakeJob(2), "XPS", 0);
    // The end record lies behind the entries, so the search runs from the back. It holds the entry
    // count at offset 10 and the start of the central directory at offset 16.
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    ASSERT_NE(std::string::npos, end);
    const unsigned entries = Le16(zip, end + 10);
    std::size_t central = Le32(zip, end + 16);
    std::set<std::string> names;
    for (unsigned i = 0; i < entries; ++i)
    {
        ASSERT_EQ(0x02014b50u, Le32(zip, central));
        const std::uint32_t crc = Le32(zip, central + 16);
        // This is the compressed size, while the checksum covers the uncompressed data. Comparing
        // the bytes as they lie therefore also requires entries stored without compression.
        const std::uint32_t size = Le32(zip, central + 20);
        const std::uint16_t nameLength = Le16(zip, central + 28);
        const std::uint32_t local = Le32(zip, central + 42);
        const std::string name = zip.substr(central + 46, nameLength);
        ASSERT_EQ(0x04034b50u, Le32(zip, local)) << name;
        // The local header is 30 bytes plus its own name and extra field, whose lengths may differ
        // from those in the central directory.
        const std::size_t dataAt = local + 30 + Le16(zip, local + 26) + Le16(zip, local + 28);
        EXPECT_EQ(crc, Crc(zip.substr(dataAt, size))) << name;
        names.insert(name);
        // A central record is 46 bytes plus name, extra field and comment. "[Content_Types].xml"
        // has 19 characters, so without the other two the step is 65.
        central += 46 + nameLength + Le16(zip, central + 30) + Le16(zip, central + 32);
    }
    for (const char* required : {"[Content_Types].xml", "_rels/.rels", "FixedDocumentSequence.fdseq",
                                 "Documents/1/FixedDocument.fdoc", "Documents/1/Pages/1.fpage",
                                 "Documents/1/Pages/2.fpage", "Resources/Images/2.jpg"})
        EXPECT_EQ(1u, names.count(required)) << required;
}

TEST(PagesTest, RawIsAPortableAnymap)
{
    const std::string color = RenderJob(MakeJob(1), "RAW", 1);
    EXPECT_EQ(0u, color.rfind("P6\n120 90\n255\n", 0));
    // The header is 14 bytes and the samples 32400, so the file must be 32414 bytes with no
    // padding.
    EXPECT_EQ(std::strlen("P6\n120 90\n255\n") + 120u * 90u * 3u, color.size());
    EXPECT_EQ(0u, RenderJob(MakeJob(1, "GRAY"), "RAW", 1).rfind("P5\n", 0));
}

TEST(PagesTest, SameJobSameBytesAndPagesDiffer)
{
    const Job job = MakeJob(2);
    for (const char* format : {"PDF", "TIFF", "XPS"})
        EXPECT_TRUE(RenderJob(job, format, 0) == RenderJob(job, format, 0)) << format;
    EXPECT_TRUE(RenderJob(job, "JPEG", 1) != RenderJob(job, "JPEG", 2));
    Job other = job;
    // Only the id changes, so the drawn page itself must depend on it.
    other.id = 12;
    EXPECT_TRUE(RenderJob(job, "JPEG", 1) != RenderJob(other, "JPEG", 1));
}

TEST(PagesTest, SyntheticJobsHaveTheirSize)
{
    Job job = MakeJob(2);
    // This is 48 blocks of 64 KiB plus 5 bytes, so a size rounded to whole blocks would fail. The
    // loop below compares 47 neighbouring pairs.
    job.syntheticSize = 3 * 1024 * 1024 + 5;
    const std::string a = RenderJob(job, "PDF", 0);
    EXPECT_EQ(job.syntheticSize, a.size());
    EXPECT_TRUE(a == RenderJob(job, "PDF", 0));
    EXPECT_TRUE(a != RenderJob(job, "PDF", 1));
    EXPECT_TRUE(RenderJob(job, "JPEG", 0).empty()); // the page rules still hold
    // Long runs do not repeat: every 64 KiB block differs from the next.
    for (std::size_t at = 0; at + 2 * 65536 <= a.size(); at += 65536)
        EXPECT_NE(0, a.compare(at, 65536, a, at + 65536, 65536)) << at;
}

TEST(PagesTest, UnofferedFormatsAndPagesGiveNothing)
{
    Job job = MakeJob(2);
    job.formats = {"PDF"};
    EXPECT_TRUE(RenderJob(job, "TIFF", 0).empty());
    EXPECT_TRUE(RenderJob(job, "PDF", 3).empty());
    EXPECT_TRUE(RenderJob(job, "PDF", -1).empty());
    // Offering a format is not enough: BMP is in the list here and page 1 exists, yet the result
    // must still be empty.
    job.formats = {"BMP"};
    EXPECT_TRUE(RenderJob(job, "BMP", 1).empty());
}

} // namespace
} // namespace torvosim

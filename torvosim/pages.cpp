/*
 * Turns a job and a page number into file bytes, either drawn and encoded in a real format or
 * filled with pseudo-random data of a set size. RenderJob is the entry point: it checks the
 * request, picks the pages and hands them to one encoder. DrawPage computes the pixels from the
 * job and page alone, and the JPEG encoder also supplies the images inside PDF and XPS. The
 * container formats are assembled in memory, with a small ZIP writer for XPS and a set of libtiff
 * callbacks for TIFF. Nothing varies with the clock, so equal requests give equal bytes.
 */
#include "torvosim/pages.h"

#include "torvosim/pdfwriter.h"

#include <cstdio>
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace torvosim
{

namespace
{

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char above 127 may be.
std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Expects format in upper case already, as RenderJob passes it. Only the job's own entries are
// converted here, so a lower-case argument would match nothing.
bool Offers(const Job& job, const std::string& format)
{
    return std::any_of(job.formats.begin(), job.formats.end(),
                       [&](const std::string& f) { return Upper(f) == format; });
}

// Advances state and returns the next 64-bit word, so successive calls on one variable give a
// repeatable sequence fixed by its starting value.
std::uint64_t SplitMix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Deterministic bytes made at memory speed: one block of pseudo-random words,
// then copies of it, each with its own number mixed into its first word so
// that no two blocks of a job are alike.
std::string Synthetic(const Job& job, const std::string& format, int page)
{
    // A multiple of 8, so the block divides evenly into 64-bit words: 65536 / 8 = 8192 of them.
    constexpr std::size_t kBlock = 64 * 1024;
    // The job id fills the upper 32 bits, while the page and format are mixed in by XOR, so each
    // of the three affects the seed. Going through uint32_t first keeps a negative id or page from
    // spreading its sign over the upper half.
    std::uint64_t state = static_cast<std::uint64_t>(static_cast<std::uint32_t>(job.id)) << 32 ^
                          static_cast<std::uint64_t>(static_cast<std::uint32_t>(page)) * 40503u ^
                          static_cast<std::uint64_t>(std::hash<std::string>{}(format));
    std::uint64_t pattern[kBlock / 8];
    for (auto& word : pattern)
        word = SplitMix(state);
    const std::uint64_t salt = SplitMix(state);
    const std::uint64_t first = pattern[0];

    // RenderJob calls this only for a size above 0. A negative size would turn into a huge
    // unsigned one here.
    const std::size_t size = static_cast<std::size_t>(job.syntheticSize);
    std::string bytes;
    bytes.reserve(size); // appended, not zeroed first: one pass over the memory
    for (std::size_t block = 0; bytes.size() < size; ++block)
    {
        // Counting from block + 1 changes the first word of block 0 as well. The word is rebuilt
        // from first each time, so a block depends on its number and not on the blocks before it.
        pattern[0] = first ^ (salt * (block + 1));
        // The last block is cut to fit: a size of 100000 takes 65536 bytes and then 34464.
        bytes.append(reinterpret_cast<const char*>(pattern), std::min(kBlock, size - bytes.size()));
    }
    return bytes;
}

// ---- ZIP (stored entries) for the XPS package ----

std::uint32_t Crc32(const std::string& data)
{
    // Holds the CRC of each byte value, built on the first call and kept, so that the loop over
    // the data needs one lookup per byte. For i = 128, seven shifts bring c down to 1 and the
    // eighth step gives 0xEDB88320.
    static std::uint32_t table[256];
    static bool ready = false;
    if (!ready)
    {
        for (std::uint32_t i = 0; i < 256; ++i)
        {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    // The register starts with all bits set and is inverted at the end, as ZIP requires. Empty
    // data therefore gives 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Writes the low byte first whatever the byte order of the machine, so 0x1234 becomes 34 12. Bits
// above the lowest 16 are dropped.
void Put16(std::string& out, unsigned v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void Put32(std::string& out, std::uint32_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// Writes each entry as a header followed by its data, and builds the matching directory record
// alongside, because the directory has to follow the last entry. Sizes and offsets have 32 bits
// and the entry count 16, so the archive must stay below 4 GiB and 65536 entries.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string out;
    std::string central;
    const unsigned dosTime = 0;                        // 00:00:00
    const unsigned dosDate = (44 << 9) | (1 << 5) | 1; // 2024-01-01, fixed for equal bytes
    for (const auto& [name, data] : entries)
    {
        // Taken before the header is appended, since the directory record must point to the start
        // of the header and not to the data.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t crc = Crc32(data);
        Put32(out, 0x04034b50);
        Put16(out, 20);
        Put16(out, 0);
        Put16(out, 0); // stored
        Put16(out, dosTime);
        Put16(out, dosDate);
        Put32(out, crc);
        // The compressed and the plain size are equal because the data is stored as it is. The
        // directory record repeats both.
        Put32(out, static_cast<std::uint32_t>(data.size()));
        Put32(out, static_cast<std::uint32_t>(data.size()));
        Put16(out, static_cast<unsigned>(name.size()));
        Put16(out, 0);
        out += name;
        out += data;

        // From here the same facts go into the directory record. Name, CRC and sizes must agree
        // with the header above, or readers may reject the entry.
        Put32(central, 0x02014b50);
        Put16(central, 20);
        Put16(central, 20);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, dosTime);
        Put16(central, dosDate);
        Put32(central, crc);
        Put32(central, static_cast<std::uint32_t>(data.size()));
        Put32(central, static_cast<std::uint32_t>(data.size()));
        Put16(central, static_cast<unsigned>(name.size()));
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put16(central, 0);
        Put32(central, 0);
        Put32(central, offset);
        central += name;
    }
    // Has to be read before the directory is appended, as the closing record stores where the
    // directory starts.
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    // The count is written twice, for this disk and for the whole archive, which are the same in
    // an archive of one part.
    Put16(out, static_cast<unsigned>(entries.size()));
    Put16(out, static_cast<unsigned>(entries.size()));
    Put32(out, static_cast<std::uint32_t>(central.size()));
    Put32(out, centralOffset);
    Put16(out, 0);
    return out;
}

// Builds the parts from the top down: content types, root relationship, document sequence,
// document, then three parts for each page (markup, relationships and JPEG). Parts are named after
// the real page number, so asking for page 3 alone yields 3.fpage and not 1.fpage.
std::string EncodeXps(const Job& job, const std::vector<int>& pages, int quality)
{
    std::vector<std::pair<std::string, std::string>> entries;
    // Every extension used by the parts below needs a type here, so a new kind of part means a new
    // entry.
    entries.emplace_back(
        "[Content_Types].xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"fdseq\" "
        "ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
        "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
        "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
        "<Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>"
        "</Types>");
    entries.emplace_back(
        "_rels/.rels",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"R0\" Type=\"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation\" "
        "Target=\"/FixedDocumentSequence.fdseq\"/></Relationships>");
    entries.emplace_back(
        "FixedDocumentSequence.fdseq",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
        "<DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>");
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
    for (int p : pages)
        doc += "<PageContent Source=\"/Documents/1/Pages/" + std::to_string(p) + ".fpage\"/>";
    doc += "</FixedDocument>";
    entries.emplace_back("Documents/1/FixedDocument.fdoc", doc);
    for (int p : pages)
    {
        // Drawn inside the loop, so the pixels of one page are released before the next is drawn.
        const PageImage image = DrawPage(job, p);
        // XPS units are 1/96 inch.
        const int w = image.width * 96 / std::max(1, job.dpi);
        // Integer division drops the fraction: 3508 pixels at 300 dpi give 3508 * 96 / 300 = 1122.
        // The max keeps a dpi of 0 from dividing by zero.
        const int h = image.height * 96 / std::max(1, job.dpi);
        const std::string img = "/Resources/Images/" + std::to_string(p) + ".jpg";
        const std::string ws = std::to_string(w), hs = std::to_string(h);
        entries.emplace_back("Documents/1/Pages/" + std::to_string(p) + ".fpage",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"" +
                                 ws + "\" Height=\"" + hs + "\" xml:lang=\"und\"><Path Data=\"M 0,0 L " + ws +
                                 ",0 " + ws + "," + hs + " 0," + hs +
                                 " Z\"><Path.Fill><ImageBrush ImageSource=\"" + img + "\" Viewbox=\"0,0," +
                                 ws + "," + hs + "\" ViewboxUnits=\"Absolute\" Viewport=\"0,0," + ws + "," +
                                 hs + "\" ViewportUnits=\"Absolute\"/></Path.Fill></Path></FixedPage>");
        // The package format looks for a part's relationships in a _rels folder beside it, under
        // the part's name plus .rels. The image has to be declared there as well as named in the
        // markup.
        entries.emplace_back(
            "Documents/1/Pages/_rels/" + std::to_string(p) + ".fpage.rels",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
            "<Relationship Id=\"R1\" Type=\"http://schemas.microsoft.com/xps/2005/06/required-resource\" "
            "Target=\"" +
                img + "\"/></Relationships>");
        // References inside the package start with a slash but ZIP entry names do not, so the
        // first character is dropped.
        entries.emplace_back(img.substr(1), EncodeJpeg(image, quality));
    }
    return Zip(entries);
}

// Each page goes in as one JPEG. The pixel size and dpi are handed over with it, and a dpi below 1
// is raised to 1.
std::string EncodePdf(const Job& job, const std::vector<int>& pages, int quality)
{
    PdfWriter pdf;
    for (int p : pages)
    {
        const PageImage image = DrawPage(job, p);
        pdf.AddJpegPage(EncodeJpeg(image, quality), image.width, image.height, image.components,
                        std::max(1, job.dpi));
    }
    return pdf.Finish();
}

// ---- TIFF into memory ----

struct MemoryFile
{
    // The callbacks below reach this object through libtiff's opaque handle. pos may lie beyond
    // the end of data after a seek; MemRead and MemWrite each deal with that case.
    std::string data;
    toff_t pos = 0;
};

tsize_t MemRead(thandle_t h, tdata_t buf, tsize_t size)
{
    auto* f = static_cast<MemoryFile*>(h);
    // Also protects the subtraction below, which is unsigned and would wrap if pos were past the
    // end.
    if (f->pos >= f->data.size())
        return 0;
    const tsize_t n =
        static_cast<tsize_t>(std::min<toff_t>(static_cast<toff_t>(size), f->data.size() - f->pos));
    std::memcpy(buf, f->data.data() + f->pos, static_cast<std::size_t>(n));
    f->pos += static_cast<toff_t>(n);
    return n;
}

tsize_t MemWrite(thandle_t h, tdata_t buf, tsize_t size)
{
    auto* f = static_cast<MemoryFile*>(h);
    const std::size_t end = static_cast<std::size_t>(f->pos) + static_cast<std::size_t>(size);
    // Grows only when the write passes the end, and fills any gap with zeros: 4 bytes at position
    // 10 of an 8-byte file make it 14 long, with bytes 8 and 9 zero. A write within the file
    // overwrites in place, which libtiff needs to patch offsets it wrote earlier.
    if (end > f->data.size())
        f->data.resize(end, '\0');
    std::memcpy(&f->data[static_cast<std::size_t>(f->pos)], buf, static_cast<std::size_t>(size));
    f->pos = end;
    return size;
}

toff_t MemSeek(thandle_t h, toff_t off, int whence)
{
    auto* f = static_cast<MemoryFile*>(h);
    toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->data.size();
    // toff_t is unsigned, so a negative offset arrives as a very large number and the addition
    // wraps round to the intended position. Seeking past the end does not enlarge the file.
    f->pos = base + off;
    return f->pos;
}

// Nothing to release: the MemoryFile belongs to EncodeTiff, which reads its data after the close.
int MemClose(thandle_t)
{
    return 0;
}
toff_t MemSize(thandle_t h)
{
    return static_cast<MemoryFile*>(h)->data.size();
}
// Returning 0 tells libtiff that the file cannot be mapped, so it uses the read callback instead.
int MemMap(thandle_t, tdata_t*, toff_t*)
{
    return 0;
}
void MemUnmap(thandle_t, tdata_t, toff_t)
{
}

} // namespace

bool IsDocumentFormat(const std::string& format)
{
    const std::string f = Upper(format);
    return f == "PDF" || f == "TIFF" || f == "XPS" || f == "COMPACT_PDF" || f == "COMPACT_XPS";
}

bool IsKnownFormat(const std::string& format)
{
    const std::string f = Upper(format);
    return IsDocumentFormat(f) || f == "JPEG" || f == "RAW";
}

PageImage DrawPage(const Job& job, int page)
{
    PageImage image;
    // The lower limit leaves room inside the 3-pixel frame, and the upper one bounds the memory:
    // 10000 by 10000 in colour takes 300 million bytes. Callers must use the size in the image,
    // which can differ from the job's.
    image.width = std::clamp(job.widthPx, 8, 10000);
    image.height = std::clamp(job.heightPx, 8, 10000);
    // Only the exact text "COLOR" gives three samples. Any other mode, BLACK_WHITE included, is
    // held as one 8-bit gray sample per pixel.
    image.components = job.colorMode == "COLOR" ? 3 : 1;
    image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * image.components);
    const int seed = job.id * 37 + page * 101;
    // A frame, diagonal bands and one block per page number along the top,
    // so pages and jobs can be told apart by eye.
    for (int y = 0; y < image.height; ++y)
    {
        for (int x = 0; x < image.width; ++x)
        {
            int r, g, b;
            const bool frame = x < 3 || y < 3 || x >= image.width - 3 || y >= image.height - 3;
            // Blocks are 10 pixels wide and start every 14 from x = 8, in rows 8 to 19. Page 2 has
            // them at x 8 to 17 and 22 to 31. Blocks that would fall beyond the right edge are not
            // drawn.
            const bool marker = y >= 8 && y < 20 && x >= 8 && (x - 8) / 14 < page && (x - 8) % 14 < 10;
            if (frame || marker)
                r = g = b = 0;
            else
            {
                // Red falls over 64 columns and green over 48 rows, while blue switches every 16
                // steps of x + y, which makes the diagonal bands. The seed shifts all three from
                // job to job and page to page.
                r = 255 - ((x + seed) % 64);
                g = 255 - ((y * 2 + seed) % 96);
                b = ((x + y + seed) / 16) % 2 ? 230 : 160;
            }
            unsigned char* px = reinterpret_cast<unsigned char*>(
                &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * image.components]);
            if (image.components == 3)
            {
                px[0] = static_cast<unsigned char>(r);
                px[1] = static_cast<unsigned char>(g);
                px[2] = static_cast<unsigned char>(b);
            }
            else
            {
                // Weighted by how bright each colour looks, with weights that add up to 100. For
                // example 255, 255, 160 gives 24455 / 100 = 244.
                int gray = (r * 30 + g * 59 + b * 11) / 100;
                // With a seed of 0 or more the background grays lie between 169 and 252, so a
                // limit of 200 leaves both black and white areas. A limit of 128 would turn the
                // whole background white.
                if (job.colorMode == "BLACK_WHITE")
                    gray = gray < 200 ? 0 : 255;
                px[0] = static_cast<unsigned char>(gray);
            }
        }
    }
    return image;
}

std::string EncodeJpeg(const PageImage& image, int quality)
{
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    // Set after jpeg_std_error, which fills in the whole table. The default handler ends the
    // process, while this one turns the library's message into an exception.
    jerr.error_exit = [](j_common_ptr info)
    {
        char message[JMSG_LENGTH_MAX];
        (*info->err->format_message)(info, message);
        throw std::runtime_error(message);
    };
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_create_compress(&cinfo);
    try
    {
        // The library allocates the output buffer itself and enlarges it as needed. The buffer is
        // not released with the compressor, so this function has to free it.
        jpeg_mem_dest(&cinfo, &out, &outSize);
        cinfo.image_width = static_cast<JDIMENSION>(image.width);
        cinfo.image_height = static_cast<JDIMENSION>(image.height);
        cinfo.input_components = image.components;
        cinfo.in_color_space = image.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
        // The defaults depend on the input colour space, so that must be set first. They also
        // reset the quality, so jpeg_set_quality has to come after.
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, quality, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height)
        {
            // The row is passed without a copy. The cast is there because the interface takes a
            // non-const pointer, although compressing only reads the row.
            JSAMPROW row = reinterpret_cast<JSAMPROW>(
                const_cast<char*>(&image.pixels[static_cast<std::size_t>(cinfo.next_scanline) * image.width *
                                                image.components]));
            // Advances next_scanline, which is what ends the loop.
            jpeg_write_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_compress(&cinfo);
    }
    catch (...)
    {
        jpeg_destroy_compress(&cinfo);
        free(out);
        throw;
    }
    // The bytes are copied before the buffer is freed. outSize has its final value only after
    // jpeg_finish_compress.
    std::string bytes(reinterpret_cast<const char*>(out), outSize);
    jpeg_destroy_compress(&cinfo);
    free(out);
    return bytes;
}

// Writes one directory per image into a single file. With bilevel each pixel becomes one bit,
// otherwise the 8-bit samples are stored unchanged.
std::string EncodeTiff(const std::vector<PageImage>& pages, bool bilevel)
{
    MemoryFile file;
    TIFF* tif =
        TIFFClientOpen("memory", "w", &file, MemRead, MemWrite, MemSeek, MemClose, MemSize, MemMap, MemUnmap);
    if (!tif)
        throw std::runtime_error("cannot open a TIFF in memory");
    int index = 0;
    for (const auto& image : pages)
    {
        // The tags describe the current page only and must be set before its first row. They are
        // set again for each page because TIFFWriteDirectory starts an empty directory.
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.width));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height));
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // Puts the whole page into a single strip.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(image.height));
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // Page numbers in this tag count from 0 and come with the total: three pages give 0 of 3,
        // 1 of 3 and 2 of 3.
        TIFFSetField(tif, TIFFTAG_PAGENUMBER, static_cast<std::uint16_t>(index),
                     static_cast<std::uint16_t>(pages.size()));
        if (bilevel)
        {
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
            // In this mode a 0 bit is white, so a cleared row is a white row and only the dark
            // pixels need setting.
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_PACKBITS);
            // Rounds up to whole bytes: a width of 10 takes 17 / 8 = 2 bytes, with the last 6 bits
            // unused.
            const int rowBytes = (image.width + 7) / 8;
            std::vector<unsigned char> row(static_cast<std::size_t>(rowBytes));
            for (int y = 0; y < image.height; ++y)
            {
                // The bits are set with OR, so without clearing, dark pixels of the row above
                // would stay.
                std::fill(row.begin(), row.end(), 0);
                for (int x = 0; x < image.width; ++x)
                {
                    // Looks at the first sample of the pixel only. For images drawn as BLACK_WHITE
                    // that sample is 0 or 255, so the limit of 128 reproduces it exactly.
                    const unsigned char v = static_cast<unsigned char>(
                        image.pixels[(static_cast<std::size_t>(y) * image.width + x) * image.components]);
                    // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
                    if (v < 128)
                        row[static_cast<std::size_t>(x / 8)] |= static_cast<unsigned char>(0x80 >> (x % 8));
                }
                TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0);
            }
        }
        else
        {
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.components);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                         image.components == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
            for (int y = 0; y < image.height; ++y)
            {
                TIFFWriteScanline(
                    tif,
                    const_cast<char*>(
                        &image.pixels[static_cast<std::size_t>(y) * image.width * image.components]),
                    static_cast<std::uint32_t>(y), 0);
            }
        }
        TIFFWriteDirectory(tif);
        ++index;
    }
    // The close has to come before data is returned, as libtiff may still have something to write
    // until then.
    TIFFClose(tif);
    return file.data;
}

// The pixels already have the layout this format wants, so a short text header is enough. An 8 by
// 8 gray image gets an 11-byte header and 64 bytes of pixels.
std::string EncodePnm(const PageImage& image)
{
    std::string out = (image.components == 3 ? "P6\n" : "P5\n") + std::to_string(image.width) + " " +
                      std::to_string(image.height) + "\n255\n";
    return out + image.pixels;
}

// Accepts the format in any letter case. An unknown format, one the job does not offer and a page
// out of range all give an empty string, so callers must treat empty as a refusal.
std::string RenderJob(const Job& job, const std::string& requested, int page)
{
    const std::string format = Upper(requested);
    if (!IsKnownFormat(format) || !Offers(job, format) || page < 0 || page > job.pages)
        return {};
    const bool document = IsDocumentFormat(format);
    // JPEG and RAW hold a single image, so they have no form for the whole job. Below this check
    // their page is at least 1.
    if (page == 0 && !document)
        return {};
    // Comes after the checks, so a synthetic job refuses the same requests as a drawn one. The
    // size is the same for one page and for the whole job, and the bytes are not a readable file
    // of the format.
    if (job.syntheticSize > 0)
        return Synthetic(job, format, page);

    std::vector<int> pages;
    if (page == 0)
        for (int p = 1; p <= job.pages; ++p)
            pages.push_back(p);
    else
        pages.push_back(page);

    if (format == "JPEG")
        return EncodeJpeg(DrawPage(job, page), 85);
    if (format == "RAW")
        return EncodePnm(DrawPage(job, page));
    if (format == "TIFF")
    {
        // All pages are held as pixels at the same time, unlike PDF and XPS, which draw and encode
        // one after the other. A long TIFF job therefore needs far more memory.
        std::vector<PageImage> images;
        for (int p : pages)
            images.push_back(DrawPage(job, p));
        return EncodeTiff(images, job.colorMode == "BLACK_WHITE");
    }
    // The compact formats differ from the plain ones only in JPEG quality, 30 instead of 85.
    if (format == "PDF" || format == "COMPACT_PDF")
        return EncodePdf(job, pages, format == "PDF" ? 85 : 30);
    // XPS and COMPACT_XPS are all that is left here. A format added to IsKnownFormat without a
    // branch above would come out as XPS.
    return EncodeXps(job, pages, format == "XPS" ? 85 : 30);
}

} // namespace torvosim

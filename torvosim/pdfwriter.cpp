/*
 * Collects JPEG pages and builds the whole PDF in one string, because the cross-reference table
 * near its end needs the byte offset of each object before it. AddJpegPage only queues a page;
 * Finish writes the objects in number order and notes where each starts. It leaves the queued
 * pages in place, so a second call gives the same file.
 */
#include "torvosim/pdfwriter.h"

#include <cstdio>

namespace torvosim
{

void PdfWriter::AddJpegPage(const std::string& jpeg, int widthPx, int heightPx, int components, int dpi)
{
    pages_.push_back({jpeg, widthPx, heightPx, components, dpi});
}

std::string PdfWriter::Finish()
{
    // Objects: 1 catalog, 2 page tree, then per page: page, contents, image.
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    auto begin = [&](std::size_t number)
    {
        if (offsets.size() < number)
            offsets.resize(number);
        // Taken before the header is added, because the table must point at the object number
        // itself. Object 1 goes to slot 0.
        offsets[number - 1] = out.size();
        out += std::to_string(number) + " 0 obj\n";
    };
    const std::size_t count = pages_.size();
    begin(1);
    out += "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    begin(2);
    out += "<< /Type /Pages /Count " + std::to_string(count) + " /Kids [";
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? " " : "") + std::to_string(3 + i * 3) + " 0 R";
    out += "] >>\nendobj\n";
    for (std::size_t i = 0; i < count; ++i)
    {
        const Page& p = pages_[i];
        // Page 0 has objects 3, 4 and 5, page 1 has 6, 7 and 8. The /Kids list above relies on the
        // same formula.
        const std::size_t pageObj = 3 + i * 3;
        char size[64];
        // PDF units are 1/72 inch: 850 pixels at 100 dpi give 612.00. The matrix below needs the
        // same numbers to stretch the unit-square image over the page.
        std::snprintf(size, sizeof size, "%.2f %.2f", p.width * 72.0 / p.dpi, p.height * 72.0 / p.dpi);
        char matrix[96];
        std::snprintf(matrix, sizeof matrix, "q %.2f 0 0 %.2f 0 0 cm /Im0 Do Q\n", p.width * 72.0 / p.dpi,
                      p.height * 72.0 / p.dpi);
        const std::string stream = matrix;
        begin(pageObj);
        out += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::string(size) + "] /Contents " +
               std::to_string(pageObj + 1) + " 0 R /Resources << /XObject << /Im0 " +
               std::to_string(pageObj + 2) + " 0 R >> >> >>\nendobj\n";
        begin(pageObj + 1);
        out += "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
               "\nendstream\nendobj\n";
        begin(pageObj + 2);
        out += "<< /Type /XObject /Subtype /Image /Width " + std::to_string(p.width) + " /Height " +
               std::to_string(p.height) + " /ColorSpace " +
               (p.components == 3 ? "/DeviceRGB" : "/DeviceGray") +
               " /BitsPerComponent 8 /Filter /DCTDecode /Length " + std::to_string(p.jpeg.size()) +
               " >>\nstream\n" + p.jpeg + "\nendstream\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets)
    {
        char line[32];
        // Readers seek by entry number, so each entry must be exactly 20 bytes, counting the space
        // before the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

} // namespace torvosim

// A small PDF writer: one JPEG image per page, scaled to the page.

#pragma once

#include <string>
#include <vector>

namespace torvosim
{

class PdfWriter
{
public:
    // Adds a page showing a JPEG of widthPx x heightPx pixels at dpi.
    void AddJpegPage(const std::string& jpeg, int widthPx, int heightPx, int components, int dpi);
    // The whole file: header, objects, cross-reference table and trailer.
    std::string Finish();

private:
    struct Page
    {
        std::string jpeg;
        int width = 0;
        int height = 0;
        int components = 3;
        int dpi = 100;
    };
    std::vector<Page> pages_;
};

} // namespace torvosim

// The files a simulated server hands out for a job: real JPEG, TIFF, PDF,
// XPS and PNM files drawn from the job's id and page number, so that the same
// job always gives the same bytes.

#pragma once

#include "torvosim/world.h"

#include <string>

namespace torvosim
{

// True for the formats whose page 0 is the whole job in one file.
bool IsDocumentFormat(const std::string& format);

// True for the format texts the server knows.
bool IsKnownFormat(const std::string& format);

// The bytes of `job` in `format` (server text, case-sensitive: "PDF", "TIFF",
// "JPEG", "XPS", "RAW", "COMPACT_PDF", "COMPACT_XPS"); page 0 is the whole
// job for document formats, 1..pages one page. Empty when the job does not
// offer the format or the page does not exist.
std::string RenderJob(const Job& job, const std::string& format, int page);

// The gray or colour pixels of one page (8 bits per sample, rows top down).
struct PageImage
{
    int width = 0;
    int height = 0;
    int components = 3; // 1 gray, 3 RGB
    std::string pixels;
};
PageImage DrawPage(const Job& job, int page);

// Encoders, also used by the tests to compare.
std::string EncodeJpeg(const PageImage& image, int quality);
std::string EncodeTiff(const std::vector<PageImage>& pages, bool bilevel);
std::string EncodePnm(const PageImage& image);

} // namespace torvosim

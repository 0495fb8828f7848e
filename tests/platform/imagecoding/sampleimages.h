#pragma once

// Small image files written for tests with libtiff and libjpeg, with pixel
// values that tell rows and columns apart.

#include <cstdint>
#include <string>
#include <vector>

namespace kvntest
{

struct SamplePage
{
    int width = 0;
    int height = 0;
    int bitsPerSample = 8;
    int samplesPerPixel = 1;
    int photometric =
        1; // TIFF photometric interpretation (0 white is zero, 1 black is zero, 2 RGB, 3 palette)
    int compression = 1;                 // TIFF compression (1 none, 5 LZW, 32773 PackBits)
    int tileSize = 0;                    // above 0: written as square tiles of this size
    std::string rows;                    // packed rows top down, (width * bits * samples + 7) / 8 bytes each
    std::vector<std::uint16_t> colormap; // 3 x 2^bits entries for palette pages
    float dpi = 0;
};

// A page of width x height whose pixels follow a pattern of x and y:
// 1 bit: a checkerboard of 3-pixel squares; 8-bit grey or palette: (x * 7 + y * 13) & 0xFF;
// RGB: red x, green y, blue x + y (each & 0xFF).
SamplePage PatternPage(int width, int height, int bitsPerSample, int samplesPerPixel, int photometric);

// The expected byte of sample s of pixel (x, y) of PatternPage for 8-bit pages.
std::uint8_t PatternSample(int x, int y, int samplesPerPixel, int sample);
// The expected bit (1 set) of pixel (x, y) of a 1-bit PatternPage.
int PatternBit(int x, int y);

std::string WriteTiff(const std::vector<SamplePage>& pages);

// Baseline JPEG of an 8-bit grey (1 sample) or RGB (3 samples) page.
std::string WriteJpeg(const SamplePage& page, int quality = 95);

} // namespace kvntest

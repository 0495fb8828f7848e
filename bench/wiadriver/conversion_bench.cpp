// Measures the conversion of an A4 page at 300 dpi, 24 bits per pixel
// (2480 x 3508 pixels, 26 MB decoded), from the server's TIFF to BMP and from
// that BMP to the raw format: the median time of several runs and the
// process's peak memory during each conversion, against the decoded size.
//
// Usage: wiadriver_conversion_bench [runs]   (5 by default)

#include "wiadriver/imageconversion.h"

#include "platform/com/comptr.h"
#include "tests/platform/imagecoding/sampleimages.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr int kWidth = 2480;
constexpr int kHeight = 3508;

long ReadStatusKiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(status, line))
    {
        if (line.compare(0, n, key) == 0)
            return std::strtol(line.c_str() + n, nullptr, 10);
    }
    return -1;
}

// Starts a new peak: the kernel sets the peak to the current resident size.
void ResetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

ComPtr<IStream> StreamWith(const std::string& bytes)
{
    ComPtr<IStream> stream;
    CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
    ULONG written = 0;
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    stream->Seek(0, STREAM_SEEK_SET, nullptr);
    return stream;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Large blocks go back to the system when freed, so that the resident
    // size before each step holds only what is alive.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    char folder[] = "/tmp/wiaconvbench-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    setenv("SYSTEMDRIVE", folder, 1);

    kvntest::SamplePage page = kvntest::PatternPage(kWidth, kHeight, 8, 3, 2);
    page.dpi = 300;
    std::string tiff = kvntest::WriteTiff({page});
    page = kvntest::SamplePage();
    const double decodedMB = (static_cast<double>(kWidth) * 3 * kHeight) / (1 << 20);
    std::printf("A4 page, 300 dpi, 24 bits: %d x %d pixels, TIFF %.1f MB, decoded %.1f MB\n", kWidth, kHeight,
                tiff.size() / double(1 << 20), decodedMB);

    std::vector<double> bmpTimes, rawTimes;
    long bmpPeak = 0, rawPeak = 0;
    for (int run = 0; run < runs; ++run)
    {
        ComPtr<IStream> data = StreamWith(tiff);
        const long baseline = ReadStatusKiB("VmRSS:");
        ResetPeak();
        const auto start = std::chrono::steady_clock::now();
        std::uintptr_t token = 0;
        InitializeGDIPlus(&token);
        std::unique_ptr<Gdiplus::Image> image(Gdiplus::Image::FromStream(data.Get()));
        data.Reset();
        ComPtr<IStream> dib;
        LONG width = 0, height = 0, bytesPerLine = 0;
        const HRESULT hrDib =
            image ? ConvertImageToDIB(image.get(), dib.Receive(), &width, &height, &bytesPerLine) : E_FAIL;
        image.reset();
        ShutdownGDIPlus(token);
        const auto middle = std::chrono::steady_clock::now();
        bmpPeak = std::max(bmpPeak, ReadStatusKiB("VmHWM:") - baseline);

        const long rawBaseline = ReadStatusKiB("VmRSS:");
        ResetPeak();
        const auto rawStart = std::chrono::steady_clock::now();
        ComPtr<IStream> raw;
        const HRESULT hrRaw = SUCCEEDED(hrDib) ? ConvertDibToRaw(dib.Get(), raw.Receive()) : E_FAIL;
        const auto end = std::chrono::steady_clock::now();
        rawPeak = std::max(rawPeak, ReadStatusKiB("VmHWM:") - rawBaseline);
        if (FAILED(hrDib) || FAILED(hrRaw))
        {
            std::printf("conversion failed: 0x%08X 0x%08X\n", static_cast<unsigned>(hrDib),
                        static_cast<unsigned>(hrRaw));
            return 1;
        }
        bmpTimes.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        rawTimes.push_back(std::chrono::duration<double, std::milli>(end - rawStart).count());
    }
    std::printf(
        "TIFF to BMP: median %.1f ms over %d runs; peak memory above the start %.1f MB (%.2f x decoded)\n",
        Median(bmpTimes), runs, bmpPeak / 1024.0, bmpPeak / 1024.0 / decodedMB);
    std::printf(
        "BMP to raw:  median %.1f ms over %d runs; peak memory above the start %.1f MB (%.2f x decoded)\n",
        Median(rawTimes), runs, rawPeak / 1024.0, rawPeak / 1024.0 / decodedMB);
    return 0;
}

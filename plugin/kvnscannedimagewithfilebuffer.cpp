#include "plugin/kvnscannedimagewithfilebuffer.h"
#include "plugin/plugincache.h"

#include "kvnservices/kvnlogger.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <sys/mman.h>
#include <mutex>
#include <system_error>
#include <thread>

#include <wx/dir.h>
#include <wx/filename.h>

namespace kvn
{

namespace
{

// A page of hundreds of megabytes costs more in page faults than in reading:
// large pages, where the system gives them on request, cut that cost.
void AdviseLargePages(void* start, size_t length)
{
    const size_t pageSize = 2u << 20;
    if (length < 4 * pageSize)
        return;
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + pageSize - 1) & ~(pageSize - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(start) + length) & ~(pageSize - 1);
    if (end > first)
        madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

// The kernel copies each piece out of the page cache into the piece buffer.
// A fresh allocation of 1 MiB starts 16 bytes past a page boundary, and a
// copy whose destination sits a few bytes past its source's page offset
// runs about three times slower on some processors (256 MiB: 130 ms instead
// of 40 ms): the piece starts on a page boundary instead.
constexpr size_t PieceAlignment = 4096;

std::uint8_t* PageAligned(std::vector<std::uint8_t>& storage)
{
    const auto start = reinterpret_cast<std::uintptr_t>(storage.data());
    const auto aligned = (start + PieceAlignment - 1) & ~static_cast<std::uintptr_t>(PieceAlignment - 1);
    return storage.data() + (aligned - start);
}

// The kernel clears every fresh page of the page's buffer on its first
// touch: about a quarter of a large page's read when the reader meets each
// page itself, and far more when the system has just taken the memory back.
// A thread of its own faults the buffer's pages in from the front while the
// reader fills it behind, so the clearing overlaps the copying.
class PagesFaultedAhead
{
public:
    PagesFaultedAhead(std::uint8_t* start, size_t length)
    {
        const auto first = (reinterpret_cast<std::uintptr_t>(start) + PieceAlignment - 1) &
                           ~static_cast<std::uintptr_t>(PieceAlignment - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(start) + length) &
                         ~static_cast<std::uintptr_t>(PieceAlignment - 1);
        if (length < MinLength || end <= first)
            return;
        try
        {
            m_thread = std::thread([this, first, end] { FaultIn(first, end); });
        }
        catch (const std::system_error&)
        {
            // No thread: the reader meets the pages itself.
        }
    }
    ~PagesFaultedAhead()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    PagesFaultedAhead(const PagesFaultedAhead&) = delete;
    PagesFaultedAhead& operator=(const PagesFaultedAhead&) = delete;

private:
    // Smaller buffers fill faster than a thread starts.
    static constexpr size_t MinLength = 8u << 20;
    // How far the thread goes before it looks whether the reader is done.
    static constexpr size_t Step = 8u << 20;

    void FaultIn(std::uintptr_t first, std::uintptr_t end) const
    {
        for (std::uintptr_t at = first; at < end && !m_stop; at += Step)
        {
            // A kernel without the request leaves the pages to the reader.
            if (madvise(reinterpret_cast<void*>(at), std::min<std::uintptr_t>(Step, end - at),
                        MADV_POPULATE_WRITE) != 0)
                return;
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

void PinLibrary()
{
    static std::once_flag pinned;
    std::call_once(pinned,
                   []
                   {
                       Dl_info info = {};
                       if (dladdr(reinterpret_cast<void*>(&PinLibrary), &info) == 0 || !info.dli_fname)
                       {
                           KVN_LOG_ERROR << "Cannot find the plug-in library's own file";
                           return;
                       }
                       // A reference that is never given back, with unloading refused for good.
                       if (!dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
                           KVN_LOG_ERROR << "Cannot pin the plug-in library: " << dlerror();
                   });
}

KVNScannedImage::KVNScannedImage(types::FileFormat type, KVNScannedImageSourceType sourceType)
    : m_type(type), m_sourceType(sourceType)
{
}

KVNScannedImage::KVNScannedImage(const KVNScannedImage& other) = default;

KVNScannedImage& KVNScannedImage::operator=(const KVNScannedImage& other) = default;

KVNScannedImage::~KVNScannedImage() = default;

types::FileFormat KVNScannedImage::GetType() const
{
    return m_type;
}

KVNScannedImageWithFileBuffer::KVNScannedImageWithFileBuffer(types::FileFormat type,
                                                             KVNScannedImageSourceType sourceType,
                                                             const wxString& filePath)
    : KVNScannedImage(type, sourceType), m_filePath(filePath)
{
    PinLibrary();
}

KVNScannedImageWithFileBuffer::~KVNScannedImageWithFileBuffer()
{
    if (wxFileName::FileExists(m_filePath))
    {
        wxRemoveFile(m_filePath);
        const wxString folder = wxFileName(m_filePath).GetPath();
        wxDir dir(folder);
        wxString any;
        const bool hasFiles = dir.IsOpened() && dir.GetFirst(&any, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN);
        if (dir.IsOpened() && !hasFiles)
        {
            dir.Close();
            wxFileName::Rmdir(folder);
            ForgetCacheFolder(folder);
        }
    }
    m_buffer.reset();
}

std::shared_ptr<std::vector<std::uint8_t>> KVNScannedImageWithFileBuffer::GetBuffer()
{
    if (m_loaded)
        return m_buffer;
    if (!wxFileName::Exists(m_filePath))
        return m_buffer;
    FILE* file = std::fopen(m_filePath.fn_str(), "rb");
    if (!file)
        return m_buffer;
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        length = std::ftell(file);
    std::rewind(file);
    if (length <= 0)
    {
        std::fclose(file);
        return nullptr;
    }
    // The whole length reserved at once, filled in 1 MiB pieces through one
    // reusable buffer: the large buffer is written once, never zeroed first.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    bytes->reserve(static_cast<size_t>(length));
    AdviseLargePages(bytes->data(), bytes->capacity());
    std::vector<std::uint8_t> pieceStorage(ReadPieceSize + PieceAlignment);
    std::uint8_t* const piece = PageAligned(pieceStorage);
    bool grown = false;
    {
        const PagesFaultedAhead faultAhead(bytes->data(), bytes->capacity());
        size_t got = 0;
        while ((got = std::fread(piece, 1, ReadPieceSize, file)) > 0)
        {
            // The buffer never moves while its pages are faulted in.
            if (got > bytes->capacity() - bytes->size())
            {
                grown = true;
                break;
            }
            bytes->insert(bytes->end(), piece, piece + got);
        }
    }
    const size_t done = bytes->size();
    // A file cut or grown meanwhile is not the page whose length was taken.
    const bool failed = grown || std::ferror(file) != 0 || done != static_cast<size_t>(length);
    std::fclose(file);
    // A page read short (a read error, a file cut meanwhile) is no page:
    // the host would take the cut image for the whole one.
    if (failed)
    {
        KVN_LOG_ERROR << "Read " << done << " of " << length << " bytes of " << m_filePath;
        return nullptr;
    }
    m_loaded = true;
    m_buffer = bytes;
    return m_buffer;
}

} // namespace kvn

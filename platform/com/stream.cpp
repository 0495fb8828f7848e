/*
 * Provides byte streams behind one interface, backed either by growing memory or by a file
 * descriptor. The creation functions at the end pick the kind and hand the caller the first
 * reference; the last release destroys the stream and with it the mapping or descriptor. A memory
 * stream keeps its own position beside its bytes, while a file stream leaves the position to the
 * system. Reads that meet the end succeed with a short count, so callers have to look at the count
 * as well as the result. A file's writer should finish with Commit, which also reports earlier
 * failed writes.
 */
#include "platform/com/stream.h"

#include "platform/com/bstr.h"
#include "platform/com/refcounted.h"

#include <algorithm>
#include <new>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace
{

// Shares the interface lookup and reference counting between both kinds of stream.
class StreamBase : public RefCounted<IStream>
{
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryInterfaceFromTable(riid, ppv, {{IID_IStream, static_cast<IStream*>(this)}});
    }
    // Memory has nothing to flush; the file stream overrides this.
    HRESULT Commit(DWORD) override { return S_OK; }
};

// Works out a seek target without moving anything, so a refused seek leaves the stream where it
// was. With size 100, a move of -20 from the end gives 80, and -120 is refused. A target past the
// end is allowed.
HRESULT NewPosition(LONGLONG move, DWORD origin, ULONGLONG current, ULONGLONG size, ULONGLONG& result)
{
    LONGLONG base = 0;
    switch (origin)
    {
    case STREAM_SEEK_SET:
        base = 0;
        break;
    case STREAM_SEEK_CUR:
        base = static_cast<LONGLONG>(current);
        break;
    case STREAM_SEEK_END:
        base = static_cast<LONGLONG>(size);
        break;
    default:
        return STG_E_INVALIDFUNCTION;
    }
    if (base + move < 0)
        return STG_E_INVALIDFUNCTION;
    result = static_cast<ULONGLONG>(base + move);
    return S_OK;
}

// The bytes of a memory stream: a mapping of its own that grows in place
// (mremap) and, once it is large, asks for huge pages. A stream that holds a
// whole scanned job of many megabytes then costs a few hundred page faults
// instead of tens of thousands, and its bytes are never copied or cleared
// as it grows. Pages the mapping has not handed out yet read as zero, so
// only bytes once written need clearing when the size grows over them again.
class MemoryBlock
{
public:
    MemoryBlock() = default;
    MemoryBlock(const MemoryBlock&) = delete;
    MemoryBlock& operator=(const MemoryBlock&) = delete;
    ~MemoryBlock()
    {
        if (m_data)
            ::munmap(m_data, m_capacity);
    }

    const BYTE* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

    // Bytes added read as zero; shrinking keeps the room for later growth.
    bool Resize(ULONGLONG size)
    {
        // Growing reserves exactly the size asked for. After 100 bytes are written, shrinking to
        // 40 and growing to 80 makes Clear zero bytes 40 to 79, which still hold old data.
        if (size > m_size)
        {
            if (!Reserve(size, size))
                return false;
            Clear(m_size, static_cast<std::size_t>(size));
        }
        m_size = static_cast<std::size_t>(size);
        return true;
    }

    bool Write(ULONGLONG position, const void* data, ULONG count)
    {
        // One past the last byte to be written; the block grows only if this passes the current
        // size.
        const ULONGLONG end = position + count;
        if (end > m_size)
        {
            // Room for twice as much when it grows by small writes.
            if (!Reserve(end, std::max<ULONGLONG>(end, 2 * static_cast<ULONGLONG>(m_capacity))))
                return false;
            // Fills the gap left by a seek past the end. With size 10, a write at 30 clears what
            // was once written in 10 to 29; a write that starts within the size clears nothing.
            Clear(m_size, static_cast<std::size_t>(position));
            m_size = static_cast<std::size_t>(end);
        }
        // A write of no bytes may come with a null pointer, which memcpy must not be given.
        if (count)
            std::memcpy(m_data + position, data, count);
        // A high-water mark that shrinking does not lower, because the old bytes stay in the
        // mapping.
        m_written = std::max(m_written, static_cast<std::size_t>(end));
        return true;
    }

private:
    static constexpr std::size_t kHugePage = std::size_t(2) << 20;

    // Zeroes [from, to) where bytes were written before.
    void Clear(std::size_t from, std::size_t to)
    {
        // Beyond m_written the pages are still zero; touching them would only cost page faults.
        to = std::min(to, m_written);
        if (from < to)
            std::memset(m_data + from, 0, to - from);
    }

    // Makes room for at least needed bytes, aiming for wanted. Growth may move the mapping, so a
    // pointer taken from Data() earlier must not be used afterwards.
    bool Reserve(ULONGLONG needed, ULONGLONG wanted)
    {
        if (needed <= m_capacity)
            return true;
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // Half the address range leaves room for the rounding below, and for the doubling in
        // Write, without overflow.
        const ULONGLONG limit = std::numeric_limits<std::size_t>::max() / 2;
        if (needed > limit)
            return false;
        wanted = std::min(std::max(wanted, needed), limit);
        // Rounds up to whole pages: with pages of 4096 bytes, 5000 becomes 8192.
        const std::size_t capacity = (static_cast<std::size_t>(wanted) + page - 1) / page * page;
        void* data =
            m_data ? ::mremap(m_data, m_capacity, capacity, MREMAP_MAYMOVE)
                   : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // The old mapping and the fields are unchanged at this point, so the stream keeps its
        // contents when growth fails.
        if (data == MAP_FAILED)
            return false;
        m_data = static_cast<BYTE*>(data);
        m_capacity = capacity;
        if (capacity >= kHugePage)
            ::madvise(m_data, m_capacity, MADV_HUGEPAGE); // a hint: refused, small pages serve
        return true;
    }

    BYTE* m_data = nullptr;
    // Logical length of the stream, never above m_capacity, which is the length of the mapping.
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
    std::size_t m_written = 0; // bytes from here on were never written
};

class MemoryStream : public StreamBase
{
public:
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        if (!pv && cb)
            return STG_E_INVALIDHANDLE;
        ULONG n = 0;
        // With 100 bytes held and the position at 90, a request for 20 yields 10. The test comes
        // first because the position may lie past the end, where the unsigned subtraction would
        // wrap.
        if (m_position < m_bytes.Size())
            n = static_cast<ULONG>(std::min<ULONGLONG>(cb, m_bytes.Size() - m_position));
        if (n)
            std::memcpy(pv, m_bytes.Data() + m_position, n);
        m_position += n;
        if (pcbRead)
            *pcbRead = n;
        return S_OK;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        // Set before the checks, so that a failed write reports 0 bytes.
        if (pcbWritten)
            *pcbWritten = 0;
        if (!pv && cb)
            return STG_E_INVALIDHANDLE;
        // All or nothing: on failure neither the bytes nor the position change.
        if (!m_bytes.Write(m_position, pv, cb))
            return STG_E_MEDIUMFULL;
        m_position += cb;
        if (pcbWritten)
            *pcbWritten = cb;
        return S_OK;
    }
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) override
    {
        ULONGLONG position = 0;
        const HRESULT hr = NewPosition(move, origin, m_position, m_bytes.Size(), position);
        if (FAILED(hr))
            return hr;
        m_position = position;
        if (newPosition)
            *newPosition = position;
        return S_OK;
    }
    // Leaves the position alone; after shrinking it may lie past the end, where reads return 0
    // bytes.
    HRESULT SetSize(ULONGLONG size) override { return m_bytes.Resize(size) ? S_OK : STG_E_MEDIUMFULL; }
    HRESULT Stat(STATSTG* stat, DWORD) override
    {
        if (!stat)
            return STG_E_INVALIDHANDLE;
        stat->cbSize = m_bytes.Size();
        return S_OK;
    }

    // Public so that GetMemoryStreamBytes can reach the bytes without moving the position.
    MemoryBlock m_bytes;
    ULONGLONG m_position = 0;
};

// Owns the descriptor given to it and closes it on destruction. Reads, writes and seeks share the
// descriptor's own offset.
class FileStream : public StreamBase
{
public:
    explicit FileStream(int fd) : m_fd(fd) {}
    ~FileStream() override { ::close(m_fd); }

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override
    {
        ULONG total = 0;
        while (total < cb)
        {
            // The system may return fewer bytes than asked, so the loop goes on until the request
            // is filled or the file ends; a call interrupted by a signal is repeated.
            const ssize_t n = ::read(m_fd, static_cast<char*>(pv) + total, cb - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return STG_E_READFAULT;
            // End of file is a success with the bytes gathered so far.
            if (n == 0)
                break;
            total += static_cast<ULONG>(n);
        }
        if (pcbRead)
            *pcbRead = total;
        return S_OK;
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override
    {
        ULONG total = 0;
        while (total < cb)
        {
            const ssize_t n = ::write(m_fd, static_cast<const char*>(pv) + total, cb - total);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                const HRESULT failure = errno == ENOSPC ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
                // Only the first failure is kept, for Commit to report; later writes do not
                // replace it or clear it.
                if (SUCCEEDED(m_writeError))
                    m_writeError = failure;
                // Bytes written before the failure are in the file, and the offset has moved past
                // them.
                if (pcbWritten)
                    *pcbWritten = total;
                return failure;
            }
            total += static_cast<ULONG>(n);
        }
        if (pcbWritten)
            *pcbWritten = total;
        return S_OK;
    }
    // The first write that failed, even where its writer let it pass, so
    // that a file with a hole is never taken for a whole one; otherwise the
    // bytes go to the disk.
    HRESULT Commit(DWORD) override
    {
        // Checked before fsync, which could succeed although an earlier write was lost.
        if (FAILED(m_writeError))
            return m_writeError;
        return ::fsync(m_fd) == 0 ? S_OK : (errno == ENOSPC ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT);
    }
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) override
    {
        // Maps the stream's origins to the system's; -1 marks an unknown one, refused before lseek
        // is called.
        const int whence = origin == STREAM_SEEK_SET   ? SEEK_SET
                           : origin == STREAM_SEEK_CUR ? SEEK_CUR
                           : origin == STREAM_SEEK_END ? SEEK_END
                                                       : -1;
        if (whence < 0)
            return STG_E_INVALIDFUNCTION;
        const off_t result = ::lseek(m_fd, move, whence);
        if (result < 0)
            return STG_E_INVALIDFUNCTION;
        if (newPosition)
            *newPosition = static_cast<ULONGLONG>(result);
        return S_OK;
    }
    HRESULT SetSize(ULONGLONG size) override
    {
        // Changes the length only; the file offset stays where it was.
        return ::ftruncate(m_fd, static_cast<off_t>(size)) == 0 ? S_OK : STG_E_MEDIUMFULL;
    }
    HRESULT Stat(STATSTG* stat, DWORD) override
    {
        struct stat info;
        if (!stat || ::fstat(m_fd, &info) != 0)
            return STG_E_INVALIDHANDLE;
        stat->cbSize = static_cast<ULONGLONG>(info.st_size);
        return S_OK;
    }

private:
    int m_fd;
    HRESULT m_writeError = S_OK;
};

} // namespace

// Makes an empty memory stream. Existing memory cannot be passed in: a handle other than null is
// refused, and the flag after it is ignored.
HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL, IStream** stream)
{
    if (!stream)
        return E_INVALIDARG;
    *stream = nullptr;
    if (hGlobal)
        return E_INVALIDARG;
    auto* created = new (std::nothrow) MemoryStream();
    if (!created)
        return E_OUTOFMEMORY;
    *stream = created;
    return S_OK;
}

HRESULT GetMemoryStreamBytes(IStream* stream, std::vector<BYTE>& bytes)
{
    // The cast gives null for a null pointer and for a stream of another kind, such as a file
    // stream; both are refused.
    auto* memory = dynamic_cast<MemoryStream*>(stream);
    if (!stream || !memory)
        return E_INVALIDARG;
    // Copies the whole contents, wherever the stream's position is.
    bytes.assign(memory->m_bytes.Data(), memory->m_bytes.Data() + memory->m_bytes.Size());
    return S_OK;
}

HRESULT CreateFileStream(const std::string& path, DWORD mode, IStream** stream)
{
    if (!stream || path.empty())
        return E_INVALIDARG;
    *stream = nullptr;
    int flags = O_CLOEXEC;
    // The low two bits of the mode choose the access; anything but the two cases below opens for
    // reading only.
    switch (mode & 0x3)
    {
    case STGM_WRITE:
        flags |= O_WRONLY;
        break;
    case STGM_READWRITE:
        flags |= O_RDWR;
        break;
    default:
        flags |= O_RDONLY;
        break;
    }
    // With this flag a missing file is made and an existing one emptied; without it a missing file
    // is an error.
    if (mode & STGM_CREATE)
        flags |= O_CREAT | O_TRUNC;
    // The permissions apply only to a file made by this call and admit its owner alone.
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0)
    {
        if (errno == ENOENT)
            return STG_E_FILENOTFOUND;
        if (errno == EACCES || errno == EPERM)
            return STG_E_ACCESSDENIED;
        return HRESULT_FROM_WIN32(static_cast<DWORD>(errno));
    }
    // From here the stream owns the descriptor; if the allocation fails nobody does, so it is
    // closed by hand.
    auto* created = new (std::nothrow) FileStream(fd);
    if (!created)
    {
        ::close(fd);
        return E_OUTOFMEMORY;
    }
    *stream = created;
    return S_OK;
}

HRESULT SHCreateStreamOnFileW(LPCWSTR path, DWORD mode, IStream** stream)
{
    if (!path)
        return E_INVALIDARG;
    return CreateFileStream(WideToUtf8(path), mode, stream);
}

// Opens in one of three ways. Without create, the file must exist and keeps its contents, as
// STGM_CREATE is masked out. With create and STGM_CREATE, it is made or emptied. With create
// alone, it must not exist yet, and any access but STGM_WRITE opens it for reading and writing.
// The unnamed parameters are ignored.
HRESULT SHCreateStreamOnFileEx(LPCWSTR path, DWORD mode, DWORD, BOOL create, IStream*, IStream** stream)
{
    if (!stream)
        return E_INVALIDARG;
    *stream = nullptr;
    if (!path || !*path)
        return E_INVALIDARG;
    if (!create)
        return CreateFileStream(WideToUtf8(path), mode & ~STGM_CREATE, stream);
    if (mode & STGM_CREATE)
        return CreateFileStream(WideToUtf8(path), mode, stream);
    // Exclusive: the name is ours only when this open made the file.
    const int fd =
        ::open(WideToUtf8(path).c_str(),
               O_CREAT | O_EXCL | O_CLOEXEC | ((mode & 0x3) == STGM_WRITE ? O_WRONLY : O_RDWR), 0600);
    if (fd < 0)
    {
        // Translated by hand so that callers can test for the system error number: 80 becomes
        // 0x80070050.
        if (errno == EEXIST)
            return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
        if (errno == ENOENT)
            return STG_E_FILENOTFOUND;
        if (errno == EACCES || errno == EPERM)
            return STG_E_ACCESSDENIED;
        return HRESULT_FROM_WIN32(static_cast<DWORD>(errno));
    }
    auto* created = new (std::nothrow) FileStream(fd);
    if (!created)
    {
        ::close(fd);
        return E_OUTOFMEMORY;
    }
    *stream = created;
    return S_OK;
}

#pragma once

// Byte streams: the sequential, seekable stream interface, a stream over a
// growable memory block and a stream over a file.

#include "platform/com/unknown.h"

#include <string>
#include <vector>

extern const IID IID_IStream;

constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

struct STATSTG
{
    ULONGLONG cbSize;
};

class IStream : public IUnknown
{
public:
    // Reads up to cb bytes; *pcbRead (when given) gets the count. Reading at
    // the end is S_OK with 0 bytes.
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
    virtual HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) = 0;
    virtual HRESULT SetSize(ULONGLONG size) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;

protected:
    ~IStream() = default;
};

// A stream over memory of its own; hGlobal must be null (the platform's
// form that wraps an existing block is not offered). deleteOnRelease is
// accepted for the caller's convenience: the memory always goes with the
// stream.
HRESULT CreateStreamOnHGlobal(void* hGlobal, BOOL deleteOnRelease, IStream** stream);
// The bytes of a memory stream made above; E_INVALIDARG for other streams.
HRESULT GetMemoryStreamBytes(IStream* stream, std::vector<BYTE>& bytes);

constexpr DWORD STGM_READ = 0x00000000;
constexpr DWORD STGM_WRITE = 0x00000001;
constexpr DWORD STGM_READWRITE = 0x00000002;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
constexpr DWORD STGM_CREATE = 0x00001000;
// A stream over a file: STGM_CREATE creates or truncates it; without it the
// file must exist (STG_E_FILENOTFOUND).
// Commit on a file stream flushes its bytes to the disk, and fails with the
// first write that failed before.
HRESULT SHCreateStreamOnFileW(LPCWSTR path, DWORD mode, IStream** stream);
HRESULT CreateFileStream(const std::string& path, DWORD mode, IStream** stream);

// A stream over a file with the creation choice made explicit: create
// false opens an existing file; create true with STGM_CREATE creates or
// truncates it; create true without STGM_CREATE creates it exclusively and
// fails with HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when the name is taken.
// attributes and templateStream are accepted and not used.
HRESULT SHCreateStreamOnFileEx(LPCWSTR path, DWORD mode, DWORD attributes, BOOL create,
                               IStream* templateStream, IStream** stream);
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

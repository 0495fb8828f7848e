/*
 * Checks and joins the application's folder and file name, then creates the file in one of two
 * ways. CreateUniqueFile opens a stream under the final name at once. CreatePartFile opens one
 * under a temporary name, and NamePartFile gives the final name once the bytes are complete.
 * BuildPath checks only the length, so both name checks belong before it.
 */
#include "wiauiextension/transfertarget.h"

#include "kvnservices/kvnlogger.h"
#include "platform/com/stringcopy.h"
#include "platform/com/uniquepath.h"
#include "platform/leftovers.h"

#include "platform/com/bstr.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>

#include <unistd.h>

namespace transfertarget
{

namespace
{

// Another process may take the free name between the look and the create.
constexpr int kCreateAttempts = 100;

} // namespace

bool IsAcceptableFolder(const wchar_t* folder)
{
    return folder && *folder;
}

bool IsAcceptableFileName(const wchar_t* fileName)
{
    if (!fileName || !*fileName)
        return false;
    // Refuses two dots anywhere, so "a..b" fails as well as "..".
    if (std::wcsstr(fileName, L".."))
        return false;
    for (const wchar_t* c = fileName; *c; ++c)
    {
        if (*c == L'/' || *c == L'\\' || *c < 0x20 || *c == 0x7F)
            return false;
    }
    return true;
}

HRESULT BuildPath(const wchar_t* folder, const wchar_t* fileName, wchar_t* path)
{
    // For example "/scans" and "page" become "/scans/page.TIFF". The extension is added even when
    // the name has one: "page.TIFF" becomes "page.TIFF.TIFF".
    HRESULT hr = StringCchCopyW(path, MAX_PATH, folder);
    if (SUCCEEDED(hr))
    {
        const std::size_t length = std::wcslen(path);
        if (length == 0 || path[length - 1] != L'/')
            hr = StringCchCatW(path, MAX_PATH, L"/");
    }
    if (SUCCEEDED(hr))
        hr = StringCchCatW(path, MAX_PATH, fileName);
    if (SUCCEEDED(hr))
        hr = StringCchCatW(path, MAX_PATH, L".TIFF");
    return hr;
}

HRESULT CreateUniqueFile(const wchar_t* path, wchar_t* unique, IStream** stream)
{
    *stream = nullptr;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt)
    {
        // Asked again on each attempt, since the name found last time has been taken meanwhile.
        if (!PathYetAnotherMakeUniqueName(unique, path, nullptr, nullptr))
            return E_FAIL;
        const HRESULT hr =
            SHCreateStreamOnFileEx(unique, STGM_READWRITE, FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, stream);
        // Only a taken name is worth another try; success and any other failure go straight to the
        // caller.
        if (hr != HRESULT_FROM_WIN32(ERROR_FILE_EXISTS))
            return hr;
    }
    return E_FAIL;
}

HRESULT CreatePartFile(const wchar_t* path, std::string& part, IStream** stream)
{
    static std::atomic<unsigned> counter{0};
    *stream = nullptr;
    const std::string wanted = WideToUtf8(path);
    const std::string::size_type slash = wanted.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : wanted.substr(0, slash);
    const std::string name = slash == std::string::npos ? wanted : wanted.substr(slash + 1);
    // What a dialog killed half way left here goes first.
    kvnplatform::RemoveFilesOfEndedMakers(folder, kvnplatform::PartFileMarkAt);
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt)
    {
        // The counter is shared by all calls and atomic, so threads of one process get different
        // numbers, and a retry gets a new one.
        part = folder + "/" + kvnplatform::PartFileNameFor(name, counter++);
        const HRESULT hr = SHCreateStreamOnFileEx(Utf8ToWide(part).c_str(), STGM_READWRITE,
                                                  FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, stream);
        if (hr != HRESULT_FROM_WIN32(ERROR_FILE_EXISTS))
            return hr;
    }
    return E_FAIL;
}

HRESULT NamePartFile(const std::string& part, const wchar_t* path, wchar_t* unique)
{
    const std::string named = ClaimFreeName(part, WideToUtf8(path));
    if (named.empty())
    {
        // The whole file stays under the part's name, and the log says where.
        const int error = errno;
        // errno was copied first because the conversions and logging here may overwrite it.
        KVN_LOG_ERROR << "The file " << WideToUtf8(path) << " could not be named (" << std::strerror(error)
                      << "); it is kept whole as " << part;
        return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
    }
    const HRESULT hr = StringCchCopyW(unique, MAX_PATH, Utf8ToWide(named).c_str());
    if (FAILED(hr))
        ::unlink(named.c_str()); // a name the caller cannot be told of
    return hr;
}

long ParseJobId(const wxString& text)
{
    const std::wstring wide = text.ToStdWstring();
    // Reading stops at the first non-digit, so "12abc" gives 12; a value out of range is clamped
    // to LONG_MAX or LONG_MIN.
    return std::wcstol(wide.c_str(), nullptr, 10);
}

} // namespace transfertarget

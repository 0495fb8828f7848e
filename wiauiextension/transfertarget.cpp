#include "wiauiextension/transfertarget.h"

#include "platform/com/stringcopy.h"
#include "platform/com/uniquepath.h"

#include <cwchar>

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
        if (!PathYetAnotherMakeUniqueName(unique, path, nullptr, nullptr))
            return E_FAIL;
        const HRESULT hr =
            SHCreateStreamOnFileEx(unique, STGM_READWRITE, FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, stream);
        if (hr != HRESULT_FROM_WIN32(ERROR_FILE_EXISTS))
            return hr;
    }
    return E_FAIL;
}

long ParseJobId(const wxString& text)
{
    const std::wstring wide = text.ToStdWstring();
    return std::wcstol(wide.c_str(), nullptr, 10);
}

} // namespace transfertarget

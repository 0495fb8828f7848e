/*
 * Makes, measures and frees counted wide strings, and converts text between UTF-8 and wide
 * characters. A caller holds a pointer to the characters, not to the start of the block, so
 * measuring and freeing step back from it and work only on pointers that came from the allocating
 * functions here. Those all end in SysAllocStringLen, which lays out the block.
 */
#include "platform/com/bstr.h"

#include "platform/com/taskmemory.h"

#include <cstring>
#include <cwchar>

namespace
{

// The block: a 4-byte length (in bytes), padding to the wide-char
// alignment, the characters, a null.
constexpr std::size_t kHeader = sizeof(wchar_t) > 4 ? sizeof(wchar_t) : 4;

} // namespace

// length counts characters, not bytes, and text may hold nulls within it. With a 4-byte wchar_t, a
// length of 3 takes 4 + 4 * 4 = 20 bytes, stores 12 and returns block + 4.
BSTR SysAllocStringLen(const wchar_t* text, UINT length)
{
    auto* block =
        static_cast<unsigned char*>(CoTaskMemAlloc(kHeader + (std::size_t(length) + 1) * sizeof(wchar_t)));
    if (!block)
        return nullptr;
    const std::uint32_t bytes = length * static_cast<std::uint32_t>(sizeof(wchar_t));
    // Placed right against the characters, after any padding, since SysStringLen looks exactly 4
    // bytes before them.
    std::memcpy(block + kHeader - 4, &bytes, 4);
    auto* chars = reinterpret_cast<wchar_t*>(block + kHeader);
    if (text)
        std::wmemcpy(chars, text, length);
    else
        std::wmemset(chars, 0, length);
    chars[length] = L'\0';
    return chars;
}

BSTR SysAllocString(const wchar_t* text)
{
    // Null stays null and does not become an empty string.
    if (!text)
        return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(std::wcslen(text)));
}

void SysFreeString(BSTR text)
{
    if (text)
        CoTaskMemFree(reinterpret_cast<unsigned char*>(text) - kHeader);
}

UINT SysStringLen(BSTR text)
{
    if (!text)
        return 0;
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - 4, 4);
    // Stored bytes back to characters: 12 / 4 = 3, with nulls inside the text counted.
    return bytes / static_cast<std::uint32_t>(sizeof(wchar_t));
}

std::wstring Utf8ToWide(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();)
    {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Stays U+FFFD, with one byte consumed, when the byte starts no sequence or its sequence
        // would run past the end.
        std::uint32_t cp = 0xFFFD;
        std::size_t n = 1;
        if (c < 0x80)
        {
            cp = c;
        }
        else if ((c >> 5) == 6 && i + 1 < text.size())
        {
            cp = ((c & 0x1F) << 6) | (text[i + 1] & 0x3F);
            n = 2;
        }
        else if ((c >> 4) == 14 && i + 2 < text.size())
        {
            // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
            cp = ((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
            n = 3;
        }
        else if ((c >> 3) == 30 && i + 3 < text.size())
        {
            cp = ((c & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
                 (text[i + 3] & 0x3F);
            n = 4;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += n;
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text)
    {
        const std::uint32_t cp = static_cast<std::uint32_t>(wc);
        if (cp < 0x80)
        {
            out.push_back(static_cast<char>(cp));
        }
        else if (cp < 0x800)
        {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else
        {
            out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

BSTR SysAllocStringUtf8(const std::string& text)
{
    const std::wstring wide = Utf8ToWide(text);
    // Passes the size, so a null inside text does not cut the string short.
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

std::string BstrToUtf8(const wchar_t* text)
{
    // Reads up to the first null, not by the stored length, so an ordinary wide string works too.
    return text ? WideToUtf8(text) : std::string();
}

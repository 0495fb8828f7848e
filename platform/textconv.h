#pragma once

// Text conversions of the suite: always UTF-8, never the C library's locale
// conversion, so non-ASCII names, paths and passwords survive unchanged.

#include <wx/string.h>

#include <cstddef>
#include <memory>
#include <string>

namespace kvnplatform
{

std::string ToUtf8(const wxString& text);
wxString FromUtf8(const std::string& bytes);
// A path as the file-system functions take it.
std::string ToNativePath(const std::wstring& path);

// C0 (U+0000 to U+001F), DEL (U+007F) or C1 (U+0080 to U+009F): nothing a
// name or a one-line value may hold.
inline bool IsControlCharacter(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

inline bool HoldsControlCharacter(const wxString& text)
{
    for (const wxUniChar c : text)
    {
        if (IsControlCharacter(c.GetValue()))
            return true;
    }
    return false;
}

// Decodes UTF-8 strictly, byte by byte, before any other decoder sees the
// bytes: an overlong form, a surrogate (U+D800 to U+DFFF, which only UTF-16
// pairs), a code point above U+10FFFF, a missing or a stray continuation byte
// make it false (text then holds what came before).
bool DecodeUtf8(const char* bytes, std::size_t length, std::u32string& text);
bool IsUtf8(const std::string& bytes);

// UTF-8 that decodes whole and holds no control character and no line or
// paragraph separator (U+2028, U+2029): a text that one line of a settings
// file holds as given and a message shows on one line.
bool IsOneLineUtf8Text(const std::string& bytes);

// White space as Unicode defines it: ASCII's, and the spaces and line and
// paragraph separators beyond it (U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsWhiteSpace(char32_t c);

// A text as a message shows it on one line: as it is when it is UTF-8 text
// without control characters, else with each byte outside printable ASCII,
// and each '\', as \xNN.
std::string ShownOnOneLine(const std::string& bytes);
// Every byte outside printable ASCII, and each '\', as \xNN: the exact bytes
// of a text that was refused.
std::string Printable(const std::string& bytes);

// A text assembled in the wide characters a wxString holds, in a buffer of
// its own (on the stack while short). A wxString made from it (ToString, or
// wxString(c_str()) where no zero character is inside) is made in one
// allocation and has exactly its length, where wxString::FromUTF8 first
// decodes into a buffer of its own, and an assignment to an empty wxString
// may leave up to twice the room the text needs.
class WideText
{
public:
    WideText();
    WideText(const WideText&) = delete;
    WideText& operator=(const WideText&) = delete;

    // Appends length bytes of UTF-8 and returns the number of characters
    // they gave. Bytes that are not UTF-8 give nothing, as wxString::FromUTF8
    // gives the empty text for them.
    std::size_t AppendUtf8(const char* bytes, std::size_t length);
    void Append(const wxString& text);
    void Append(wchar_t c);
    // Keeps only the first length characters (no more than there are).
    void Truncate(std::size_t length);
    void Clear() { Truncate(0); }

    // Zero-terminated.
    const wchar_t* c_str() const { return m_text; }
    std::size_t length() const { return m_length; }
    wxString ToString() const;

private:
    // Room for count more characters and the terminating zero.
    wchar_t* Reserve(std::size_t count);

    static constexpr std::size_t kLocalSize = 128;
    wchar_t m_local[kLocalSize];
    std::unique_ptr<wchar_t[]> m_heap;
    wchar_t* m_text;
    std::size_t m_length = 0;
    std::size_t m_capacity = kLocalSize - 1; // characters, without the terminating zero
};

} // namespace kvnplatform

/*
 * Converts text between wxString, UTF-8 bytes and code points, and builds wide text in a growing
 * buffer. DecodeUtf8 is the strict check that IsUtf8 and IsOneLineUtf8Text rest on, and
 * ShownOnOneLine uses the latter to choose between the text itself and its escaped form from
 * Printable. WideText starts in its own array and moves to the heap when Reserve needs more room;
 * its appends end by writing the terminating zero at the new length.
 */
#include "platform/textconv.h"

#include <wx/strconv.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace kvnplatform
{

std::string ToUtf8(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    // The explicit length keeps zero characters inside the text, which a zero-terminated copy
    // would cut off.
    return std::string(utf8.data(), utf8.length());
}

wxString FromUtf8(const std::string& bytes)
{
    return wxString::FromUTF8(bytes.data(), bytes.size());
}

bool DecodeUtf8(const char* bytes, std::size_t length, std::u32string& text)
{
    text.clear();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* const end = p + length;
    while (p < end)
    {
        const unsigned char lead = *p++;
        if (lead < 0x80)
        {
            text.push_back(lead);
            continue;
        }
        std::size_t more = 0;
        char32_t c = 0;
        char32_t least = 0; // below it, the form is overlong
        if (lead >= 0xC2 && lead <= 0xDF)
        {
            more = 1;
            c = lead & 0x1F;
            least = 0x80;
        }
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            more = 2;
            c = lead & 0x0F;
            least = 0x800;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            more = 3;
            c = lead & 0x07;
            least = 0x10000;
        }
        else
        {
            return false; // a continuation byte, C0, C1 (always overlong) or F5 and above
        }
        // Checked before the loop so that it never reads past end: E2 82 alone has one byte left
        // where two are needed.
        if (static_cast<std::size_t>(end - p) < more)
            return false;
        for (; more > 0; --more)
        {
            if ((*p & 0xC0) != 0x80)
                return false;
            c = (c << 6) | (*p++ & 0x3F);
        }
        // E2 82 AC gives 0x20AC and passes; E0 80 80 gives 0, below 0x800, and ED A0 80 gives
        // 0xD800, a surrogate, so both fail.
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        text.push_back(c);
    }
    return true;
}

bool IsUtf8(const std::string& bytes)
{
    std::u32string text;
    return DecodeUtf8(bytes.data(), bytes.size(), text);
}

bool IsOneLineUtf8Text(const std::string& bytes)
{
    // The line and paragraph separators break a line as a line feed does
    // wherever the text is shown.
    const auto breaksLine = [](char32_t c) { return IsControlCharacter(c) || c == 0x2028 || c == 0x2029; };
    std::u32string text;
    return DecodeUtf8(bytes.data(), bytes.size(), text) && std::none_of(text.begin(), text.end(), breaksLine);
}

bool IsWhiteSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string Printable(const std::string& bytes)
{
    std::string shown;
    for (const char c : bytes)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so an escape can't be confused with the same characters in
        // the input: a line feed becomes \x0A, a typed \x0A becomes \x5Cx0A.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\')
        {
            shown += c;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        shown += escaped;
    }
    return shown;
}

std::string ShownOnOneLine(const std::string& bytes)
{
    return IsOneLineUtf8Text(bytes) ? bytes : Printable(bytes);
}

std::string ToNativePath(const std::wstring& path)
{
    return ToUtf8(wxString(path));
}

WideText::WideText() : m_text(m_local)
{
    m_local[0] = L'\0';
}

wchar_t* WideText::Reserve(std::size_t count)
{
    // Subtracting can't wrap, as m_length never exceeds m_capacity. With 100 characters held, room
    // for 127 and 50 more asked, the new room is max(150, 254) = 254. m_length is left to the
    // caller.
    if (count > m_capacity - m_length)
    {
        const std::size_t capacity = std::max(m_length + count, 2 * m_capacity);
        std::unique_ptr<wchar_t[]> grown(new wchar_t[capacity + 1]);
        // Copied, terminating zero included, before m_heap is replaced, because m_text may point
        // into the old heap block.
        std::wmemcpy(grown.get(), m_text, m_length + 1);
        m_heap = std::move(grown);
        m_text = m_heap.get();
        m_capacity = capacity;
    }
    return m_text + m_length;
}

std::size_t WideText::AppendUtf8(const char* bytes, std::size_t length)
{
    if (!bytes || length == 0)
        return 0;
    // A UTF-8 text never has more characters than bytes.
    wchar_t* out = Reserve(length);
    std::size_t i = 0;
    while (i < length && static_cast<unsigned char>(bytes[i]) < 0x80)
    {
        out[i] = static_cast<wchar_t>(bytes[i]);
        ++i;
    }
    std::size_t count = length;
    if (i < length)
    {
        // Beyond ASCII: the toolkit's own decoder, as wxString::FromUTF8 uses.
        count = wxMBConvUTF8().ToWChar(out, length, bytes, length);
        if (count == wxCONV_FAILED)
            count = 0;
    }
    // After a failed decode count is 0, so the zero goes back to the old end and drops the ASCII
    // characters already copied.
    m_length += count;
    m_text[m_length] = L'\0';
    return count;
}

void WideText::Append(const wxString& text)
{
    const std::size_t length = text.length();
    if (length == 0)
        return;
    std::wmemcpy(Reserve(length), text.wc_str(), length);
    m_length += length;
    m_text[m_length] = L'\0';
}

void WideText::Append(wchar_t c)
{
    *Reserve(1) = c;
    ++m_length;
    m_text[m_length] = L'\0';
}

void WideText::Truncate(std::size_t length)
{
    // The buffer keeps its size, so later appends reuse it.
    if (length < m_length)
    {
        m_length = length;
        m_text[m_length] = L'\0';
    }
}

wxString WideText::ToString() const
{
    // Made from the zero-terminated text the string takes exactly its
    // length; with a zero inside, the length decides.
    if (std::wcslen(m_text) == m_length)
        return wxString(m_text);
    return wxString(m_text, m_length);
}

} // namespace kvnplatform

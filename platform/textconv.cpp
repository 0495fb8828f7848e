#include "platform/textconv.h"

#include <wx/strconv.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

namespace kvnplatform
{

std::string ToUtf8(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return std::string(utf8.data(), utf8.length());
}

wxString FromUtf8(const std::string& bytes)
{
    return wxString::FromUTF8(bytes.data(), bytes.size());
}

bool IsOneLineUtf8Text(const std::string& bytes)
{
    // Bytes that are not UTF-8 decode to nothing, or to other text.
    const wxString decoded = FromUtf8(bytes);
    return ToUtf8(decoded) == bytes && !HoldsControlCharacter(decoded);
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
    if (count > m_capacity - m_length)
    {
        const std::size_t capacity = std::max(m_length + count, 2 * m_capacity);
        std::unique_ptr<wchar_t[]> grown(new wchar_t[capacity + 1]);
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

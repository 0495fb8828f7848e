#pragma once

// Counted wide strings passed between components. A BSTR points at the
// first character; the length in characters sits just before it and a
// terminating null just after. A null BSTR reads as the empty string.

#include "platform/com/comtypes.h"

#include <string>

using BSTR = wchar_t*;

BSTR SysAllocString(const wchar_t* text);
BSTR SysAllocStringLen(const wchar_t* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

// Conversions for hosts that keep UTF-8 text.
BSTR SysAllocStringUtf8(const std::string& text);
std::string BstrToUtf8(const wchar_t* text);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// Holds one BSTR and frees it when it goes.
class BstrHolder
{
public:
    BstrHolder() = default;
    explicit BstrHolder(BSTR text) : m_text(text) {}
    ~BstrHolder() { SysFreeString(m_text); }
    BstrHolder(const BstrHolder&) = delete;
    BstrHolder& operator=(const BstrHolder&) = delete;
    BSTR Get() const { return m_text; }
    BSTR* Receive()
    {
        SysFreeString(m_text);
        m_text = nullptr;
        return &m_text;
    }

private:
    BSTR m_text = nullptr;
};

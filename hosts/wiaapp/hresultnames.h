#pragma once

// Result codes in words for the imaging application's messages: the
// symbolic name and what it means, e.g. "E_INVALIDARG: an argument is not
// valid". Codes of the system facility without a name of their own read
// "HRESULT_FROM_WIN32(n)".

#include "platform/com/hresult.h"

#include <string>

namespace wiaapp
{

// "NAME: meaning"; empty for a code nothing is known of.
std::string HResultName(HRESULT hr);
// "0x80070057 (E_INVALIDARG: an argument is not valid)", or the bare code.
std::string DescribeHResult(HRESULT hr);
// The same for the "0x..." text of an answer; false when text is no code.
bool ParseHResult(const std::string& text, HRESULT& hr);

} // namespace wiaapp

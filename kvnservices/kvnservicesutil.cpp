/*
 * Shared helpers for paths, addresses, UTF-8 and hashes that keep nothing between calls but one
 * compiled pattern. The UTF-8 functions build on each other: IsValidUtf8 walks a buffer by the
 * lengths Utf8SequenceLength returns, and wstringTostringUTF8 screens each value before AppendUtf8
 * encodes it. Bad input is reported through the return value, except that wstringTostringUTF8
 * throws.
 */
#include "kvnservices/kvnservicesutil.h"

#include "platform/programdata.h"

#include <openssl/evp.h>

#include <wx/filename.h>
#include <wx/log.h>

#include <regex>
#include <stdexcept>

namespace KVNServicesUtil
{

wxString GetConfigDirectory()
{
    const wxString folder = kvnplatform::ProgramDataFolder() + wxS("Kavenna/");
    if (!wxFileName::DirExists(folder))
    {
        wxLogNull noLog;
        wxFileName::Mkdir(folder, wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    }
    return folder;
}

bool isValidIPv4AddressFormat(const std::string& utf8)
{
    // Built once, as compiling a regex is costly. Three digits match only as 000 to 199, 200 to
    // 249 or 250 to 255, so 256 fits no branch.
    static const std::regex pattern("^(([0-9]|([0-9][0-9])|([0-1][0-9][0-9])|(2[0-4][0-9])|(25[0-5]))\\.){3}"
                                    "([0-9]|([0-9][0-9])|([0-1][0-9][0-9])|(2[0-4][0-9])|(25[0-5]))$");
    return std::regex_match(utf8, pattern);
}

bool isValidIPv4AddressFormat(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    return isValidIPv4AddressFormat(std::string(utf8.data(), utf8.length()));
}

size_t Utf8SequenceLength(const unsigned char* s, size_t n)
{
    const unsigned char c = s[0];
    if (c < 0x80)
        return 1;
    size_t len = 0;
    // Bounds for the second byte, narrowed below for four lead bytes: E0 80 would be overlong, as
    // would F0 80, ED A0 would start the surrogate U+D800, and F4 90 would lie past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        len = 2;
    else if (c >= 0xE0 && c <= 0xEF)
    {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    }
    else
        return 0;
    // The length is tested first, so a sequence cut off at the end of the buffer is refused before
    // s[1] is read.
    if (n < len || s[1] < lo || s[1] > hi)
        return 0;
    for (size_t k = 2; k < len; ++k)
        if (s[k] < 0x80 || s[k] > 0xBF)
            return 0;
    return len;
}

bool IsValidUtf8(const unsigned char* s, size_t n)
{
    for (size_t pos = 0; pos < n;)
    {
        const size_t len = Utf8SequenceLength(s + pos, n - pos);
        if (len == 0)
            return false;
        pos += len;
    }
    return true;
}

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80)
    {
        out += static_cast<char>(c);
    }
    else if (c < 0x800)
    {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else if (c < 0x10000)
    {
        // U+20AC takes this branch: it splits into 2, 2 and 2C, which become E2 82 AC.
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string wstringTostringUTF8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (const wchar_t unit : text)
    {
        // Made unsigned first, so a negative wchar_t turns into a huge value and fails the range
        // test.
        const unsigned long c = static_cast<unsigned long>(static_cast<std::make_unsigned_t<wchar_t>>(unit));
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            throw std::range_error("bad conversion");
        AppendUtf8(out, static_cast<char32_t>(c));
    }
    return out;
}

bool IsPlainFileName(const wxString& name)
{
    if (name.empty() || name == wxS(".") || name == wxS(".."))
        return false;
    for (wxUniChar c : name)
    {
        if (c == '/' || c == '\\' || c.GetValue() < 0x20 || c.GetValue() == 0x7f)
            return false;
    }
    return true;
}

wxString MD5HashString(const wxString& text)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty result means the digest failed; an empty text still gives 32 digits.
    if (EVP_Digest(utf8.data(), utf8.length(), digest, &length, EVP_md5(), nullptr) != 1)
        return wxString();
    wxString hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += wxString::Format(wxS("%02x"), digest[i]);
    return hex;
}

} // namespace KVNServicesUtil

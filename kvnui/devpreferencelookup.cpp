/*
 * Looks a preference up and parses its text by hand: one optional sign, then a running 64-bit
 * total checked after each digit and once more after the sign is applied. A missing key yields 0,
 * while a key stored with empty text throws.
 */
#include "kvnui/devpreferencelookup.h"

#include <cstdint>
#include <limits>

#include "kvnservices/devpreferences.h"

BadPreferenceTypeException::BadPreferenceTypeException() : m_message("bad preference type")
{
}

const char* BadPreferenceTypeException::what() const noexcept
{
    return m_message.c_str();
}

int DevPreferenceLookup(const DevPreferences& preferences, const wxString& key)
{
    const auto found = preferences.m_preferences.find(key);
    if (found == preferences.m_preferences.end())
        return 0;
    const wxString& text = found->second;
    size_t pos = 0;
    bool negative = false;
    if (pos < text.length() && (text[pos] == '+' || text[pos] == '-'))
    {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.length())
        throw BadPreferenceTypeException();
    std::int64_t value = 0;
    for (; pos < text.length(); ++pos)
    {
        const wxUniChar c = text[pos];
        if (c < '0' || c > '9')
            throw BadPreferenceTypeException();
        value = value * 10 + (c - '0');
        // One past the int maximum is let through so that -2147483648 parses; +2147483648 fails
        // the check below. Stopping here also keeps a long run of digits from overflowing 64 bits.
        if (value > std::int64_t(std::numeric_limits<int>::max()) + 1)
            throw BadPreferenceTypeException();
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min())
        throw BadPreferenceTypeException();
    return static_cast<int>(value);
}

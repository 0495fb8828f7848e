#pragma once

#include <exception>
#include <string>

#include <wx/string.h>

#include "kvnui/kvnuiapi.h"

class DevPreferences;

// An integer developer preference whose text is not a plain decimal number.
class KVNUI_API BadPreferenceTypeException : public std::exception
{
public:
    BadPreferenceTypeException();
    const char* what() const noexcept override;

private:
    std::string m_message;
};

// The preference under key (case counts) as a 32-bit integer; 0 when there
// is none. Accepts an optional sign and decimal digits, nothing else.
// Throws BadPreferenceTypeException for any other text or a value out of range.
KVNUI_API int DevPreferenceLookup(const DevPreferences& preferences, const wxString& key);

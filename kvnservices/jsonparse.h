#pragma once

// The one way the suite's libraries read JSON text. The reader throws when
// the text nests deeper than its limit (1,000 levels unless the settings say
// otherwise); here that, like every other failure, is a false result.

#include "kvnservices/kvnservicesapi.h"

#include <json/reader.h>
#include <json/value.h>

#include <string>

namespace KVNServicesUtil
{

// Parses [begin, end) with the given reader settings. Returns true with the
// document in root; false with the reason in errors and root null when the
// text is not JSON, nests too deeply or cannot be held. Never throws.
KVNSERVICES_API bool ParseJson(const Json::CharReaderBuilder& settings, const char* begin, const char* end,
                               Json::Value& root, std::string& errors);

// The same with the reader's default settings.
KVNSERVICES_API bool ParseJson(const std::string& text, Json::Value& root, std::string& errors);

} // namespace KVNServicesUtil

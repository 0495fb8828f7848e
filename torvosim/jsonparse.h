#pragma once

// The one way the simulator and its tools read JSON text. The reader throws
// when the text nests deeper than its limit (1,000 levels unless the
// settings say otherwise); here that, like every other failure, is a false
// result. Header only: the launcher library, the model and the fuzzer each
// compile it without linking one another.

#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <memory>
#include <string>

namespace torvosim
{

// Parses text with the given reader settings. Returns true with the document
// in value; false with the reason in errors and value null when the text is
// not JSON, nests too deeply or cannot be held. Never throws.
inline bool ParseJson(const Json::CharReaderBuilder& settings, const std::string& text, Json::Value& value,
                      std::string& errors)
{
    errors.clear();
    try
    {
        const std::unique_ptr<Json::CharReader> reader(settings.newCharReader());
        if (reader->parse(text.data(), text.data() + text.size(), &value, &errors))
            return true;
    }
    catch (const std::exception& e)
    {
        errors = e.what();
    }
    value = Json::Value();
    if (errors.empty())
        errors = "not valid JSON";
    return false;
}

} // namespace torvosim

/*
 * Brings a rejected text and a thrown exception to the same false result with a reason; the string
 * form hands its whole length, embedded null characters included, to the range form.
 */
#include "kvnservices/jsonparse.h"

#include <exception>
#include <memory>

namespace KVNServicesUtil
{

bool ParseJson(const Json::CharReaderBuilder& settings, const char* begin, const char* end, Json::Value& root,
               std::string& errors)
{
    errors.clear();
    try
    {
        const std::unique_ptr<Json::CharReader> reader(settings.newCharReader());
        if (reader->parse(begin, end, &root, &errors))
            return true;
    }
    catch (const std::exception& e)
    {
        // Past the nesting limit the reader gives up by throwing.
        errors = e.what();
    }
    // A failed parse can leave part of the document in root, so it is emptied here.
    root = Json::Value();
    if (errors.empty())
        errors = "not valid JSON";
    return false;
}

bool ParseJson(const std::string& text, Json::Value& root, std::string& errors)
{
    return ParseJson(Json::CharReaderBuilder(), text.data(), text.data() + text.size(), root, errors);
}

} // namespace KVNServicesUtil

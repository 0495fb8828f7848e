/*
 * Builds the C blocks handed to callers (texts, text arrays and attribute lists) and reads
 * attribute lists back into wire pairs. Each text is a block of its own inside an array that is
 * also a block, so releasing a list needs its count. The builders work all or nothing: when an
 * allocation fails, what was already made is freed and the pointers are null again. Memory comes
 * from calloc by way of velkora_malloc and goes back through free.
 */
#include "memory.h"

#include <cstdlib>
#include <cstring>

namespace velkora
{

namespace
{
// More attributes than any call takes: a larger count is a corrupt list.
constexpr std::int32_t kMaxCallerAttributes = 4096;
} // namespace

char* DupText(const std::string& text)
{
    auto* p = static_cast<char*>(velkora_malloc(text.size() + 1, __FILE__, __LINE__));
    if (!p)
        return nullptr;
    if (!text.empty())
        std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    return p;
}

bool MakeTextArray(const std::vector<std::string>& texts, char**& array)
{
    array = nullptr;
    if (texts.empty())
        return true;
    array = static_cast<char**>(velkora_malloc(texts.size() * sizeof(char*), __FILE__, __LINE__));
    if (!array)
        return false;
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        array[i] = DupText(texts[i]);
        if (!array[i])
        {
            // Only the i texts before the failed one exist: if the third fails, i is 2 and two
            // texts are freed along with the array.
            freeStringList(array, static_cast<int>(i));
            array = nullptr;
            return false;
        }
    }
    return true;
}

bool FillAttributes(const wire::Pairs& pairs, VelkoraAttributes& list)
{
    list = VelkoraAttributes{};
    std::vector<std::string> names, values;
    names.reserve(pairs.size());
    values.reserve(pairs.size());
    for (const auto& [n, v] : pairs)
    {
        names.push_back(n);
        // A zero byte would end the text early (a name would pass for the
        // part before it): it is handed on as U+FFFD, which shows that
        // something stood there.
        std::string value;
        value.reserve(v.size());
        for (char c : v)
        {
            // The substitute takes three bytes, so a value may grow: a zero byte between two
            // letters turns 3 bytes into 5.
            if (c == '\0')
                value += "\xEF\xBF\xBD";
            else
                value += c;
        }
        values.push_back(std::move(value));
    }
    if (!MakeTextArray(names, list.names))
        return false;
    if (!MakeTextArray(values, list.values))
    {
        // The count is passed by hand because list.count is still 0; it is set only once both
        // arrays exist.
        freeStringList(list.names, static_cast<int>(names.size()));
        list.names = nullptr;
        return false;
    }
    list.count = static_cast<std::int32_t>(pairs.size());
    return true;
}

void ClearAttributes(VelkoraAttributes& list)
{
    if (list.count > 0)
    {
        freeStringList(list.names, list.count);
        freeStringList(list.values, list.count);
    }
    // After this reset a second call finds a count of 0 and frees nothing.
    list = VelkoraAttributes{};
}

VelkoraAttributes* MakeAttributes(const wire::Pairs& pairs)
{
    auto* list =
        static_cast<VelkoraAttributes*>(velkora_malloc(sizeof(VelkoraAttributes), __FILE__, __LINE__));
    if (!list)
        return nullptr;
    if (!FillAttributes(pairs, *list))
    {
        // Only the outer block is left to free, as a failed FillAttributes keeps no arrays.
        velkora_free(list);
        return nullptr;
    }
    return list;
}

bool ReadCallerAttributes(const VelkoraAttributes* list, wire::Pairs& pairs)
{
    pairs.clear();
    if (!list)
        return true;
    if (list->count < 0 || list->count > kMaxCallerAttributes)
        return false;
    if (list->count > 0 && (!list->names || !list->values))
        return false;
    for (std::int32_t i = 0; i < list->count; ++i)
    {
        const char* n = list->names[i];
        const char* v = list->values[i];
        // A null entry is read as an empty text, since building a std::string from a null pointer
        // is undefined.
        pairs.emplace_back(n ? n : "", v ? v : "");
    }
    return true;
}

} // namespace velkora

extern "C"
{

    VELKORA_API void* velkora_malloc(size_t size, const char* /*file*/, int /*line*/)
    {
        // Zero-filled, and never a null answer for an empty request.
        return std::calloc(1, size ? size : 1);
    }

    VELKORA_API int velkora_free(void* block)
    {
        std::free(block);
        return VELKORA_OK;
    }

    VELKORA_API int freeStringList(char** list, int count)
    {
        if (!list)
            return VELKORA_OK;
        for (int i = 0; i < count; ++i)
            std::free(list[i]);
        std::free(list);
        return VELKORA_OK;
    }

    VELKORA_API int duplicateVelkoraAttributes(VelkoraAttributes** copy, VelkoraAttributes* const* source)
    {
        if (!copy)
            return VELKORA_E_INVALID_ARG;
        *copy = nullptr;
        if (!source || !*source)
            return VELKORA_OK;
        // The copy goes through pairs, so null entries in the source come out as empty texts.
        velkora::wire::Pairs pairs;
        if (!velkora::ReadCallerAttributes(*source, pairs))
            return VELKORA_E_INVALID_ARG;
        *copy = velkora::MakeAttributes(pairs);
        return *copy ? VELKORA_OK : VELKORA_E_NO_MEMORY;
    }

    // For lists that are blocks of their own. One embedded in a record is emptied with
    // ClearAttributes instead, as its address cannot go to free.
    VELKORA_API int freeVelkoraAttributes(VelkoraAttributes* list)
    {
        if (!list)
            return VELKORA_OK;
        velkora::ClearAttributes(*list);
        std::free(list);
        return VELKORA_OK;
    }

} // extern "C"

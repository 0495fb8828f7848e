/*
 * Converts between wxString and the narrow texts of the server-access API, and builds and releases
 * its attribute lists. MakeScanAttributes copies every text into memory of its own, so a list
 * outlives the pairs it came from, and FreeScanAttributes undoes exactly those allocations.
 */
#include "kvndatasource/serverapiutil.h"

#include <cstring>
#include <new>

namespace VelkoraUtil
{

namespace
{

char* CopyText(const std::string& text)
{
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

} // namespace

wxString FromLocal(const char* text)
{
    return text ? wxString::FromUTF8(text) : wxString();
}

wxString FromLocal(const char* text, std::size_t length)
{
    if (!text || length == 0)
        return wxString();
    wxString result = wxString::FromUTF8(text, length);
    // Bytes that are not UTF-8 still give a text rather than nothing.
    if (result.empty())
        result = wxString(text, wxConvISO8859_1, length);
    return result;
}

std::string ToLocal(const wxString& text)
{
    return std::string(text.utf8_str());
}

ScanAttributes* MakeScanAttributes(const KeyValueList& pairs)
{
    auto* list = new ScanAttributes{};
    list->count = 0;
    // An empty list keeps the null arrays from its value initialisation, which delete[] accepts on
    // release.
    if (pairs.empty())
        return list;
    list->names = new char*[pairs.size()]();
    list->values = new char*[pairs.size()]();
    for (std::size_t i = 0; i < pairs.size(); ++i)
    {
        list->names[i] = CopyText(ToLocal(pairs[i].first));
        list->values[i] = CopyText(ToLocal(pairs[i].second));
        // The count rises only once both texts of a pair are in place, so it never covers an
        // unfilled slot.
        list->count = static_cast<std::int32_t>(i + 1);
    }
    return list;
}

void FreeScanAttributes(ScanAttributes*& list)
{
    if (!list)
        return;
    for (std::int32_t i = 0; i < list->count; ++i)
    {
        if (list->names)
            delete[] list->names[i];
        if (list->values)
            delete[] list->values[i];
    }
    delete[] list->names;
    delete[] list->values;
    list->names = nullptr;
    list->values = nullptr;
    list->count = 0;
    delete list;
    list = nullptr;
}

char* DuplicateString(const char* text)
{
    if (!text)
        return nullptr;
    return CopyText(std::string(text));
}

char* DuplicateString(const char* text, int length)
{
    if (!text || length < 0)
        return nullptr;
    // Widening before adding 1 keeps the largest int from overflowing; a length of 0 gives an
    // empty terminated text.
    char* copy = new char[static_cast<std::size_t>(length) + 1];
    std::memcpy(copy, text, static_cast<std::size_t>(length));
    copy[length] = '\0';
    return copy;
}

KeyValueList MakeDestinationAttributes(const wxString& formatText, int pageIndex)
{
    // The ":1" suffix numbers the single destination announced by N_DEST, so page 3 goes out as
    // DEST_PAGE:1 = "3".
    return KeyValueList{
        {wxS("N_DEST"), wxS("1")},          {wxS("DEST:1"), wxS("CALLER")},
        {wxS("DEST_FORMAT:1"), formatText}, {wxS("DEST_PAGE:1"), wxString::Format(wxS("%d"), pageIndex)},
        {wxS("DEST_ERR:1"), wxString()},
    };
}

} // namespace VelkoraUtil

/*
 * Finds a key's bytes in the embedded table and decodes them in memory, as an image or a bitmap.
 */
#include "dirlink/ui/uiimages.h"

#include <wx/log.h>
#include <wx/mstream.h>

wxImage LoadDirlinkUIImage(const char* key)
{
    const EmbeddedResourceTable& table = GetDirlinkUIImageTable();
    const auto entry = table.find(key);
    if (entry == table.end())
        return wxImage();
    wxMemoryInputStream stream(entry->second.data, entry->second.size);
    wxLogNull quiet; // a missing handler gives an invalid image, not a box
    return wxImage(stream, wxBITMAP_TYPE_ANY);
}

wxBitmap LoadDirlinkUIBitmap(const char* key)
{
    const wxImage image = LoadDirlinkUIImage(key);
    // An invalid image is never converted; the caller gets an invalid bitmap instead.
    return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

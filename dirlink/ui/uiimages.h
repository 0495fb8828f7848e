#pragma once

// The images compiled into the mapping library (resources/images), decoded
// from their bytes on each call. Needs a running GUI and the PNG handler.

#include "kvnservices/resources/embeddedresourcetable.h"

#include <wx/bitmap.h>
#include <wx/image.h>

// Generated from resources/resources.cmake.
const EmbeddedResourceTable& GetDirlinkUIImageTable();

// The image under its key ("dirlink_link_png"), the format detected from the
// data; an invalid image when the key is unknown or the data does not decode.
wxImage LoadDirlinkUIImage(const char* key);
// The same as a bitmap of the screen's depth.
wxBitmap LoadDirlinkUIBitmap(const char* key);

#pragma once

// The images compiled into the services library, served by file-like names
// such as "help.png". Decoded images and bitmaps are cached for the life of
// the process; the getters' references stay valid until then.
//
// Use from the user-interface thread only (only Get itself is thread-safe).
// Decoding relies on the image handlers registered in the process.

#include "kvnservices/kvnservicesapi.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/string.h>

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// Name of the entry both caches are seeded with: a white 32x32 image and its
// bitmap. Returned in place of an embedded file that does not decode.
constexpr const char g_keyInvalidResource[] = "INVALID";

class KVNSERVICES_API ResourceService
{
public:
    // The single instance, created on the first call.
    static ResourceService* Get();

    // The image embedded under the name's key. A name with no embedded file
    // gives a black 16x16 image.
    const wxImage& GetImageResource(const wxString& name);

    // Like GetImageResource, as a bitmap of the display's depth (cached apart
    // from the images).
    const wxBitmap& GetBitmapResource(const wxString& name);

    // A new stream over the undecoded bytes, at their start; null when no
    // file is embedded under the name's key. The service owns the stream:
    // do not delete it or use it after the service is gone.
    wxMemoryInputStream* GetResourceAsStream(const wxString& name);

    ResourceService(const ResourceService&) = delete;
    ResourceService& operator=(const ResourceService&) = delete;

private:
    ResourceService();
    ~ResourceService();

    // Fill the cache entry for the name; false when the embedded file does
    // not decode (nothing is cached then).
    bool LoadImageResource(const wxString& name);
    bool LoadBitmapResource(const wxString& name);

    using ImageCache = std::unordered_map<wxString, wxImage, wxStringHash, wxStringEqual>;
    using BitmapCache = std::unordered_map<wxString, wxBitmap, wxStringHash, wxStringEqual>;

    // Keyed by the name exactly as requested. Node-based, so references to
    // entries survive later insertions.
    ImageCache m_mapImageCache;
    BitmapCache m_mapBitmapCache;
    // Every stream handed out, with the name it was asked for under; members
    // are destroyed in reverse order, so these go before the caches.
    std::vector<std::pair<wxString, std::unique_ptr<wxMemoryInputStream>>> m_vecStreams;
};

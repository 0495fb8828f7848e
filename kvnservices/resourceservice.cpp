#include "kvnservices/resourceservice.h"

#include "kvnservices/resources/embeddedresourcetable.h"

#include <wx/filename.h>
#include <wx/log.h>

namespace
{

// "help.png", "HELP.PNG" and "Images\Help.PNG" all give "help_png"; a name
// without a dot gives "help_". Both separators are accepted on every
// platform, so names written for either kind of path resolve alike.
std::string ResourceKey(const wxString& name)
{
    const wxFileName file(name, wxPATH_DOS);
    const wxString key = file.GetName().Lower() + "_" + file.GetExt().Lower();
    return std::string(key.utf8_str());
}

const EmbeddedResource* FindEmbedded(const wxString& name)
{
    const EmbeddedResourceTable& table = GetEmbeddedResourceTable();
    const auto it = table.find(ResourceKey(name));
    return it == table.end() ? nullptr : &it->second;
}

// What a name without an embedded file yields.
wxImage BlankImage()
{
    return wxImage(16, 16, true);
}

} // namespace

ResourceService* ResourceService::Get()
{
    // Thread-safe one-time creation; destroyed when the library unloads.
    static ResourceService s_service;
    return &s_service;
}

ResourceService::ResourceService()
{
    wxImage invalid(32, 32, false);
    invalid.SetRGB(wxRect(0, 0, 32, 32), 255, 255, 255);
    m_mapImageCache.emplace(g_keyInvalidResource, invalid);
    m_mapBitmapCache.emplace(g_keyInvalidResource, wxBitmap(invalid, wxBITMAP_SCREEN_DEPTH, 1.0));
}

ResourceService::~ResourceService() = default;

const wxImage& ResourceService::GetImageResource(const wxString& name)
{
    auto it = m_mapImageCache.find(name);
    if (it != m_mapImageCache.end())
        return it->second;
    if (!LoadImageResource(name))
        return m_mapImageCache.at(g_keyInvalidResource);
    return m_mapImageCache.at(name);
}

const wxBitmap& ResourceService::GetBitmapResource(const wxString& name)
{
    auto it = m_mapBitmapCache.find(name);
    if (it != m_mapBitmapCache.end())
        return it->second;
    if (!LoadBitmapResource(name))
        return m_mapBitmapCache.at(g_keyInvalidResource);
    return m_mapBitmapCache.at(name);
}

wxMemoryInputStream* ResourceService::GetResourceAsStream(const wxString& name)
{
    wxLogNull noLog;
    const EmbeddedResource* resource = FindEmbedded(name);
    if (!resource)
        return nullptr;
    // The stream reads the embedded bytes in place.
    m_vecStreams.emplace_back(name, std::make_unique<wxMemoryInputStream>(resource->data, resource->size));
    return m_vecStreams.back().second.get();
}

bool ResourceService::LoadImageResource(const wxString& name)
{
    // A broken file must not pop up a message box or write a log line.
    wxLogNull noLog;
    const EmbeddedResource* resource = FindEmbedded(name);
    if (!resource)
    {
        m_mapImageCache.emplace(name, BlankImage());
        return true;
    }
    wxMemoryInputStream stream(resource->data, resource->size);
    wxImage image(stream, wxBITMAP_TYPE_ANY);
    // Not cached, so that a later request (after the missing image handler
    // has been registered, say) can still succeed.
    if (!image.IsOk())
        return false;
    m_mapImageCache.emplace(name, image);
    return true;
}

bool ResourceService::LoadBitmapResource(const wxString& name)
{
    wxLogNull noLog;
    const EmbeddedResource* resource = FindEmbedded(name);
    if (!resource)
    {
        // Made from an image so that its pixels are defined (black).
        m_mapBitmapCache.emplace(name, wxBitmap(BlankImage(), wxBITMAP_SCREEN_DEPTH, 1.0));
        return true;
    }
    wxMemoryInputStream stream(resource->data, resource->size);
    const wxImage image(stream, wxBITMAP_TYPE_ANY);
    if (!image.IsOk())
        return false;
    m_mapBitmapCache.emplace(name, wxBitmap(image, wxBITMAP_SCREEN_DEPTH, 1.0));
    return true;
}

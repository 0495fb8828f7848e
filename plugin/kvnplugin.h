#pragma once

// The plug-in library's public interface: everything a host application
// needs to load the library at run time, show the scan panel for a server
// and receive the acquired images.
//
//   using Create = kvn::KVNPlugin* (*)();
//   using Free = void (*)(kvn::KVNPlugin*);
//   void* library = dlopen("libKVNPlugin.so", RTLD_NOW);
//   auto create = reinterpret_cast<Create>(dlsym(library, "CreateKVNPlugin"));
//   auto release = reinterpret_cast<Free>(dlsym(library, "FreeKVNPlugin"));
//   ...
//   kvn::KVNPlugin* plugin = create();
//   int result = plugin->Launch(wxS("127.0.0.2"), 1, {{wxS("pos"), wxAny(wxPoint(500, 400))}});
//   for (const auto& image : plugin->GetImages()) { image->GetBuffer(); ... }
//   release(plugin); // the library made it, the library deletes it
//
// The host must run a wx application of the same wx build on the calling
// thread; the library does not start one. Images stay valid after the next
// launch and after FreeKVNPlugin for as long as the host holds them.

#include <wx/any.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#if defined(KVNPLUGIN_BUILD)
#define KVNPLUGIN_API __attribute__((visibility("default")))
#else
#define KVNPLUGIN_API
#endif

namespace kvn
{

namespace types
{
// The host's file format number: 0 PDF, 1 TIFF, 2 (and any other number) JPEG.
using FileFormat = std::int32_t;
} // namespace types

// Launch's results: the toolkit's dialog identifiers.
enum KVNPluginResult : int
{
    KVNPluginAcquired = 5100,  // the panel closed itself after an acquisition
    KVNPluginCancelled = 5101, // closed by the user, or the server could not be reached
};

enum class KVNScannedImageSourceType : std::int32_t
{
    Scan = 0,    // from a remote scan started in the panel
    Mailbox = 1, // from a job chosen in a mailbox
    Unknown = 2, // nothing acquired yet
};

// One page handed to the host.
class KVNPLUGIN_API KVNScannedImage
{
public:
    KVNScannedImage(types::FileFormat type, KVNScannedImageSourceType sourceType);
    KVNScannedImage(const KVNScannedImage& other);
    KVNScannedImage& operator=(const KVNScannedImage& other);
    virtual ~KVNScannedImage();

    // The format number the host asked for.
    virtual types::FileFormat GetType() const;
    // The page's file; read on the first call and shared afterwards. Empty
    // when the file is missing, unreadable, empty or could not be read whole.
    virtual std::shared_ptr<std::vector<std::uint8_t>> GetBuffer() = 0;
    virtual KVNScannedImageSourceType GetSourceType() const = 0;

protected:
    types::FileFormat m_type;
    KVNScannedImageSourceType m_sourceType;
};

class KVNPLUGIN_API KVNPlugin
{
public:
    using Parameters = std::map<wxString, wxAny>;

    KVNPlugin();
    KVNPlugin(const KVNPlugin& other);
    virtual ~KVNPlugin();
    KVNPlugin& operator=(const KVNPlugin& other);

    // Shows the scan panel for the server (the stored current server when
    // ip is empty) in a modal dialog. Parameters: "pos", a wxPoint, the
    // dialog's centre on the screen. Returns a KVNPluginResult.
    virtual int Launch(const wxString& ip, types::FileFormat format, const Parameters& params) = 0;
    virtual int Launch(const wxString& ip, types::FileFormat format) = 0;
    // The images of the last launch, in page order.
    virtual std::vector<std::shared_ptr<KVNScannedImage>> GetImages() = 0;
};

} // namespace kvn

extern "C"
{
    // A new plug-in object; free it with FreeKVNPlugin.
    KVNPLUGIN_API kvn::KVNPlugin* CreateKVNPlugin();
    // Deletes the object; null does nothing.
    KVNPLUGIN_API void FreeKVNPlugin(kvn::KVNPlugin* plugin);
}

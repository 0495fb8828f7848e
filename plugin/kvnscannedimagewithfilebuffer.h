#pragma once

// A page of the plug-in cache handed to the host: read from its file on the
// first GetBuffer, the file (and its folder once empty) deleted when the
// image goes.

#include "plugin/kvnplugin.h"

namespace kvn
{

class KVNPLUGIN_API KVNScannedImageWithFileBuffer : public KVNScannedImage
{
public:
    KVNScannedImageWithFileBuffer(types::FileFormat type, KVNScannedImageSourceType sourceType,
                                  const wxString& filePath);
    ~KVNScannedImageWithFileBuffer() override;
    KVNScannedImageWithFileBuffer(const KVNScannedImageWithFileBuffer&) = delete;
    KVNScannedImageWithFileBuffer& operator=(const KVNScannedImageWithFileBuffer&) = delete;

    std::shared_ptr<std::vector<std::uint8_t>> GetBuffer() override;
    KVNScannedImageSourceType GetSourceType() const override { return m_sourceType; }
    const wxString& GetFilePath() const { return m_filePath; }

    // Size of the pieces a file is read in.
    static constexpr size_t ReadPieceSize = 1048576;

private:
    wxString m_filePath;
    bool m_loaded = false;
    std::shared_ptr<std::vector<std::uint8_t>> m_buffer;
};

// Keeps the library mapped for the rest of the process once an image made
// by it exists: a host may unload the library while it still holds images,
// whose code lives here.
void PinLibrary();

} // namespace kvn

#pragma once

// The last address range and subnet of the advanced search, kept between runs
// in the file "DiscoveryPreferences" of the configuration directory (a text
// archive of the four texts). Read when made, written when destroyed.

#include "kvnui/kvnuiapi.h"

#include <string>

#include <wx/string.h>

class KVNUI_API DiscoveryPreferences
{
public:
    // What each text holds until a value is read or assigned.
    static const char* const kEmptyAddress; // " . . . "
    // A larger file is not a preferences file and is not read.
    static constexpr size_t kMaxFileSize = 4096;

    std::string rangeFrom;
    std::string rangeTo;
    std::string subnetAddress;
    std::string subnetMask;
    wxString filePath;

    // Never fails: a missing or damaged file leaves the defaults.
    DiscoveryPreferences();
    // Writes the file; never fails.
    ~DiscoveryPreferences();

    template <class Archive>
    void serialize(Archive& archive, unsigned int /*version*/)
    {
        archive& rangeFrom;
        archive& rangeTo;
        archive& subnetAddress;
        archive& subnetMask;
    }

    // The archive's bytes for these texts, as the file holds them.
    std::string ToArchiveText() const;
    // Reads texts from archive bytes into this object; stops at the first
    // damage, keeping what was read before it. Texts that are neither an
    // address nor the default are reset to the default.
    void FromArchiveText(const std::string& bytes);

private:
    void Load();
    void Save() const;
};

#pragma once

// The last address range and subnet of the advanced search, kept between runs
// in the file "DiscoveryPreferences" of the configuration directory (a text
// archive of the four texts). Read when made; when saved (and when
// destroyed), the texts this instance changed since it was made are written
// into the file as it is then, so that what another process wrote meanwhile
// stays.

#include "kvnui/kvnuiapi.h"

#include <array>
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

    // Never fails: a missing or damaged file leaves the defaults (or what a
    // damaged file holds before its damage). Reading changes nothing.
    DiscoveryPreferences();
    // Saves; a save that fails goes to the log.
    ~DiscoveryPreferences();

    // Writes the texts this instance changed into the file as it is now,
    // under its lock. A file that cannot be read whole is kept aside under a
    // new name before it is replaced, never written over, and only when
    // there is a change. False, with error naming the file and the cause
    // (such as a lock that cannot be taken), when the file is as it was; the
    // changes are then kept for a later save.
    bool Save(std::string& error);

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
    std::array<std::string*, 4> Texts();
    // FromArchiveText, telling which texts the bytes gave (valid ones only).
    std::array<bool, 4> ReadTexts(const std::string& bytes);
    void Load();

    // The texts as this instance began with them (the file's, else the
    // defaults), or as its last save left them: what differs is its change.
    std::array<std::string, 4> m_start;
};

#pragma once

// One scan setting, or one choice the server offers for it.

#include "kvndatasource/kvndatasourceapi.h"

#include <cstdint>

#include <wx/string.h>

class KVNDATASOURCE_API ScannerAttribute
{
public:
    // Also the index of the setting in the six settings of a scan.
    enum ScannerAttributeType : std::int32_t
    {
        ScanSource = 0,
        PageSize = 1,
        Resolution = 2,
        SidesToScan = 3,
        ColorMode = 4,
        Orientation = 5,
    };

    // Number of settings that make up a scan.
    static constexpr int SettingCount = 6;

    ScannerAttribute();
    // The display text is a copy of the value.
    ScannerAttribute(ScannerAttributeType type, const wxString& key, const wxString& value);
    ScannerAttribute(ScannerAttributeType type, const wxString& key, const wxString& value,
                     const wxString& displayText);
    ScannerAttribute(const ScannerAttribute& other);
    ScannerAttribute& operator=(const ScannerAttribute& other);
    ~ScannerAttribute();

    ScannerAttributeType type;
    wxString key;
    // Empty means "not set".
    wxString value;
    wxString displayText;
};

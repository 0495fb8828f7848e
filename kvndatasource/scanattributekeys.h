#pragma once

// The texts of the scan-setting keys and of the values callers compare
// against, as the server and the configuration store know them.

#include "kvndatasource/kvndatasourceapi.h"

#include <wx/string.h>

KVNDATASOURCE_API extern const wxString g_keyFile_Format; // "FILE_FORMAT"
KVNDATASOURCE_API extern const wxString g_keyPDF;         // "PDF"
KVNDATASOURCE_API extern const wxString g_keyTIFF;        // "TIFF"
KVNDATASOURCE_API extern const wxString g_keyJPEG;        // "JPEG"
KVNDATASOURCE_API extern const wxString g_keyBMP;         // "BMP"
KVNDATASOURCE_API extern const wxString g_keyRAW;         // "RAW"
KVNDATASOURCE_API extern const wxString g_keyScanSource;  // "SCAN_SOURCE"
KVNDATASOURCE_API extern const wxString g_keyPlaten;      // "PLATEN"
// The document feeder. The name says APF; the server's text is "ADF".
KVNDATASOURCE_API extern const wxString g_keyAPF;            // "ADF"
KVNDATASOURCE_API extern const wxString g_keyPageSize;       // "PAGESIZE"
KVNDATASOURCE_API extern const wxString g_keyResolution;     // "RESOLUTION"
KVNDATASOURCE_API extern const wxString g_keySidesToScan;    // "SIDES_TO_SCAN"
KVNDATASOURCE_API extern const wxString g_keyScanSingleSide; // "SCAN_SINGLE_SIDE"
KVNDATASOURCE_API extern const wxString g_keyScanDoubleSide; // "SCAN_DOUBLE_SIDE"
KVNDATASOURCE_API extern const wxString g_keyOrientation;    // "ORIENTATION"
KVNDATASOURCE_API extern const wxString g_keyColorMode;      // "COLOR_MODE"
KVNDATASOURCE_API extern const wxString g_keyColor;          // "COLOR"
KVNDATASOURCE_API extern const wxString g_keyGrayScale;      // "GRAYSCALE"
KVNDATASOURCE_API extern const wxString g_keyBlack_White;    // "BLACK_WHITE"

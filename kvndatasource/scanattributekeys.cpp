/*
 * Gives each scan-setting key and value text its one definition. The header's extern declarations
 * must come first, since a namespace-scope const is otherwise private to its source file. The
 * strings are built during static initialisation, so initialisers of globals elsewhere must not
 * read them.
 */
#include "kvndatasource/scanattributekeys.h"

const wxString g_keyFile_Format(wxS("FILE_FORMAT"));
const wxString g_keyPDF(wxS("PDF"));
const wxString g_keyTIFF(wxS("TIFF"));
const wxString g_keyJPEG(wxS("JPEG"));
const wxString g_keyBMP(wxS("BMP"));
const wxString g_keyRAW(wxS("RAW"));
const wxString g_keyScanSource(wxS("SCAN_SOURCE"));
const wxString g_keyPlaten(wxS("PLATEN"));
const wxString g_keyAPF(wxS("ADF"));
const wxString g_keyPageSize(wxS("PAGESIZE"));
const wxString g_keyResolution(wxS("RESOLUTION"));
const wxString g_keySidesToScan(wxS("SIDES_TO_SCAN"));
const wxString g_keyScanSingleSide(wxS("SCAN_SINGLE_SIDE"));
const wxString g_keyScanDoubleSide(wxS("SCAN_DOUBLE_SIDE"));
const wxString g_keyOrientation(wxS("ORIENTATION"));
const wxString g_keyColorMode(wxS("COLOR_MODE"));
const wxString g_keyColor(wxS("COLOR"));
const wxString g_keyGrayScale(wxS("GRAYSCALE"));
const wxString g_keyBlack_White(wxS("BLACK_WHITE"));

/*
 * Checks that a ScannerAttribute carries its type, key, value and display text through
 * construction and assignment, and that the shared key constants hold the exact texts written out
 * here.
 */
#include "kvndatasource/scannerattribute.h"

#include "kvndatasource/scanattributekeys.h"

#include <gtest/gtest.h>

namespace
{

TEST(ScannerAttributeTest, ConstructionAndCopy)
{
    // Built without a display text, an attribute shows its value instead.
    const ScannerAttribute plain(ScannerAttribute::Resolution, g_keyResolution, "300");
    EXPECT_EQ(plain.displayText, "300");

    ScannerAttribute target(ScannerAttribute::ScanSource, g_keyScanSource, g_keyPlaten, "Glass");
    // The target starts out with other contents, so a field that assignment skipped would keep its
    // old value and fail below.
    target = ScannerAttribute(ScannerAttribute::ColorMode, g_keyColorMode, g_keyGrayScale, "Grey");
    EXPECT_EQ(target.type, ScannerAttribute::ColorMode);
    EXPECT_EQ(target.key, "COLOR_MODE");
    EXPECT_EQ(target.value, "GRAYSCALE");
    EXPECT_EQ(target.displayText, "Grey");
}

TEST(ScannerAttributeTest, KeyTextsAreTheServers)
{
    // The constant's name and its text differ by one letter, and the text is what counts.
    EXPECT_EQ(g_keyAPF, "ADF");
    EXPECT_NE(g_keyAPF, "APF");
    const std::pair<const wxString*, const char*> keys[] = {
        {&g_keyScanSource, "SCAN_SOURCE"},  {&g_keyPageSize, "PAGESIZE"},
        {&g_keyResolution, "RESOLUTION"},   {&g_keySidesToScan, "SIDES_TO_SCAN"},
        {&g_keyColorMode, "COLOR_MODE"},    {&g_keyOrientation, "ORIENTATION"},
        {&g_keyBlack_White, "BLACK_WHITE"}, {&g_keyFile_Format, "FILE_FORMAT"},
    };
    for (const auto& [key, text] : keys)
        EXPECT_EQ(*key, text);
}

} // namespace

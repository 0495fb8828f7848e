// The item's settings as the server's scan attribute texts.

#include "wiadriver/scanattributemapper.h"

#include <gtest/gtest.h>

namespace
{

TEST(ScanAttributeMapperTest, DocumentHandlingGivesSourceAndSides)
{
    const struct
    {
        // A sum of bits: 2 selects the flatbed even beside others, and 4 asks for both sides. So
        // 36 = 32 + 4 is ADF with both sides, while 34 = 32 + 2 is PLATEN. In -1 all bits are set,
        // yet it has to give a single side, so it needs a test of its own.
        long value;
        const char* source;
        const char* sides;
    } cases[] = {
        {-1, "PLATEN", "SCAN_SINGLE_SIDE"}, // the flatbed has no such property
        {0, "PLATEN", "SCAN_SINGLE_SIDE"},  {1, "ADF", "SCAN_SINGLE_SIDE"}, // feeder
        {2, "PLATEN", "SCAN_SINGLE_SIDE"},                                  // flatbed
        {4, "ADF", "SCAN_DOUBLE_SIDE"},                                     // duplex
        {5, "ADF", "SCAN_DOUBLE_SIDE"},                                     // feeder and duplex
        {32, "ADF", "SCAN_SINGLE_SIDE"},                                    // front only
        {36, "ADF", "SCAN_DOUBLE_SIDE"},    // front only with duplex: the feeder's own valid value
        {64, "ADF", "SCAN_SINGLE_SIDE"},    // back only
        {34, "PLATEN", "SCAN_SINGLE_SIDE"}, // flatbed, front only
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.source, ScanAttributeMapper::SourceText(c.value)) << c.value;
        EXPECT_EQ(c.sides, ScanAttributeMapper::SidesText(c.value)) << c.value;
    }
}

TEST(ScanAttributeMapperTest, PageSizeResolutionAndColour)
{
    const struct
    {
        // The numbers 0, 10, 21 and 22 have texts of their own; the others tried, -1 included,
        // fall back to AUTO_PAGESIZE.
        long value;
        const char* text;
    } pageSizes[] = {{0, "A4"},
                     {10, "A3"},
                     {21, "B4"},
                     {22, "B5"},
                     {1, "AUTO_PAGESIZE"},
                     {2, "AUTO_PAGESIZE"},
                     {100, "AUTO_PAGESIZE"},
                     {-1, "AUTO_PAGESIZE"}};
    for (const auto& c : pageSizes)
        EXPECT_EQ(c.text, ScanAttributeMapper::PageSizeText(c.value)) << c.value;

    EXPECT_EQ("300", ScanAttributeMapper::ResolutionText(300));
    // A value of -1 goes out as it stands, with no default put in its place.
    EXPECT_EQ("-1", ScanAttributeMapper::ResolutionText(-1));

    const struct
    {
        // GRAYSCALE is also the fallback: 1 and -1 get it as well as 2.
        long value;
        const char* text;
    } colours[] = {{0, "BLACK_WHITE"}, {1, "GRAYSCALE"}, {2, "GRAYSCALE"}, {3, "COLOR"}, {-1, "GRAYSCALE"}};
    for (const auto& c : colours)
        EXPECT_EQ(c.text, ScanAttributeMapper::ColorModeText(c.value)) << c.value;
}

} // namespace

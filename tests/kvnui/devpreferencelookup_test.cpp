// Integer developer preferences: what reads as a number and what does not.

#include "kvnui/devpreferencelookup.h"

#include "kvnservices/devpreferences.h"

#include <gtest/gtest.h>

namespace
{

// The accepted and refused rows meet at the ends of int: 2147483647 is read, while 2147483648 must
// throw instead of wrapping round.
TEST(DevPreferenceLookupTest, PlainDecimalTextsReadAsNumbersOthersThrow)
{
    const struct
    {
        const char* text;
        bool valid;
        // Compared only when valid is true; rows that must throw just put 0 here.
        int value;
    } cases[] = {
        {"0", true, 0},
        {"1", true, 1},
        {"+7", true, 7},
        {"-12", true, -12},
        {"007", true, 7},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"+", false, 0},
        {"-", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"yes", false, 0},
        {"1.5", false, 0},
        {"0x10", false, 0},
        {"+-1", false, 0},
    };
    DevPreferences preferences;
    for (const auto& c : cases)
    {
        // The same key is overwritten on each pass, so no row sees the text of the one before.
        preferences.m_preferences["Key"] = wxString::FromUTF8(c.text);
        if (c.valid)
        {
            EXPECT_EQ(DevPreferenceLookup(preferences, "Key"), c.value) << "'" << c.text << "'";
        }
        else
        {
            // Caught by hand so that the message can be checked too; an exception of another type
            // leaves the loop and fails the test.
            try
            {
                DevPreferenceLookup(preferences, "Key");
                ADD_FAILURE() << "'" << c.text << "' read as a number";
            }
            catch (const BadPreferenceTypeException& error)
            {
                EXPECT_STREQ(error.what(), "bad preference type");
            }
        }
    }
}

TEST(DevPreferenceLookupTest, AMissingKeyReadsAsZeroAndKeysCompareWithCase)
{
    DevPreferences preferences;
    preferences.m_preferences["Shown"] = "5";
    EXPECT_EQ(DevPreferenceLookup(preferences, "Shown"), 5);
    // "shown" does not match "Shown", so it gets the missing key's 0, not 5. A key stored with
    // empty text is different: that throws.
    EXPECT_EQ(DevPreferenceLookup(preferences, "shown"), 0);
    EXPECT_EQ(DevPreferenceLookup(preferences, "Absent"), 0);
}

TEST(DevPreferenceLookupTest, TheChooserKeyHasItsStoredDefault)
{
    DevPreferences preferences;
    EXPECT_EQ(DevPreferenceLookup(preferences, DevPrefKeys::g_DevPDissplayIPInServerSelection), 0);
    // Keys match by exact text, so changing this spelling would stop a stored preference from
    // being found.
    EXPECT_EQ(DevPrefKeys::g_DevPDissplayIPInServerSelection, "DissplayIPInServerSelection");
}

} // namespace

// The tray program's language: the system's, unless the toolkit cannot tell
// it, knows nothing of it or writes it right to left.

#include "dirlink/systemtrayicon/app.h"

#include <gtest/gtest.h>
#include <wx/intl.h>

namespace
{

TEST(TrayLanguage, FallsBackToEnglishUnitedStatesTakenByName)
{
    const wxLanguageInfo* english = wxLocale::FindLanguageInfo(wxS("en_US"));
    ASSERT_NE(english, nullptr);
    const struct
    {
        const char* name;
        int system;
        int chosen;
    } cases[] = {
        {"unknown", wxLANGUAGE_UNKNOWN, english->Language},
        {"default", wxLANGUAGE_DEFAULT, english->Language},
        {"no such language", 999999, english->Language},
        {"Arabic, right to left", wxLANGUAGE_ARABIC_EGYPT, english->Language},
        {"Hebrew, right to left", wxLANGUAGE_HEBREW, english->Language},
        {"French", wxLANGUAGE_FRENCH, wxLANGUAGE_FRENCH},
        {"German (Switzerland)", wxLANGUAGE_GERMAN_SWISS, wxLANGUAGE_GERMAN_SWISS},
        {"Japanese", wxLANGUAGE_JAPANESE, wxLANGUAGE_JAPANESE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TrayIconApp::ChooseLanguage(c.system), c.chosen) << c.name;
    // The fallback is the language named en_US, whatever its number.
    EXPECT_EQ(wxLocale::GetLanguageCanonicalName(TrayIconApp::ChooseLanguage(wxLANGUAGE_UNKNOWN)),
              wxS("en_US"));
}

} // namespace

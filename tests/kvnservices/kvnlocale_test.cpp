// Supported languages, language codes and the catalog folders.

#include "kvnservices/kvnlocale.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <ostream>
#include <wx/filename.h>
#include <wx/stdpaths.h>

#include <cstdlib>

namespace
{

// The language named by a code, as the suite's wxWidgets build knows it.
wxLanguage LanguageOf(const char* code)
{
    // A code this build does not know gives a null pointer, which is turned into
    // wxLANGUAGE_UNKNOWN instead of being read.
    const wxLanguageInfo* info = wxLocale::FindLanguageInfo(code);
    return info ? static_cast<wxLanguage>(info->Language) : wxLANGUAGE_UNKNOWN;
}

// The list is built once per process: each variant runs in a child.
void ExpectListInChild(const char* installedLocales, const std::vector<std::string>& codes)
{
    // The block runs in a forked child, so neither the variable nor the list built there reaches
    // this process. The variable must be set before the first KVNLocale call. The vectors compare
    // element by element, so a wrong order fails as surely as a missing code, and the child then
    // exits with 1.
    EXPECT_EXIT(
        {
            setenv("KVN_INSTALLED_LOCALES", installedLocales, 1);
            const auto& list = KVNLocale().GetSupportedLanguages();
            std::vector<std::string> got;
            for (const auto& entry : list)
                got.push_back(entry.code.utf8_string());
            std::exit(got == codes ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The order matters: the lists are compared whole, and the optional languages are expected after
// these twelve.
const std::vector<std::string> kAlways = {"en_US", "fr_FR", "it_IT", "de_DE", "nl_NL", "es_ES",
                                          "pt_BR", "ru_RU", "cs_CZ", "pl_PL", "tr_TR", "ko_KR"};

// GoogleTest runs suites whose name ends in DeathTest before the others. That matters here, since
// a forked child would inherit a list that this process had already built.
TEST(SupportedLanguagesDeathTest, OptionalLanguagesFollowTheInstalledLocales)
{
    ExpectListInChild("", kAlways);
    std::vector<std::string> all = kAlways;
    all.insert(all.end(), {"ja_JP", "zh_CN", "zh_TW"});
    ExpectListInChild("ja_JP,zh_CN,zh_TW", all);
    std::vector<std::string> some = kAlways;
    // One optional locale alone shows that each is decided by itself: zh_TW is listed while ja_JP
    // and zh_CN stay out.
    some.push_back("zh_TW");
    ExpectListInChild("zh_TW", some);
}

// Because the language list lasts as long as the process, the tests built on this fixture share
// one set of installed locales, and none of them can try another.
class KVNLocaleTest : public testing::Test
{
protected:
    void SetUp() override
    {
        setenv("KVN_INSTALLED_LOCALES", "ja_JP,zh_CN,zh_TW", 1);
        // These variables take precedence over LANG when the system language is looked up, so one
        // left over from the caller's environment would defeat SetSystem.
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        unsetenv("LANGUAGE");
    }
    void SetSystem(const char* locale) { setenv("LANG", locale, 1); }
};

TEST_F(KVNLocaleTest, EntriesCarryNativeNamesAndTheirLanguage)
{
    KVNLocale locale;
    const auto& list = locale.GetSupportedLanguages();
    for (const auto& entry : list)
    {
        // The stored code has to agree both with the toolkit's canonical name and with the class's
        // own reverse lookup, or a language saved by code would come back as another.
        EXPECT_EQ(entry.code, wxLocale::GetLanguageCanonicalName(entry.language)) << entry.code;
        EXPECT_EQ(entry.code, locale.GetLanguageCode(entry.language)) << entry.code;
    }
    EXPECT_EQ(wxString::FromUTF8("Français"), locale.GetSupportedLanguageName(wxS("fr_FR")));
    EXPECT_EQ(wxString::FromUTF8("한국어"), locale.GetSupportedLanguageName(wxS("ko_KR")));
    // Codes are matched with their case: "fr_fr" finds no entry and gives an empty name, not an
    // error.
    EXPECT_EQ(wxString(), locale.GetSupportedLanguageName(wxS("fr_fr")));
    EXPECT_TRUE(locale.IsLanguageCodeSupported(wxS("en_US")));
    EXPECT_FALSE(locale.IsLanguageCodeSupported(wxS("en_us")));
}

TEST_F(KVNLocaleTest, UserSelectedLanguageComesFromItsCode)
{
    EXPECT_EQ(LanguageOf("fr_FR"), KVNLocale(wxS("fr_FR")).GetUserSelectedLanguage());
    // A code given explicitly but not listed, through wrong case or an unsupported region, yields
    // wxLANGUAGE_UNKNOWN. English is the fallback only when no code is given, as the
    // SystemLanguageTest cases show.
    EXPECT_EQ(wxLANGUAGE_UNKNOWN, KVNLocale(wxS("FR_fr")).GetUserSelectedLanguage());
    EXPECT_EQ(wxLANGUAGE_UNKNOWN, KVNLocale(wxS("en_GB")).GetUserSelectedLanguage());
}

struct SystemCase
{
    const char* environment;
    const char* expected; // code of the expected language
};

// Readable test names.
void PrintTo(const SystemCase& c, std::ostream* os)
{
    *os << c.environment;
}

class SystemLanguageTest : public KVNLocaleTest, public testing::WithParamInterface<SystemCase>
{
};

TEST_P(SystemLanguageTest, SupportedSystemLanguageElseEnglish)
{
    // LANG has to be in place before any KVNLocale exists; each check below then builds a fresh
    // object under it.
    SetSystem(GetParam().environment);
    EXPECT_EQ(LanguageOf(GetParam().expected), KVNLocale().GetUserSelectedLanguage());
    EXPECT_EQ(LanguageOf(GetParam().expected), KVNLocale().GetSystemLanguage());
    EXPECT_EQ(wxString(GetParam().expected), KVNLocale().GetDefaultLanguageCode());
}

// The region counts as well as the language: "de_DE.UTF-8" loses its encoding and matches de_DE,
// but "de_AT.UTF-8" and a bare "de" give en_US although German is supported.
INSTANTIATE_TEST_SUITE_P(Systems, SystemLanguageTest,
                         testing::Values(SystemCase{"de_DE.UTF-8", "de_DE"},
                                         SystemCase{"de_AT.UTF-8", "en_US"},
                                         SystemCase{"da_DK.UTF-8", "en_US"}, SystemCase{"de", "en_US"},
                                         SystemCase{"ja_JP.UTF-8", "ja_JP"},
                                         SystemCase{"zh_TW.UTF-8", "zh_TW"}, SystemCase{"C", "en_US"}));

TEST_F(KVNLocaleTest, IsLanguageSupportedMayRewriteToTheSupportedEntry)
{
    KVNLocale locale;
    wxLanguage german = LanguageOf("de_DE");
    EXPECT_TRUE(locale.IsLanguageSupported(german));
    EXPECT_EQ(LanguageOf("de_DE"), german);
    // The argument is passed by reference and may be rewritten, so a refused language must come
    // back untouched.
    wxLanguage british = wxLANGUAGE_ENGLISH_UK;
    EXPECT_FALSE(locale.IsLanguageSupported(british));
    EXPECT_EQ(wxLANGUAGE_ENGLISH_UK, british);
    // Another value whose canonical name is a supported code becomes that entry.
    for (int value = wxLANGUAGE_UNKNOWN + 1; value < wxLANGUAGE_USER_DEFINED; ++value)
    {
        // A fresh variable for each value, because the call may overwrite it and the loop counter
        // must not change.
        wxLanguage language = static_cast<wxLanguage>(value);
        if (wxLocale::GetLanguageCanonicalName(value) == wxS("es_ES"))
        {
            EXPECT_TRUE(locale.IsLanguageSupported(language));
            EXPECT_EQ(LanguageOf("es_ES"), language);
        }
    }
}

TEST_F(KVNLocaleTest, CodesAndIndexes)
{
    KVNLocale locale;
    EXPECT_EQ(wxS("en_US"), locale.GetLanguageCode(wxLANGUAGE_ENGLISH_US));
    EXPECT_EQ(wxS("fr_FR"), locale.GetLanguageCode(LanguageOf("fr_FR")));
    // Values without a code of their own give an empty string, both the wxLANGUAGE_DEFAULT
    // placeholder and a number beyond the toolkit's own range.
    EXPECT_EQ(wxString(), locale.GetLanguageCode(wxLANGUAGE_DEFAULT));
    EXPECT_EQ(wxString(), locale.GetLanguageCode(static_cast<wxLanguage>(wxLANGUAGE_USER_DEFINED + 5)));
    EXPECT_EQ(wxLANGUAGE_ENGLISH_US, locale.GetLanguageIndex(wxS("en_US")));
    // The reverse lookup reports an unknown code as wxLANGUAGE_DEFAULT, not as the
    // wxLANGUAGE_UNKNOWN that GetUserSelectedLanguage returns.
    EXPECT_EQ(wxLANGUAGE_DEFAULT, locale.GetLanguageIndex(wxS("xx_XX")));
    // Round trip for every supported entry.
    for (const auto& entry : locale.GetSupportedLanguages())
        EXPECT_EQ(entry.code, locale.GetLanguageCode(locale.GetLanguageIndex(entry.code)));
}

TEST_F(KVNLocaleTest, CatalogFolderFromInstallPathElseProgramFolder)
{
    // Only the folder exists at this point, not the file in it, so the first check below sees no
    // install path at all.
    const std::string registry = kvntest::MakeTempDir("registry") + "/registry";
    setenv("KVN_REGISTRY_FILE", registry.c_str(), 1);
    KVNLocale locale;

    const wxString programFolder =
        wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(wxPATH_GET_VOLUME);
    EXPECT_EQ(programFolder + wxS("/Locale/"), locale.GetPathForLocaleFiles());

    // The same KVNLocale object is asked again after the file changes, so the path must be looked
    // up on each call and not kept from the first.
    kvntest::WriteFile(registry, "[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/kavenna/\n");
    EXPECT_EQ(wxS("/opt/kavenna/Locale/"), locale.GetPathForLocaleFiles());
    EXPECT_EQ(wxS("/opt/kavenna/Locale/fr_FR"), locale.GetPathForLanguage(LanguageOf("fr_FR")));
    // A language without a code falls back to English.
    EXPECT_EQ(wxS("/opt/kavenna/Locale/en_US"),
              locale.GetPathForLanguage(static_cast<wxLanguage>(wxLANGUAGE_USER_DEFINED + 5)));

    // An InstallPath that is present but empty counts as missing; taken literally it would give
    // "/Locale/" at the root of the file system.
    kvntest::WriteFile(registry, "[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=\n");
    EXPECT_EQ(programFolder + wxS("/Locale/"), locale.GetPathForLocaleFiles());
}

TEST_F(KVNLocaleTest, CopiesKeepTheCode)
{
    KVNLocale french(wxS("fr_FR"));
    KVNLocale copy(french);
    KVNLocale moved(std::move(copy));
    // This one starts out with the system's language, so French at the end can only have come
    // through the copy, the move and the assignment.
    KVNLocale assigned;
    assigned = moved;
    EXPECT_EQ(LanguageOf("fr_FR"), assigned.GetUserSelectedLanguage());
}

} // namespace

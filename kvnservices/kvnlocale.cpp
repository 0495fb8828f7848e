/*
 * Ties three things together: the code a user chose, the wxLanguage value for it and the catalog
 * folder named after it. Two lazily built static tables serve all objects: one of the languages
 * wxWidgets names, for converting between code and value, and a shorter one of the languages
 * offered, for choosing. An object itself holds only its code. The system language passes through
 * the offered list before use, while folder paths are built from the wxWidgets table and so are
 * not limited to offered languages.
 */
#include "kvnservices/kvnlocale.h"

#include "kvnservices/kvnlogger.h"
#include "platform/nationallanguage.h"
#include "platform/registry.h"
#include "platform/systemlanguage.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/stdpaths.h>
#include <wx/uilocale.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace kvn
{

namespace
{

// wxLanguage value to language code: the canonical names of wxWidgets'
// language table; where several names share a value the first one stays.
struct LanguageCodeTable
{
    std::unordered_map<int, wxString> codes;
    std::vector<std::pair<int, wxString>> inOrder; // for the reverse look-up
};

const LanguageCodeTable& CodeTable()
{
    static const LanguageCodeTable table = []
    {
        LanguageCodeTable built;
        // Starts past wxLANGUAGE_DEFAULT and wxLANGUAGE_UNKNOWN, which stand for no particular
        // language. A value without a canonical name enters neither container, so GetLanguageCode
        // returns an empty text for it.
        for (int language = wxLANGUAGE_UNKNOWN + 1; language < wxLANGUAGE_USER_DEFINED; ++language)
        {
            const wxString code = wxUILocale::GetLanguageCanonicalName(language);
            if (code.empty() || !built.codes.emplace(language, code).second)
                continue;
            built.inOrder.emplace_back(language, code);
        }
        return built;
    }();
    return table;
}

// The language whose canonical name is the code, so that code and language
// always name the same thing.
KVNLocale::SupportedLanguage Entry(const char* code, const char* nativeName)
{
    // FindLanguageInfo may settle for a near match, such as the same language in another country,
    // so the canonical name is compared again. Without an exact match the entry stays in the list,
    // with wxLANGUAGE_UNKNOWN as its language.
    const wxString text = wxString::FromAscii(code);
    const wxLanguageInfo* info = wxLocale::FindLanguageInfo(text);
    const wxLanguage language =
        info && info->CanonicalName == text ? static_cast<wxLanguage>(info->Language) : wxLANGUAGE_UNKNOWN;
    return {text, wxString::FromUTF8(nativeName), language};
}

std::vector<KVNLocale::SupportedLanguage> BuildSupportedLanguages()
{
    std::vector<KVNLocale::SupportedLanguage> list = {
        Entry("en_US", "English"),   Entry("fr_FR", "Français"),   Entry("it_IT", "Italiano"),
        Entry("de_DE", "Deutsch"),   Entry("nl_NL", "Nederlands"), Entry("es_ES", "Español"),
        Entry("pt_BR", "Português"), Entry("ru_RU", "Русский"),    Entry("cs_CZ", "Čeština"),
        Entry("pl_PL", "Polski"),    Entry("tr_TR", "Türkçe"),     Entry("ko_KR", "한국어"),
    };
    // Offered only where the system has the locale.
    if (kvnplatform::IsValidLocale(wxS("ja_JP")))
        list.push_back(Entry("ja_JP", "日本語"));
    if (kvnplatform::IsValidLocale(wxS("zh_CN")))
        list.push_back(Entry("zh_CN", "简体中文"));
    if (kvnplatform::IsValidLocale(wxS("zh_TW")))
        list.push_back(Entry("zh_TW", "繁體中文"));
    return list;
}

const wxString kEnglishCode = wxS("en_US");

} // namespace

} // namespace kvn

// The code is stored unchecked; one that is not offered shows up only when GetUserSelectedLanguage
// looks for it.
KVNLocale::KVNLocale(const wxString& code) : m_userSelectedLanguage(code)
{
}
KVNLocale::KVNLocale(const KVNLocale& other) : m_userSelectedLanguage(other.m_userSelectedLanguage)
{
}
// Copies the code, so the moved-from object keeps its own and stays usable; move assignment does
// the same.
KVNLocale::KVNLocale(KVNLocale&& other) : m_userSelectedLanguage(other.m_userSelectedLanguage)
{
}
KVNLocale::~KVNLocale() = default;

KVNLocale& KVNLocale::operator=(const KVNLocale& other)
{
    m_userSelectedLanguage = other.m_userSelectedLanguage;
    return *this;
}

KVNLocale& KVNLocale::operator=(KVNLocale&& other)
{
    m_userSelectedLanguage = other.m_userSelectedLanguage;
    return *this;
}

wxLanguage KVNLocale::GetUserSelectedLanguage() const
{
    if (m_userSelectedLanguage.empty())
        return GetSystemLanguage();
    for (const SupportedLanguage& entry : GetSupportedLanguages())
    {
        if (entry.code == m_userSelectedLanguage)
            return entry.language;
    }
    return wxLANGUAGE_UNKNOWN;
}

wxLanguage KVNLocale::GetSystemLanguage() const
{
    // Not const, because IsLanguageSupported may replace it with the offered entry's value, and
    // that value is the one returned.
    wxLanguage language = static_cast<wxLanguage>(kvnplatform::GetSystemLanguageEx());
    if (language != wxLANGUAGE_UNKNOWN && IsLanguageSupported(language))
        return language;
    return wxLANGUAGE_ENGLISH_US;
}

wxString KVNLocale::GetDefaultLanguageCode() const
{
    // An unsupported system language has already become English (United States) here, so the
    // result is then "en_US".
    return GetLanguageCode(GetSystemLanguage());
}

const std::vector<KVNLocale::SupportedLanguage>& KVNLocale::GetSupportedLanguages() const
{
    // Built once; a failed first build is retried by the next caller.
    static std::mutex mutex;
    // Set only after a build has succeeded and never replaced, so the returned reference stays
    // valid after the lock is released. A locale added to the system later is not noticed while
    // the program runs.
    static std::unique_ptr<const std::vector<SupportedLanguage>> list;
    std::lock_guard<std::mutex> lock(mutex);
    if (!list)
        list = std::make_unique<const std::vector<SupportedLanguage>>(kvn::BuildSupportedLanguages());
    return *list;
}

bool KVNLocale::IsLanguageSupported(wxLanguage& language) const
{
    const std::vector<SupportedLanguage>& supported = GetSupportedLanguages();
    // An exact value match is tried over the whole list first, so language is rewritten only when
    // no entry has that value. On a false result it is unchanged.
    for (const SupportedLanguage& entry : supported)
    {
        if (entry.language == language)
            return true;
    }
    const wxString canonical = wxUILocale::GetLanguageCanonicalName(language);
    for (const SupportedLanguage& entry : supported)
    {
        if (!canonical.empty() && entry.code == canonical)
        {
            language = entry.language;
            return true;
        }
    }
    return false;
}

bool KVNLocale::IsLanguageCodeSupported(const wxString& code) const
{
    for (const SupportedLanguage& entry : GetSupportedLanguages())
    {
        if (entry.code == code)
            return true;
    }
    return false;
}

wxString KVNLocale::GetSupportedLanguageName(const wxString& code) const
{
    for (const SupportedLanguage& entry : GetSupportedLanguages())
    {
        if (entry.code == code)
            return entry.nativeName;
    }
    return wxString();
}

wxLanguage KVNLocale::GetLanguageIndex(const wxString& code) const
{
    // Walks the ordered list rather than the hash map, so that if several languages share a code,
    // the one with the lowest value is returned on each run.
    for (const auto& [language, languageCode] : kvn::CodeTable().inOrder)
    {
        if (languageCode == code)
            return static_cast<wxLanguage>(language);
    }
    return wxLANGUAGE_DEFAULT;
}

wxString KVNLocale::GetLanguageCode(wxLanguage language) const
{
    const auto& codes = kvn::CodeTable().codes;
    const auto found = codes.find(static_cast<int>(language));
    return found == codes.end() ? wxString() : found->second;
}

wxString KVNLocale::GetPathForLocaleFiles() const
{
    wxString root;
    if (!kvnplatform::ReadMachineRegistryString(wxS("SOFTWARE\\Zellcor\\Kavenna"), wxS("InstallPath"), root))
        root.clear();
    // Covers both a registry value that cannot be read and one that is present but empty.
    if (root.empty())
        root = wxFileName(wxStandardPaths::Get().GetExecutablePath()).GetPath(wxPATH_GET_VOLUME);

    wxString folder = root + wxFILE_SEP_PATH + wxS("Locale") + wxFILE_SEP_PATH;
    const wxString doubled = wxString(wxFILE_SEP_PATH) + wxFILE_SEP_PATH;
    // A root that already ends in a separator yields two before "Locale". One pass may not be
    // enough: three in a row become two, then one, so it repeats until nothing is replaced. The
    // result ends in a separator, which GetPathForLanguage relies on when it appends the code.
    while (folder.Replace(doubled, wxString(wxFILE_SEP_PATH)) > 0)
    {
    }
    return folder;
}

wxString KVNLocale::GetPathForLanguage(wxLanguage language) const
{
    // Any language in the wxWidgets table gets its own folder name, offered or not, and the
    // folder's existence is not checked. English steps in only where there is no code, as for
    // wxLANGUAGE_UNKNOWN from GetUserSelectedLanguage.
    wxString code = GetLanguageCode(language);
    if (code.empty())
    {
        KVN_LOG_ERROR << "Language Not Found, Returning default English";
        code = kvn::kEnglishCode;
    }
    return GetPathForLocaleFiles() + code;
}

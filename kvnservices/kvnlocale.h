#pragma once

// The user-interface languages the suite offers, the system language among
// them, language codes ("fr_FR") and the folders of the translation catalogs.

#include "kvnservices/kvnservicesapi.h"

#include <wx/language.h>
#include <wx/string.h>

#include <vector>

class KVNSERVICES_API KVNLocale
{
public:
    struct SupportedLanguage
    {
        wxString code;
        wxString nativeName;
        wxLanguage language;
    };

    explicit KVNLocale(const wxString& code = wxString());
    KVNLocale(const KVNLocale& other);
    KVNLocale(KVNLocale&& other);
    ~KVNLocale();
    KVNLocale& operator=(const KVNLocale& other);
    KVNLocale& operator=(KVNLocale&& other);

    // The language of the stored code; for no code, the system language when
    // supported, else English (United States). Unknown code: wxLANGUAGE_UNKNOWN.
    wxLanguage GetUserSelectedLanguage() const;
    // The system language when supported, else English (United States).
    wxLanguage GetSystemLanguage() const;
    wxString GetDefaultLanguageCode() const;
    const std::vector<SupportedLanguage>& GetSupportedLanguages() const;
    // May rewrite language to the supported entry with the same canonical name.
    bool IsLanguageSupported(wxLanguage& language) const;
    bool IsLanguageCodeSupported(const wxString& code) const;
    wxString GetSupportedLanguageName(const wxString& code) const;
    // The language with that code, or wxLANGUAGE_DEFAULT (0) when none has it.
    wxLanguage GetLanguageIndex(const wxString& code) const;
    // The code of a language; empty when there is none.
    wxString GetLanguageCode(wxLanguage language) const;
    // <install folder or program folder>/Locale/
    wxString GetPathForLocaleFiles() const;
    // GetPathForLocaleFiles() followed by the language's code (English when
    // the language has no code).
    wxString GetPathForLanguage(wxLanguage language) const;

private:
    wxString m_userSelectedLanguage;
};

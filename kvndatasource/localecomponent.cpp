/*
 * Wraps one LOCL session: Open has to succeed before either text call reaches the server, and
 * until then GetLocalizedString hands its input back while DecodeString returns false.
 */
#include "kvndatasource/localecomponent.h"

#include "kvndatasource/torvoserver.h"

LocaleComponent::LocaleComponent(TorvoServer* server) : m_link(server ? server->GetLink() : nullptr)
{
}

LocaleComponent::~LocaleComponent()
{
    if (m_bOpened)
        LOCL_closeSession(&m_session, 0);
}

bool LocaleComponent::Open(const wxString& language)
{
    // A repeated call keeps the first session and its language, even when another language is
    // asked for.
    if (m_bOpened)
        return true;
    // Set before the attempt, so GetLanguage reports the requested language even if opening fails;
    // a later Open may then try again.
    m_language = language;
    VelkoraConnection connection = m_link ? m_link->GetConnection() : nullptr;
    m_bOpened = LOCL_openSession(connection, 0, language.utf8_str().data(), "UTF8", &m_session, 0) == 0;
    return m_bOpened;
}

wxString LocaleComponent::GetLocalizedString(const wxString& text)
{
    if (!m_bOpened)
        return text;
    char* localized = nullptr;
    if (LOCL_getString(&m_session, text.utf8_str().data(), &localized, 0) != 0)
        return text;
    if (!localized)
        return text;
    wxString result = wxString::FromUTF8(localized);
    velkora_free(localized);
    return result;
}

bool LocaleComponent::DecodeString(const std::string& sourceEncoding, const std::string& text,
                                   const std::string& targetEncoding, std::string& result)
{
    if (!m_bOpened)
        return false;
    char* decoded = nullptr;
    int rc = LOCL_decodeString(&m_session, sourceEncoding.c_str(), text.c_str(), targetEncoding.c_str(),
                               &decoded, 0);
    if (rc != 0 || !decoded)
        return false;
    // Copied before the buffer is freed; result is written only here, so failures leave it
    // unchanged.
    result = decoded;
    velkora_free(decoded);
    return true;
}

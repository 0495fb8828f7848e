#pragma once

// The server's locale session: its display texts for option values and
// alerts, and text re-encoding by the server.

#include "kvndatasource/kvndatasourceapi.h"

#include <velkora/velkora.h>

#include <cstdint>
#include <memory>
#include <string>

#include <wx/string.h>

class ServerLink;
class TorvoServer;

class KVNDATASOURCE_API LocaleComponent
{
public:
    explicit LocaleComponent(TorvoServer* server);
    // Closes the session when it was opened.
    ~LocaleComponent();
    LocaleComponent(const LocaleComponent&) = delete;
    LocaleComponent& operator=(const LocaleComponent&) = delete;

    // Opens the session on the server's current connection for the language
    // (a canonical name such as "en_US"). Called once by the connect sequence;
    // true when the server opened it.
    bool Open(const wxString& language);

    bool IsOpened() const { return m_bOpened; }
    const wxString& GetLanguage() const { return m_language; }

    // The server's display text for text, or text itself when the server has
    // none or the session is not open.
    wxString GetLocalizedString(const wxString& text);

    // text converted by the server from sourceEncoding to targetEncoding;
    // false (result untouched) when the session is closed or the call fails.
    bool DecodeString(const std::string& sourceEncoding, const std::string& text,
                      const std::string& targetEncoding, std::string& result);

private:
    std::shared_ptr<ServerLink> m_link;
    VelkoraLocaleSession m_session{};
    bool m_bOpened = false;
    wxString m_language;
};

#include "kvnservices/devpreferences.h"

#include "kvnservices/kvnservicesutil.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <wx/ffile.h>
#include <wx/log.h>

#include <sstream>

namespace DevPrefKeys {

const wxString g_DevPDissplayIPInServerSelection = wxS("DissplayIPInServerSelection");

} // namespace DevPrefKeys

namespace {

// The file's top value must be an object; anything else counts as unreadable.
bool StartsAsObject(const std::string& text)
{
    size_t at = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    at = text.find_first_not_of(" \t\r\n", at);
    return at != std::string::npos && text[at] == '{';
}

} // namespace

DevPreferences::DevPreferences()
    : m_filePath(KVNServicesUtil::GetConfigDirectory() + wxS("devPreferences.json"))
{
    SetDefaults();
    Load();
}

DevPreferences::DevPreferences(const DevPreferences& other) = default;

DevPreferences& DevPreferences::operator=(const DevPreferences& other)
{
    if (this != &other)
    {
        m_preferences = other.m_preferences;
        m_filePath = other.m_filePath;
    }
    return *this;
}

DevPreferences::~DevPreferences()
{
    Save();
}

void DevPreferences::SetDefaults()
{
    m_preferences[DevPrefKeys::g_DevPDissplayIPInServerSelection] = wxS("0");
}

void DevPreferences::Load()
{
    wxLogNull noLog;
    try
    {
        wxFFile file;
        if (!file.Open(m_filePath, "rb"))
            return;
        wxString text;
        if (!file.ReadAll(&text, wxConvUTF8))
            return;
        const wxScopedCharBuffer utf8 = text.utf8_str();
        const std::string narrow(utf8.data(), utf8.length());
        if (!StartsAsObject(narrow))
            return;
        std::istringstream stream(narrow);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(stream, tree);
        // Read whole before taking anything, so a bad file changes nothing.
        std::unordered_map<wxString, wxString> read = m_preferences;
        for (const auto& [name, child] : tree)
            read[wxString::FromUTF8(name.c_str())] =
                child.empty() ? wxString::FromUTF8(child.data().c_str()) : wxString();
        m_preferences.swap(read);
    }
    catch (...)
    {
        // An unreadable file leaves the defaults.
    }
}

void DevPreferences::Save()
{
    wxLogNull noLog;
    try
    {
        // Keys are names, not paths: a dot in a key stays part of it.
        boost::property_tree::ptree tree;
        for (const auto& [key, value] : m_preferences)
        {
            const wxScopedCharBuffer keyUtf8 = key.utf8_str();
            const wxScopedCharBuffer valueUtf8 = value.utf8_str();
            tree.push_back(std::make_pair(std::string(keyUtf8.data(), keyUtf8.length()),
                                          boost::property_tree::ptree(
                                              std::string(valueUtf8.data(), valueUtf8.length()))));
        }
        std::ostringstream text;
        boost::property_tree::write_json(text, tree, true);

        wxFFile file;
        if (!file.Open(m_filePath, "wb"))
            return;
        const std::string bytes = text.str();
        file.Write(bytes.data(), bytes.size());
        file.Close();
    }
    catch (...)
    {
        // Destruction must not throw; the file stays as it was.
    }
}

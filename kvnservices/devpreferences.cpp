#include "kvnservices/devpreferences.h"

#include "kvnservices/configfile.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <wx/ffile.h>
#include <wx/log.h>

#include <sstream>
#include <stdexcept>

namespace DevPrefKeys
{

const wxString g_DevPDissplayIPInServerSelection = wxS("DissplayIPInServerSelection");

} // namespace DevPrefKeys

namespace
{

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
        m_keepFile = other.m_keepFile;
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
    std::string narrow;
    switch (ConfigFile::ReadWhole(m_filePath, narrow))
    {
    case ConfigFile::ReadResult::Ok:
        break;
    case ConfigFile::ReadResult::Missing:
        return;
    case ConfigFile::ReadResult::TooLarge:
        KVN_LOG_ERROR << "Preferences file is larger than "
                      << static_cast<unsigned long>(ConfigFile::kMaxBytes)
                      << " bytes, not read, path:" << m_filePath;
        KeepUnreadableFile();
        return;
    case ConfigFile::ReadResult::Failed:
        KeepUnreadableFile();
        return;
    }
    wxLogNull noLog;
    try
    {
        // A file that is not UTF-8, or whose top value is no object, is unreadable.
        if (wxString::FromUTF8(narrow.data(), narrow.size()).empty() || !StartsAsObject(narrow))
            throw std::runtime_error("not a preferences file");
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
        // The defaults stay, and the file goes out of their way.
        KeepUnreadableFile();
    }
}

void DevPreferences::KeepUnreadableFile()
{
    // The defaults written when this object goes must not destroy the file.
    const wxString kept = ConfigFile::KeepAside(m_filePath);
    if (!kept.empty())
    {
        KVN_LOG_ERROR << "Preferences file could not be read and was kept as " << kept
                      << ", path:" << m_filePath;
        return;
    }
    KVN_LOG_ERROR << "Preferences file could not be read nor kept aside; it will not be overwritten, path:"
                  << m_filePath;
    m_keepFile = true;
}

void DevPreferences::Save()
{
    if (m_keepFile)
        return;
    wxLogNull noLog;
    try
    {
        // Keys are names, not paths: a dot in a key stays part of it.
        boost::property_tree::ptree tree;
        for (const auto& [key, value] : m_preferences)
        {
            const wxScopedCharBuffer keyUtf8 = key.utf8_str();
            const wxScopedCharBuffer valueUtf8 = value.utf8_str();
            tree.push_back(std::make_pair(
                std::string(keyUtf8.data(), keyUtf8.length()),
                boost::property_tree::ptree(std::string(valueUtf8.data(), valueUtf8.length()))));
        }
        std::ostringstream text;
        boost::property_tree::write_json(text, tree, true);
        // Beside the file, then renamed over it: a failed write keeps the old file.
        ConfigFile::WriteReplacing(m_filePath, text.str());
    }
    catch (...)
    {
        // Destruction must not throw; the file stays as it was.
    }
}

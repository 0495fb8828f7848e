#include "kvnservices/devpreferences.h"

#include "kvnservices/configfile.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/storeupdate.h"
#include "platform/textconv.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <wx/log.h>

#include <sstream>

namespace DevPrefKeys
{

const wxString g_DevPDissplayIPInServerSelection = wxS("DissplayIPInServerSelection");

} // namespace DevPrefKeys

namespace
{

using Entries = std::unordered_map<wxString, wxString>;

const Entries& Defaults()
{
    static const Entries defaults{{DevPrefKeys::g_DevPDissplayIPInServerSelection, wxS("0")}};
    return defaults;
}

// The file's top value must be an object; anything else counts as unreadable.
bool StartsAsObject(const std::string& text)
{
    size_t at = 0;
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        at = 3;
    at = text.find_first_not_of(" \t\r\n", at);
    return at != std::string::npos && text[at] == '{';
}

using kvnplatform::StoreReadState;

// Reads the file's entries; entries is untouched unless the file was read whole.
StoreReadState ReadEntries(const wxString& path, Entries& entries, std::string& why)
{
    std::string narrow;
    const StoreReadState state = kvnplatform::ReadStoreFile(kvnplatform::ToNativePath(path.ToStdWstring()),
                                                            ConfigFile::kMaxBytes, narrow, why);
    if (state != StoreReadState::Read)
        return state;
    wxLogNull noLog;
    try
    {
        // A file that is not UTF-8, or whose top value is no object, is damaged.
        if (wxString::FromUTF8(narrow.data(), narrow.size()).empty() || !StartsAsObject(narrow))
        {
            why = "it is not a JSON object in UTF-8";
            return StoreReadState::Damaged;
        }
        std::istringstream stream(narrow);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(stream, tree);
        Entries read;
        for (const auto& [name, child] : tree)
            read[wxString::FromUTF8(name.c_str())] =
                child.empty() ? wxString::FromUTF8(child.data().c_str()) : wxString();
        entries.swap(read);
        return StoreReadState::Read;
    }
    catch (...)
    {
        why = "it is not JSON";
        return StoreReadState::Damaged;
    }
}

std::string ToJson(const Entries& entries)
{
    // Keys are names, not paths: a dot in a key stays part of it.
    boost::property_tree::ptree tree;
    for (const auto& [key, value] : entries)
    {
        const wxScopedCharBuffer keyUtf8 = key.utf8_str();
        const wxScopedCharBuffer valueUtf8 = value.utf8_str();
        tree.push_back(
            std::make_pair(std::string(keyUtf8.data(), keyUtf8.length()),
                           boost::property_tree::ptree(std::string(valueUtf8.data(), valueUtf8.length()))));
    }
    std::ostringstream text;
    boost::property_tree::write_json(text, tree, true);
    return text.str();
}

} // namespace

DevPreferences::DevPreferences()
    : m_filePath(KVNServicesUtil::GetConfigDirectory() + wxS("devPreferences.json"))
{
    SetDefaults();
    Load();
    m_loaded = m_preferences;
}

DevPreferences::DevPreferences(const DevPreferences& other) = default;

DevPreferences& DevPreferences::operator=(const DevPreferences& other)
{
    if (this != &other)
    {
        m_preferences = other.m_preferences;
        m_filePath = other.m_filePath;
        m_loaded = other.m_loaded;
    }
    return *this;
}

DevPreferences::~DevPreferences()
{
    Save();
}

void DevPreferences::SetDefaults()
{
    for (const auto& [key, value] : Defaults())
        m_preferences[key] = value;
}

void DevPreferences::Load()
{
    // Read without the update lock: a writer replaces the file whole, so this
    // sees one version or the next, never a part. A read changes nothing: a
    // damaged file stays where it is until a save of a change keeps it aside.
    Entries read;
    std::string why;
    const StoreReadState state = ReadEntries(m_filePath, read, why);
    if (state == StoreReadState::Damaged || state == StoreReadState::Refused)
        KVN_LOG_ERROR << "Preferences file cannot be read (" << why << "), path:" << m_filePath;
    for (auto& [key, value] : read)
        m_preferences[key] = std::move(value);
}

void DevPreferences::Save()
{
    try
    {
        // What differs from the map as loaded is this object's own change:
        // applied to the file as it is now, under its lock, so that what
        // another process wrote meanwhile stays unless this object changed it
        // too.
        Entries onDisk;
        StoreReadState state = StoreReadState::Missing;
        kvnplatform::StoreUpdateSteps steps;
        steps.read = [&](std::string& why) { return state = ReadEntries(m_filePath, onDisk, why); };
        steps.apply = [&](std::string& bytes, bool& unchanged, std::string&)
        {
            Entries updated = onDisk;
            bool changed = false;
            for (const auto& [key, value] : m_preferences)
            {
                const auto loaded = m_loaded.find(key);
                if (loaded == m_loaded.end() || loaded->second != value)
                {
                    updated[key] = value;
                    changed = true;
                }
            }
            for (const auto& [key, value] : m_loaded)
                if (m_preferences.find(key) == m_preferences.end())
                    changed = updated.erase(key) > 0 || changed;
            for (const auto& [key, value] : Defaults())
                updated.emplace(key, value);
            // Nothing of this object's to write; a damaged file is not
            // replaced by defaults alone.
            unchanged = (state == StoreReadState::Read && updated == onDisk) ||
                        (state == StoreReadState::Damaged && !changed);
            if (unchanged)
                return false;
            bytes = ToJson(updated);
            return true;
        };
        const kvnplatform::StoreUpdateResult result = kvnplatform::UpdateStore(
            kvnplatform::ToNativePath(m_filePath.ToStdWstring()), "the preferences file", steps);
        if (!result.error.empty())
            KVN_LOG_ERROR << wxString::FromUTF8(result.error);
    }
    catch (...)
    {
        // Destruction must not throw; the file stays as it was.
    }
}

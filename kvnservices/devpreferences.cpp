#include "kvnservices/devpreferences.h"

#include "kvnservices/configfile.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/atomicfile.h"
#include "platform/textconv.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <wx/log.h>

#include <cstring>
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

enum class FileState
{
    Read,
    Missing,
    Unreadable
};

// Reads the file's entries; entries is untouched unless the file was read whole.
FileState ReadEntries(const wxString& path, Entries& entries)
{
    std::string narrow;
    switch (ConfigFile::ReadWhole(path, narrow))
    {
    case ConfigFile::ReadResult::Ok:
        break;
    case ConfigFile::ReadResult::Missing:
        return FileState::Missing;
    case ConfigFile::ReadResult::TooLarge:
        KVN_LOG_ERROR << "Preferences file is larger than "
                      << static_cast<unsigned long>(ConfigFile::kMaxBytes)
                      << " bytes, not read, path:" << path;
        return FileState::Unreadable;
    case ConfigFile::ReadResult::Failed:
        return FileState::Unreadable;
    }
    wxLogNull noLog;
    try
    {
        // A file that is not UTF-8, or whose top value is no object, is unreadable.
        if (wxString::FromUTF8(narrow.data(), narrow.size()).empty() || !StartsAsObject(narrow))
            return FileState::Unreadable;
        std::istringstream stream(narrow);
        boost::property_tree::ptree tree;
        boost::property_tree::read_json(stream, tree);
        Entries read;
        for (const auto& [name, child] : tree)
            read[wxString::FromUTF8(name.c_str())] =
                child.empty() ? wxString::FromUTF8(child.data().c_str()) : wxString();
        entries.swap(read);
        return FileState::Read;
    }
    catch (...)
    {
        return FileState::Unreadable;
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
    // sees one version or the next, never a part.
    Entries read;
    const FileState first = ReadEntries(m_filePath, read);
    if (first != FileState::Unreadable)
    {
        for (auto& [key, value] : read)
            m_preferences[key] = std::move(value);
        return;
    }
    // Moving the file aside changes it: done under its lock, and only when it
    // still cannot be read, as another process may just have replaced it.
    kvnplatform::FileUpdateLock update(kvnplatform::ToNativePath(m_filePath.ToStdWstring()));
    if (!update.Held())
        return; // the save finds the file as it is and decides then
    switch (ReadEntries(m_filePath, read))
    {
    case FileState::Read:
        for (auto& [key, value] : read)
            m_preferences[key] = std::move(value);
        break;
    case FileState::Missing:
        break;
    case FileState::Unreadable:
        KeepUnreadableFile();
        break;
    }
}

bool DevPreferences::KeepUnreadableFile()
{
    const wxString kept = ConfigFile::KeepAside(m_filePath);
    if (!kept.empty())
    {
        KVN_LOG_ERROR << "Preferences file could not be read and was kept as " << kept
                      << ", path:" << m_filePath;
        return true;
    }
    KVN_LOG_ERROR << "Preferences file could not be read nor kept aside; it will not be overwritten, path:"
                  << m_filePath;
    return false;
}

void DevPreferences::Save()
{
    try
    {
        // Read again, change and replace under the lock, so that what another
        // process wrote meanwhile stays unless this object changed it too.
        kvnplatform::FileUpdateLock update(kvnplatform::ToNativePath(m_filePath.ToStdWstring()));
        if (!update.Held())
        {
            KVN_LOG_ERROR << "Preferences file not saved: its lock " << update.LockPath()
                          << " cannot be taken (" << std::strerror(update.Error())
                          << "), path:" << m_filePath;
            return;
        }
        Entries onDisk;
        const FileState state = ReadEntries(m_filePath, onDisk);
        if (state == FileState::Unreadable && !KeepUnreadableFile())
            return;
        Entries updated = onDisk;
        for (const auto& [key, value] : m_preferences)
        {
            const auto loaded = m_loaded.find(key);
            if (loaded == m_loaded.end() || loaded->second != value)
                updated[key] = value;
        }
        for (const auto& [key, value] : m_loaded)
            if (m_preferences.find(key) == m_preferences.end())
                updated.erase(key);
        for (const auto& [key, value] : Defaults())
            updated.emplace(key, value);
        if (state == FileState::Read && updated == onDisk)
            return; // nothing of this object's to write
        // Beside the file, then renamed over it: a failed write keeps the old file.
        ConfigFile::WriteReplacing(m_filePath, ToJson(updated));
    }
    catch (...)
    {
        // Destruction must not throw; the file stays as it was.
    }
}

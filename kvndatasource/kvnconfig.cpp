#include "kvndatasource/kvnconfig.h"

#include "kvnservices/configfile.h"
#include "kvnservices/cryptservice.h"
#include "kvnservices/jsonparse.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/atomicfile.h"
#include "platform/textconv.h"

#include <wx/filename.h>

#include <json/json.h>

#include <algorithm>
#include <cstring>

namespace
{

const char* const kCurrentServer = "currentServer";
const char* const kRecentServers = "recentServers";
const char* const kAttributes = "attributes";
const char* const kAutoLogins = "autoLogins";
const char* const kAutoLoginState = "autoLoginState";
const char* const kLastJobSavePath = "lastJobSavePath";
const char* const kIp = "ip";
const char* const kName = "name";
const char* const kModel = "model";
const char* const kPassword = "password";
const char* const kKey = "key";
const char* const kValue = "value";

// A member of an object as text; anything but a string reads as empty.
wxString TextOf(const Json::Value& object, const char* member)
{
    if (!object.isObject())
        return wxString();
    const Json::Value& value = object[member];
    if (!value.isString())
        return wxString();
    return wxString::FromUTF8(value.asString());
}

Json::Value ServerToJson(const KVNConfig::KVNConfigServerEntry& entry)
{
    Json::Value object(Json::objectValue);
    object[kIp] = kvnplatform::ToUtf8(entry.ip);
    object[kName] = kvnplatform::ToUtf8(entry.name);
    object[kModel] = kvnplatform::ToUtf8(entry.model);
    return object;
}

KVNConfig::KVNConfigServerEntry ServerFromJson(const Json::Value& object)
{
    return {TextOf(object, kIp), TextOf(object, kName), TextOf(object, kModel)};
}

// The file's layout (3-space indent, members sorted) is that of the styled
// writer; files of earlier versions look the same.
std::string FileText(const Json::Value& root)
{
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    Json::StyledWriter writer;
    return writer.write(root);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

// Erases the first element that matches; false when none does.
template <typename Elements, typename Match>
bool EraseFirst(Elements& elements, Match match)
{
    const auto it = std::find_if(elements.begin(), elements.end(), match);
    if (it == elements.end())
        return false;
    elements.erase(it);
    return true;
}

bool IsInRecent(const std::vector<KVNConfig::KVNConfigServerEntry>& recent, const wxString& ipOrName)
{
    for (const auto& entry : recent)
    {
        if (entry.ip.CmpNoCase(ipOrName) == 0 || entry.name.CmpNoCase(ipOrName) == 0)
            return true;
    }
    return false;
}

} // namespace

KVNConfig::KVNConfig(const wxString& fileName) : m_configDirectory(KVNServicesUtil::GetConfigDirectory())
{
    m_filePath = m_configDirectory + fileName;
    LoadSettings();
}

KVNConfig::KVNConfig(const KVNConfig& other)
{
    CopyFrom(other);
}

KVNConfig& KVNConfig::operator=(const KVNConfig& other)
{
    if (this != &other)
    {
        std::scoped_lock lock(m_mutex, other.m_mutex);
        CopyFrom(other);
    }
    return *this;
}

void KVNConfig::CopyFrom(const KVNConfig& other)
{
    std::lock_guard<std::recursive_mutex> lock(other.m_mutex);
    m_settings = other.m_settings;
    m_changes = other.m_changes;
    m_configDirectory = other.m_configDirectory;
    m_filePath = other.m_filePath;
    m_keepFile = other.m_keepFile;
}

KVNConfig::~KVNConfig()
{
    SaveSettings();
}

bool KVNConfig::Flush()
{
    return SaveSettings();
}

wxString KVNConfig::GetConfigDirectory()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_configDirectory;
}

wxString KVNConfig::GetFilePath()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_filePath;
}

void KVNConfig::Apply(Change change)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    change(m_settings);
    m_changes.push_back(std::move(change));
}

KVNConfig::KVNConfigServerEntry KVNConfig::GetCurrentServer()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_settings.currentServer;
}

bool KVNConfig::SetCurrentServer(const KVNConfigServerEntry& server)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Apply([server](Settings& settings) { settings.currentServer = server; });
    return SaveSettings();
}

std::vector<KVNConfig::KVNConfigServerEntry> KVNConfig::GetRecentServers()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_settings.recentServers;
}

void KVNConfig::AddToRecentServer(KVNConfigServerEntry server)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Apply(
        [server](Settings& settings)
        {
            if (settings.recentServers.empty())
                settings.currentServer = server;
            if (!IsInRecent(settings.recentServers, server.ip))
                settings.recentServers.push_back(server);
        });
    SaveSettings();
}

void KVNConfig::RemoveFromRecentServer(const wxString& ip)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto hasIp = [ip](const KVNConfigServerEntry& entry) { return entry.ip == ip; };
    const auto& recent = m_settings.recentServers;
    if (std::none_of(recent.begin(), recent.end(), hasIp))
        return;
    Apply([hasIp](Settings& settings) { EraseFirst(settings.recentServers, hasIp); });
    SaveSettings();
}

bool KVNConfig::isServerAvailableInRecent(const wxString& ipOrName)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return IsInRecent(m_settings.recentServers, ipOrName);
}

wxString KVNConfig::GetValue(const wxString& key)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto it = m_settings.attributes.find(key);
    return it == m_settings.attributes.end() ? wxString() : it->second;
}

void KVNConfig::SetValue(const wxString& key, const wxString& value, bool save)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Apply([key, value](Settings& settings) { settings.attributes[key] = value; });
    if (save)
        SaveSettings();
}

bool KVNConfig::SaveMailBoxAutoLogin(const wxString& ip, const wxString& mailbox, const wxString& password)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Apply(
        [ip, mailbox, password](Settings& settings)
        {
            for (auto& entry : settings.autoLogins)
            {
                if (entry.ip == ip)
                {
                    entry.name = mailbox;
                    entry.password = password;
                    return;
                }
            }
            settings.autoLogins.push_back({ip, mailbox, password});
        });
    SaveSettings();
    return true;
}

bool KVNConfig::GetMailBoxAutoLogin(const wxString& ip, wxString& mailbox, wxString& password)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& entry : m_settings.autoLogins)
    {
        if (entry.ip == ip)
        {
            mailbox = entry.name;
            password = entry.password;
            return true;
        }
    }
    return false;
}

bool KVNConfig::ClearAutoLogin(const wxString& ip)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto hasIp = [ip](const KVNConfigAutoLoginEntry& entry) { return entry.ip == ip; };
    const auto& logins = m_settings.autoLogins;
    if (std::none_of(logins.begin(), logins.end(), hasIp))
        return false;
    Apply([hasIp](Settings& settings) { EraseFirst(settings.autoLogins, hasIp); });
    // The stored password leaves the disk now, not at some later save.
    SaveSettings();
    return true;
}

bool KVNConfig::SaveMailBoxAutoLoginState(bool state)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Apply([state](Settings& settings) { settings.autoLoginState = state ? 1 : 0; });
    SaveSettings();
    return true;
}

bool KVNConfig::GetMailBoxAutoLoginState()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_settings.autoLoginState != 0;
}

wxString KVNConfig::GetLastSaveJobPath()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_settings.lastJobSavePath;
}

void KVNConfig::SetLastSaveJobPath(const wxString& path)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Apply([path](Settings& settings) { settings.lastJobSavePath = path; });
    SaveSettings();
}

void KVNConfig::UpdateServerAutoLogin(const wxString& newIp, const wxString& hostName)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto moves = [hostName](const KVNConfigAutoLoginEntry& entry)
    { return !KVNServicesUtil::isValidIPv4AddressFormat(entry.ip) && entry.ip == hostName; };
    const auto& logins = m_settings.autoLogins;
    if (std::none_of(logins.begin(), logins.end(), moves))
        return;
    Apply(
        [moves, newIp](Settings& settings)
        {
            auto& all = settings.autoLogins;
            const auto it = std::find_if(all.begin(), all.end(), moves);
            if (it != all.end())
                it->ip = newIp;
        });
}

bool KVNConfig::StoresAsGiven(const std::string& utf8)
{
    Json::Value root(Json::objectValue);
    root[kValue] = kvnplatform::ToUtf8(kvnplatform::FromUtf8(utf8));
    Json::Value read;
    std::string errors;
    return KVNServicesUtil::ParseJson(FileText(root), read, errors) && read.isObject() &&
           kvnplatform::ToUtf8(TextOf(read, kValue)) == utf8;
}

KVNConfig::ReadResult KVNConfig::ReadSettings(Settings& settings) const
{
    if (!wxFileName::FileExists(m_filePath))
        return ReadResult::Missing;
    const wxFileName fileName(m_filePath);
    if (!fileName.IsOk() || !fileName.IsFileReadable())
    {
        KVN_LOG_DEBUG << "Cann't load config file, no read permission, path:" << m_filePath;
        return ReadResult::Unreadable;
    }
    if (fileName.GetSize() > ConfigFile::kMaxBytes)
    {
        KVN_LOG_ERROR << "Config file is larger than " << static_cast<unsigned long>(ConfigFile::kMaxBytes)
                      << " bytes, not read, path:" << m_filePath;
        return ReadResult::Unreadable;
    }
    std::string text;
    if (!CryptService::Read(m_filePath.ToStdWstring(), text))
    {
        KVN_LOG_DEBUG << "Error in loading config file, path:" << m_filePath;
        return ReadResult::Unreadable;
    }

    Json::Value root;
    std::string errors;
    if (!KVNServicesUtil::ParseJson(text, root, errors) || !root.isObject())
    {
        KVN_LOG_DEBUG << "Config file is not a JSON object (" << errors << "), path:" << m_filePath;
        return ReadResult::Unreadable;
    }

    Settings read;
    read.currentServer = ServerFromJson(root[kCurrentServer]);

    const Json::Value& recent = root[kRecentServers];
    if (recent.isArray())
    {
        for (const auto& element : recent)
        {
            if (element.isObject())
                read.recentServers.push_back(ServerFromJson(element));
        }
    }

    const Json::Value& attributes = root[kAttributes];
    if (attributes.isArray())
    {
        for (const auto& element : attributes)
        {
            if (element.isObject())
                read.attributes[TextOf(element, kKey)] = TextOf(element, kValue);
        }
    }

    const Json::Value& autoLogins = root[kAutoLogins];
    if (autoLogins.isArray())
    {
        for (const auto& element : autoLogins)
        {
            if (element.isObject())
                read.autoLogins.push_back(
                    {TextOf(element, kIp), TextOf(element, kName), TextOf(element, kPassword)});
        }
    }

    const Json::Value& state = root[kAutoLoginState];
    read.autoLoginState = state.isInt() ? state.asInt() : 0;

    read.lastJobSavePath = TextOf(root, kLastJobSavePath);
    settings = std::move(read);
    return ReadResult::Read;
}

void KVNConfig::LoadSettings()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Read without the update lock: a writer replaces the file whole, so this
    // sees one version or the next, never a part.
    const ReadResult result = ReadSettings(m_settings);
    if (result == ReadResult::Missing)
        KVN_LOG_DEBUG << "Cann't load config file, no file exist, path:" << m_filePath;
    if (result != ReadResult::Unreadable)
        return;
    // Moving the file aside is a change of the file, made under its lock and
    // only when it still cannot be read: another process may have just
    // replaced it with one that can.
    kvnplatform::FileUpdateLock update(kvnplatform::ToNativePath(m_filePath.ToStdWstring()));
    if (!update.Held())
    {
        KVN_LOG_ERROR << "Config file could not be read nor locked (" << std::strerror(update.Error())
                      << "); it will not be overwritten, path:" << m_filePath;
        m_keepFile = true;
        return;
    }
    Settings again;
    switch (ReadSettings(again))
    {
    case ReadResult::Read:
        m_settings = std::move(again);
        break;
    case ReadResult::Missing:
        break;
    case ReadResult::Unreadable:
        m_keepFile = !KeepUnreadableFile();
        break;
    }
}

void KVNConfig::SetReadOnly(bool readOnly)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_readOnly = readOnly;
}

bool KVNConfig::KeepUnreadableFile()
{
    // The defaults written later must not destroy what the user had: the
    // servers and logins may still be recovered from the file kept aside.
    const wxString kept = ConfigFile::KeepAside(m_filePath);
    if (!kept.empty())
    {
        KVN_LOG_ERROR << "Config file could not be read and was kept as " << kept << ", path:" << m_filePath;
        return true;
    }
    KVN_LOG_ERROR << "Config file could not be read nor kept aside; it will not be overwritten, path:"
                  << m_filePath;
    return false;
}

bool KVNConfig::SaveSettings()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_readOnly || m_keepFile)
        return m_changes.empty();

    // Read, change and replace are one step for every process that keeps the file.
    kvnplatform::FileUpdateLock update(kvnplatform::ToNativePath(m_filePath.ToStdWstring()));
    if (!update.Held())
    {
        KVN_LOG_ERROR << "Config file not saved: its lock " << update.LockPath() << " cannot be taken ("
                      << std::strerror(update.Error()) << "), path:" << m_filePath;
        return false;
    }
    Settings settings;
    switch (ReadSettings(settings))
    {
    case ReadResult::Read:
        // Nothing of this store's to add: the file stays as it is.
        if (m_changes.empty())
        {
            m_settings = std::move(settings);
            return true;
        }
        break;
    case ReadResult::Missing:
        break; // the defaults, and this store's changes on them
    case ReadResult::Unreadable:
        if (!KeepUnreadableFile())
            return false;
        break;
    }
    for (const Change& change : m_changes)
        change(settings);

    Json::Value root(Json::objectValue);
    root[kCurrentServer] = ServerToJson(settings.currentServer);

    Json::Value recent(Json::nullValue);
    for (const auto& entry : settings.recentServers)
        recent.append(ServerToJson(entry));
    root[kRecentServers] = recent;

    Json::Value attributes(Json::nullValue);
    for (const auto& [key, value] : settings.attributes)
    {
        Json::Value element(Json::objectValue);
        element[kKey] = kvnplatform::ToUtf8(key);
        element[kValue] = kvnplatform::ToUtf8(value);
        attributes.append(element);
    }
    root[kAttributes] = attributes;

    Json::Value autoLogins(Json::nullValue);
    for (const auto& entry : settings.autoLogins)
    {
        Json::Value element(Json::objectValue);
        element[kIp] = kvnplatform::ToUtf8(entry.ip);
        element[kName] = kvnplatform::ToUtf8(entry.name);
        element[kPassword] = kvnplatform::ToUtf8(entry.password);
        autoLogins.append(element);
    }
    root[kAutoLogins] = autoLogins;

    root[kAutoLoginState] = settings.autoLoginState;
    root[kLastJobSavePath] = kvnplatform::ToUtf8(settings.lastJobSavePath);

    const std::string text = FileText(root);

    // The cipher writes beside the file and renames, so a failed write keeps
    // the previous file; the changes stay for the next save.
    if (!CryptService::Write(m_filePath.ToStdWstring(), text))
    {
        KVN_LOG_ERROR << "Encrypted config file writing failed, path:" << m_filePath;
        return false;
    }
    m_settings = std::move(settings);
    m_changes.clear();
    return true;
}

#include "kvndatasource/kvnconfig.h"

#include "kvnservices/configfile.h"
#include "kvnservices/cryptservice.h"
#include "kvnservices/jsonparse.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/textconv.h"

#include <wx/filename.h>

#include <json/json.h>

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
    m_currentServer = other.m_currentServer;
    m_recentServers = other.m_recentServers;
    m_attributes = other.m_attributes;
    m_lastJobSavePath = other.m_lastJobSavePath;
    m_configDirectory = other.m_configDirectory;
    m_filePath = other.m_filePath;
    m_autoLogins = other.m_autoLogins;
    m_autoLoginState = other.m_autoLoginState;
    m_keepFile = other.m_keepFile;
}

KVNConfig::~KVNConfig()
{
    SaveSettings();
}

void KVNConfig::Flush()
{
    SaveSettings();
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

KVNConfig::KVNConfigServerEntry KVNConfig::GetCurrentServer()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_currentServer;
}

void KVNConfig::SetCurrentServer(const KVNConfigServerEntry& server)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_currentServer = server;
    SaveSettings();
}

std::vector<KVNConfig::KVNConfigServerEntry> KVNConfig::GetRecentServers()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_recentServers;
}

void KVNConfig::AddToRecentServer(KVNConfigServerEntry server)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_recentServers.empty())
        m_currentServer = server;
    if (!isServerAvailableInRecent(server.ip))
        m_recentServers.push_back(std::move(server));
    SaveSettings();
}

void KVNConfig::RemoveFromRecentServer(const wxString& ip)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto it = m_recentServers.begin(); it != m_recentServers.end(); ++it)
    {
        if (it->ip == ip)
        {
            m_recentServers.erase(it);
            SaveSettings();
            return;
        }
    }
}

bool KVNConfig::isServerAvailableInRecent(const wxString& ipOrName)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& entry : m_recentServers)
    {
        if (entry.ip.CmpNoCase(ipOrName) == 0 || entry.name.CmpNoCase(ipOrName) == 0)
            return true;
    }
    return false;
}

wxString KVNConfig::GetValue(const wxString& key)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto it = m_attributes.find(key);
    return it == m_attributes.end() ? wxString() : it->second;
}

void KVNConfig::SetValue(const wxString& key, const wxString& value, bool save)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_attributes[key] = value;
    if (save)
        SaveSettings();
}

bool KVNConfig::SaveMailBoxAutoLogin(const wxString& ip, const wxString& mailbox, const wxString& password)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    bool replaced = false;
    for (auto& entry : m_autoLogins)
    {
        if (entry.ip == ip)
        {
            entry.name = mailbox;
            entry.password = password;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        m_autoLogins.push_back({ip, mailbox, password});
    SaveSettings();
    return true;
}

bool KVNConfig::GetMailBoxAutoLogin(const wxString& ip, wxString& mailbox, wxString& password)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& entry : m_autoLogins)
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
    for (auto it = m_autoLogins.begin(); it != m_autoLogins.end(); ++it)
    {
        if (it->ip == ip)
        {
            m_autoLogins.erase(it);
            // The stored password leaves the disk now, not at some later save.
            SaveSettings();
            return true;
        }
    }
    return false;
}

bool KVNConfig::SaveMailBoxAutoLoginState(bool state)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_autoLoginState = state ? 1 : 0;
    SaveSettings();
    return true;
}

bool KVNConfig::GetMailBoxAutoLoginState()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_autoLoginState != 0;
}

wxString KVNConfig::GetLastSaveJobPath()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_lastJobSavePath;
}

void KVNConfig::SetLastSaveJobPath(const wxString& path)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_lastJobSavePath = path;
    SaveSettings();
}

void KVNConfig::UpdateServerAutoLogin(const wxString& newIp, const wxString& hostName)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& entry : m_autoLogins)
    {
        if (!KVNServicesUtil::isValidIPv4AddressFormat(entry.ip) && entry.ip == hostName)
        {
            entry.ip = newIp;
            return;
        }
    }
}

void KVNConfig::LoadSettings()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!wxFileName::FileExists(m_filePath))
    {
        KVN_LOG_DEBUG << "Cann't load config file, no file exist, path:" << m_filePath;
        return;
    }
    const wxFileName fileName(m_filePath);
    if (!fileName.IsOk() || !fileName.IsFileReadable())
    {
        KVN_LOG_DEBUG << "Cann't load config file, no read permission, path:" << m_filePath;
        KeepUnreadableFile();
        return;
    }
    if (fileName.GetSize() > ConfigFile::kMaxBytes)
    {
        KVN_LOG_ERROR << "Config file is larger than " << static_cast<unsigned long>(ConfigFile::kMaxBytes)
                      << " bytes, not read, path:" << m_filePath;
        KeepUnreadableFile();
        return;
    }
    std::string text;
    if (!CryptService::Read(m_filePath.ToStdWstring(), text))
    {
        KVN_LOG_DEBUG << "Error in loading config file, path:" << m_filePath;
        KeepUnreadableFile();
        return;
    }

    Json::Value root;
    std::string errors;
    if (!KVNServicesUtil::ParseJson(text, root, errors) || !root.isObject())
    {
        KVN_LOG_DEBUG << "Config file is not a JSON object (" << errors << "), path:" << m_filePath;
        KeepUnreadableFile();
        return;
    }

    m_currentServer = ServerFromJson(root[kCurrentServer]);

    const Json::Value& recent = root[kRecentServers];
    if (recent.isArray())
    {
        for (const auto& element : recent)
        {
            if (element.isObject())
                m_recentServers.push_back(ServerFromJson(element));
        }
    }

    const Json::Value& attributes = root[kAttributes];
    if (attributes.isArray())
    {
        for (const auto& element : attributes)
        {
            if (element.isObject())
                m_attributes[TextOf(element, kKey)] = TextOf(element, kValue);
        }
    }

    const Json::Value& autoLogins = root[kAutoLogins];
    if (autoLogins.isArray())
    {
        for (const auto& element : autoLogins)
        {
            if (element.isObject())
                m_autoLogins.push_back(
                    {TextOf(element, kIp), TextOf(element, kName), TextOf(element, kPassword)});
        }
    }

    const Json::Value& state = root[kAutoLoginState];
    m_autoLoginState = state.isInt() ? state.asInt() : 0;

    m_lastJobSavePath = TextOf(root, kLastJobSavePath);
}

void KVNConfig::SetReadOnly(bool readOnly)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_readOnly = readOnly;
}

void KVNConfig::KeepUnreadableFile()
{
    // The defaults written later must not destroy what the user had: the
    // servers and logins may still be recovered from the file kept aside.
    const wxString kept = ConfigFile::KeepAside(m_filePath);
    if (!kept.empty())
    {
        KVN_LOG_ERROR << "Config file could not be read and was kept as " << kept << ", path:" << m_filePath;
        return;
    }
    KVN_LOG_ERROR << "Config file could not be read nor kept aside; it will not be overwritten, path:"
                  << m_filePath;
    m_keepFile = true;
}

void KVNConfig::SaveSettings()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_readOnly || m_keepFile)
        return;
    Json::Value root(Json::objectValue);
    root[kCurrentServer] = ServerToJson(m_currentServer);

    Json::Value recent(Json::nullValue);
    for (const auto& entry : m_recentServers)
        recent.append(ServerToJson(entry));
    root[kRecentServers] = recent;

    Json::Value attributes(Json::nullValue);
    for (const auto& [key, value] : m_attributes)
    {
        Json::Value element(Json::objectValue);
        element[kKey] = kvnplatform::ToUtf8(key);
        element[kValue] = kvnplatform::ToUtf8(value);
        attributes.append(element);
    }
    root[kAttributes] = attributes;

    Json::Value autoLogins(Json::nullValue);
    for (const auto& entry : m_autoLogins)
    {
        Json::Value element(Json::objectValue);
        element[kIp] = kvnplatform::ToUtf8(entry.ip);
        element[kName] = kvnplatform::ToUtf8(entry.name);
        element[kPassword] = kvnplatform::ToUtf8(entry.password);
        autoLogins.append(element);
    }
    root[kAutoLogins] = autoLogins;

    root[kAutoLoginState] = m_autoLoginState;
    root[kLastJobSavePath] = kvnplatform::ToUtf8(m_lastJobSavePath);

    if (!wxFileName::IsFileWritable(m_filePath))
        KVN_LOG_DEBUG << "Cann't write config file " << m_filePath << ", no write permission";

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    // The file's layout (3-space indent, members sorted) is that of the
    // styled writer; files of earlier versions look the same.
    Json::StyledWriter writer;
    const std::string text = writer.write(root);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

    // The cipher writes beside the file and renames, so a failed write keeps
    // the previous file.
    if (!CryptService::Write(m_filePath.ToStdWstring(), text))
        KVN_LOG_DEBUG << "Encrypted config file writing failed, path:" << m_filePath;
}

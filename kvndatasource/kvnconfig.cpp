#include "kvndatasource/kvnconfig.h"

#include "kvnservices/configfile.h"
#include "kvnservices/cryptservice.h"
#include "kvnservices/jsonparse.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/storeupdate.h"
#include "platform/textconv.h"

#include <wx/filename.h>

#include <json/json.h>

#include <algorithm>
#include <memory>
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

// The file's document for the store's settings.
template <class Settings>
Json::Value SettingsToJson(const Settings& settings)
{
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
    return root;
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
    m_damage = other.m_damage;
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

void KVNConfig::Apply(std::function<void(Settings&)> change)
{
    ApplyRemoval(
        [change = std::move(change)](Settings& settings)
        {
            change(settings);
            return true;
        });
}

void KVNConfig::ApplyRemoval(Change removal)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    removal(m_settings);
    m_changes.push_back(std::move(removal));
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
    // Applied to the file as the save finds it: this store's own copy may
    // predate the entry.
    auto hasIp = [ip](const KVNConfigServerEntry& entry) { return entry.ip == ip; };
    ApplyRemoval([hasIp](Settings& settings) { return EraseFirst(settings.recentServers, hasIp); });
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
    // Applied to the file as the save finds it: another program may have
    // saved a login after this store read the file.
    auto hasIp = [ip](const KVNConfigAutoLoginEntry& entry) { return entry.ip == ip; };
    const auto& logins = m_settings.autoLogins;
    const bool held = std::any_of(logins.begin(), logins.end(), hasIp);
    const auto erased = std::make_shared<bool>(false);
    ApplyRemoval(
        [hasIp, erased](Settings& settings)
        {
            const bool found = EraseFirst(settings.autoLogins, hasIp);
            *erased = *erased || found;
            return found;
        });
    // The stored password leaves the disk now, not at some later save.
    SaveSettings();
    return held || *erased;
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
    // Applied to the file as the next save finds it: a login saved under the
    // host name by another program after this store read the file moves too.
    // An entry under a dotted address never moves. Decided now: the change
    // may be made again by a save while the process ends, when the address
    // check can no longer be used.
    if (KVNServicesUtil::isValidIPv4AddressFormat(hostName))
        return;
    auto moves = [hostName](const KVNConfigAutoLoginEntry& entry) { return entry.ip == hostName; };
    ApplyRemoval(
        [moves, newIp](Settings& settings)
        {
            auto& all = settings.autoLogins;
            const auto it = std::find_if(all.begin(), all.end(), moves);
            if (it == all.end())
                return false;
            it->ip = newIp;
            return true;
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

kvnplatform::StoreReadState KVNConfig::ReadSettings(Settings& settings, std::string& why) const
{
    using kvnplatform::StoreReadState;
    settings = Settings();
    std::string bytes;
    const StoreReadState found = kvnplatform::ReadStoreFile(
        kvnplatform::ToNativePath(m_filePath.ToStdWstring()), ConfigFile::kMaxBytes, bytes, why);
    if (found != StoreReadState::Read)
        return found;
    const std::vector<unsigned char> cipher(bytes.begin(), bytes.end());
    std::vector<char> plain;
    CryptService::Decrypt(cipher, plain);
    const std::string text(plain.begin(), plain.end());

    Json::Value root;
    std::string errors;
    if (!KVNServicesUtil::ParseJson(text, root, errors) || !root.isObject())
    {
        why = "it does not hold the settings";
        return StoreReadState::Damaged;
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
    return StoreReadState::Read;
}

void KVNConfig::LoadSettings()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Read without the update lock: a writer replaces the file whole, so this
    // sees one version or the next, never a part. A read changes nothing.
    std::string why;
    switch (ReadSettings(m_settings, why))
    {
    case kvnplatform::StoreReadState::Read:
        break;
    case kvnplatform::StoreReadState::Missing:
        KVN_LOG_DEBUG << "Cann't load config file, no file exist, path:" << m_filePath;
        break;
    case kvnplatform::StoreReadState::Damaged:
    case kvnplatform::StoreReadState::Refused:
        m_damage = wxString::FromUTF8(kvnplatform::ShownOnOneLine(m_filePath.utf8_string()) +
                                      " cannot be read: " + why);
        KVN_LOG_ERROR << m_damage;
        break;
    }
}

wxString KVNConfig::GetDamage()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_damage;
}

wxString KVNConfig::GetSaveError()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_saveError;
}

void KVNConfig::SetReadOnly(bool readOnly)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_readOnly = readOnly;
}

bool KVNConfig::SaveSettings()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_readOnly)
        return m_changes.empty();

    Settings settings;
    kvnplatform::StoreReadState state = kvnplatform::StoreReadState::Missing;
    kvnplatform::StoreUpdateSteps steps;
    steps.read = [&](std::string& why) { return state = ReadSettings(settings, why); };
    steps.apply = [&](std::string& bytes, bool& unchanged, std::string& error)
    {
        bool write = state == kvnplatform::StoreReadState::Missing; // the defaults, at least
        for (const Change& change : m_changes)
            write = change(settings) || write;
        // Nothing of this store's to add: the file stays as it is.
        unchanged = !write;
        if (unchanged)
            return false;
        const std::string text = FileText(SettingsToJson(settings));
        if (text.size() > ConfigFile::kMaxBytes)
        {
            error = "the settings would grow larger than " + std::to_string(ConfigFile::kMaxBytes) + " bytes";
            return false;
        }
        std::vector<unsigned char> cipher;
        CryptService::Encrypt(text.data(), static_cast<unsigned int>(text.size()), cipher);
        bytes.assign(cipher.begin(), cipher.end());
        return true;
    };
    kvnplatform::StoreUpdateOptions options;
    options.mode = 0600; // owner-only whatever the file was before: it holds stored passwords
    options.keepAccess = false;
    const kvnplatform::StoreUpdateResult result = kvnplatform::UpdateStore(
        kvnplatform::ToNativePath(m_filePath.ToStdWstring()), "the configuration file", steps, options);
    if (result.damaged)
    {
        m_damage = wxString::FromUTF8(result.error);
        KVN_LOG_ERROR << m_damage;
    }
    else if (state == kvnplatform::StoreReadState::Read)
        m_damage.clear(); // mended meanwhile
    if (!result.ok)
    {
        // The changes stay for the next save; the file is as it was.
        m_saveError = wxString::FromUTF8(result.error);
        KVN_LOG_ERROR << "Config file not saved: " << m_saveError;
        return false;
    }
    m_saveError.clear();
    // Holds what the file holds now, unless the file could not be read.
    if (result.written || state == kvnplatform::StoreReadState::Read)
        m_settings = std::move(settings);
    m_changes.clear();
    return true;
}

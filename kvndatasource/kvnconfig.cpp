/*
 * Keeps a host's server list, attributes and saved mailbox logins in memory and in one encrypted
 * JSON file that other programs may write too. A setter records its edit as a function: Apply or
 * ApplyRemoval runs it on m_settings and queues it in m_changes. SaveSettings reads the file
 * afresh, runs the queued functions on what it finds and writes the outcome, so edits made
 * elsewhere survive. With an observer set, Save hands this to a worker thread; otherwise it runs
 * on the caller's. m_mutex guards the settings and the queue; m_saveMutex, taken before it, lets
 * one save run at a time.
 */
#include "kvndatasource/kvnconfig.h"

#include "kvnservices/configfile.h"
#include "kvnservices/cryptservice.h"
#include "kvnservices/jsonparse.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/atomicfile.h"
#include "platform/storeupdate.h"
#include "platform/textconv.h"

#include <wx/filename.h>

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <cstring>

#include <unistd.h>

namespace
{

// Member names in the file. Renaming one makes a value stored under the old name read as missing,
// and the next write drops it.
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

    // Starts as null and becomes an array at the first append, so an empty list is stored as null.
    // ReadSettings takes anything but an array as an empty list, so it reads back the same.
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

// Ignores letter case and looks at address and name alike: an entry named PRN1 matches prn1.
// RemoveFromRecentServer, by contrast, compares the address exactly.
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

KVNConfig::SaveObserver::~SaveObserver() = default;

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
        // Taking both mutexes in one step avoids a deadlock when two threads assign a to b and b
        // to a. CopyFrom then locks the other one again, which a recursive mutex allows.
        std::scoped_lock lock(m_mutex, other.m_mutex);
        CopyFrom(other);
    }
    return *this;
}

void KVNConfig::CopyFrom(const KVNConfig& other)
{
    std::lock_guard<std::recursive_mutex> lock(other.m_mutex);
    // Queued changes come along, so the copy saves them on its own account. The observer and the
    // worker are not copied.
    m_settings = other.m_settings;
    m_changes = other.m_changes;
    m_lastChangeId = other.m_lastChangeId;
    m_configDirectory = other.m_configDirectory;
    m_filePath = other.m_filePath;
    m_damage = other.m_damage;
}

KVNConfig::~KVNConfig()
{
    // The worker goes first, since its thread uses this object. What it left queued is then saved
    // on this thread, with no observer told.
    StopWorker();
    SaveSettings(kvnplatform::LockWait());
}

bool KVNConfig::Flush()
{
    return Save();
}

bool KVNConfig::Save()
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // True here means the save was handed over, not that it is done; the observer gets the
        // outcome. The process id is kept for StopWorker.
        if (m_observer)
        {
            if (!m_worker.joinable())
            {
                m_worker = std::thread([this] { SaveInBackground(); });
                m_workerProcess = ::getpid();
            }
            m_saveRequested = true;
            m_wake.notify_all();
            return true;
        }
    }
    // Outside the block above because SaveSettings takes m_saveMutex before m_mutex; entering it
    // with m_mutex held would turn that order round and could deadlock with a save on the worker.
    return SaveSettings(kvnplatform::LockWait());
}

void KVNConfig::SetSaveObserver(std::shared_ptr<SaveObserver> observer)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_observer = std::move(observer);
    // Goes on only when the observer was dropped while a worker exists and changes are still
    // queued. Later calls to Save run on the caller's thread, waiting at m_saveMutex for a
    // background save under way.
    if (m_observer || !m_worker.joinable() || m_changes.empty())
        return;
    // What is left goes in the background too, so that the caller does not
    // wait; the save under way reports to nobody now.
    m_saveRequested = true;
    m_wake.notify_all();
}

void KVNConfig::StopWaiting()
{
    // Ends the wait of the background save under way, through its cancelled callback. The worker
    // clears the flag as it starts a save, so a stop that comes between saves has no effect, and
    // saves on the caller's thread do not look at it.
    m_stopWaiting = true;
}

void KVNConfig::SaveInBackground()
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    for (;;)
    {
        // Requests are merged: three calls to Save during one running save set the same flag and
        // lead to one more round. On stopping, the thread leaves without saving; the destructor
        // does that.
        m_wake.wait(lock, [this] { return m_saveRequested || m_stopping; });
        if (m_stopping)
            return;
        m_saveRequested = false;
        m_stopWaiting = false;
        // The copy keeps the observer alive until SaveEnded returns. The lock is dropped next so
        // that the save and the observer's methods run without m_mutex held.
        const std::shared_ptr<SaveObserver> observer = m_observer;
        lock.unlock();

        kvnplatform::LockWait wait;
        if (observer)
            wait.waiting = [observer](const std::string&, pid_t holder) { observer->SaveWaiting(holder); };
        wait.cancelled = [this] { return m_stopWaiting || m_stopping; };
        SaveOutcome outcome;
        outcome.saved = SaveSettings(wait, &outcome.cancelled);
        if (!outcome.saved)
            outcome.error = GetSaveError();
        if (observer)
            observer->SaveEnded(outcome);
        lock.lock();
        // Stopped: the changes asked to be saved meanwhile wait for the next
        // change too, rather than start the same wait again.
        if (outcome.cancelled)
            m_saveRequested = false;
    }
}

void KVNConfig::StopWorker()
{
    // The thread object is moved out under the lock but joined after it, since the worker needs
    // m_mutex to see m_stopping and finish. m_stopping also cancels a wait for the file.
    std::thread worker;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_stopping = true;
        m_observer.reset();
        m_wake.notify_all();
        worker = std::move(m_worker);
    }
    if (!worker.joinable())
        return;
    // Destroying a std::thread that is still joinable ends the process, so in a forked child,
    // where the process id differs from the one Save kept, the object is moved to the heap and
    // never destroyed.
    if (m_workerProcess == ::getpid())
        worker.join();
    else
        new std::thread(std::move(worker)); // a forked child has no such thread to join: left as it is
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
    // Returning true marks the change as one that has to be written. A change runs more than once,
    // here on m_settings and again in SaveSettings on what the file holds, so it must carry its
    // data by value and bear repeating.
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
    // The result is ignored: a removal that finds nothing here is queued all the same, because the
    // file may hold the entry. The rising id lets SaveSettings tell the changes it wrote from
    // later ones.
    removal(m_settings);
    m_changes.push_back({++m_lastChangeId, std::move(removal)});
}

KVNConfig::KVNConfigServerEntry KVNConfig::GetCurrentServer()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_settings.currentServer;
}

bool KVNConfig::SetCurrentServer(const KVNConfigServerEntry& server)
{
    Apply([server](Settings& settings) { settings.currentServer = server; });
    return Save();
}

std::vector<KVNConfig::KVNConfigServerEntry> KVNConfig::GetRecentServers()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_settings.recentServers;
}

void KVNConfig::AddToRecentServer(KVNConfigServerEntry server)
{
    Apply(
        [server](Settings& settings)
        {
            // Judged again on the file's own list at the save, so a server another program added
            // meanwhile is not added twice.
            if (settings.recentServers.empty())
                settings.currentServer = server;
            if (!IsInRecent(settings.recentServers, server.ip))
                settings.recentServers.push_back(server);
        });
    Save();
}

void KVNConfig::RemoveFromRecentServer(const wxString& ip)
{
    // Applied to the file as the save finds it: this store's own copy may
    // predate the entry.
    auto hasIp = [ip](const KVNConfigServerEntry& entry) { return entry.ip == ip; };
    ApplyRemoval([hasIp](Settings& settings) { return EraseFirst(settings.recentServers, hasIp); });
    Save();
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
    Apply([key, value](Settings& settings) { settings.attributes[key] = value; });
    if (save)
        Save();
}

bool KVNConfig::SaveMailBoxAutoLogin(const wxString& ip, const wxString& mailbox, const wxString& password)
{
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
    Save();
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
    // Applied to the file as the save finds it: another program may have
    // saved a login after this store read the file.
    auto hasIp = [ip](const KVNConfigAutoLoginEntry& entry) { return entry.ip == ip; };
    // Shared and atomic because the queued change outlives this call and may run on the worker
    // thread. It reports a login found in the file that this store's copy lacked, which held alone
    // would miss.
    const auto erased = std::make_shared<std::atomic<bool>>(false);
    bool held = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto& logins = m_settings.autoLogins;
        held = std::any_of(logins.begin(), logins.end(), hasIp);
        ApplyRemoval(
            [hasIp, erased](Settings& settings)
            {
                const bool found = EraseFirst(settings.autoLogins, hasIp);
                if (found)
                    *erased = true;
                return found;
            });
    }
    // The stored password leaves the disk now, not at some later save.
    Save();
    return held || *erased;
}

bool KVNConfig::SaveMailBoxAutoLoginState(bool state)
{
    Apply([state](Settings& settings) { settings.autoLoginState = state ? 1 : 0; });
    Save();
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
    Apply([path](Settings& settings) { settings.lastJobSavePath = path; });
    Save();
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
    // Queued without a save of its own, so it reaches the file with the next one. It moves the
    // first entry under the host name; returning false when there is none keeps the file from
    // being written for nothing.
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
    // Takes the text through the conversion, writer and parser a saved setting goes through,
    // without encryption or file. A text that comes back changed in even one byte gives false.
    root[kValue] = kvnplatform::ToUtf8(kvnplatform::FromUtf8(utf8));
    Json::Value read;
    std::string errors;
    return KVNServicesUtil::ParseJson(FileText(root), read, errors) && read.isObject() &&
           kvnplatform::ToUtf8(TextOf(read, kValue)) == utf8;
}

kvnplatform::StoreReadState KVNConfig::ReadSettings(Settings& settings, std::string& why) const
{
    using kvnplatform::StoreReadState;
    // Reset first, so that a missing, refused or damaged file leaves the defaults. The parts are
    // gathered in read and moved over at the end, so the caller gets no half-filled result.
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
    // Text that is not a JSON object after decryption counts as damage. Past this check a fault in
    // one part does not fail the whole: a member of the wrong type takes its default, and a list
    // element that is not an object is skipped.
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
        // Kept for GetDamage until a save finds the file readable again.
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

bool KVNConfig::SaveSettings(const kvnplatform::LockWait& wait, bool* cancelled)
{
    // Held for the whole save, while m_mutex is taken just for short steps, so getters and setters
    // go on working during a long wait for the file.
    std::lock_guard<std::mutex> oneSave(m_saveMutex);
    // What this save writes; changes made while it waits stay for the next.
    std::vector<KeptChange> changes;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // A read-only store reports success only when nothing is queued. Queued changes stay, to
        // be written if it is made writable again.
        if (m_readOnly)
            return m_changes.empty();
        changes = m_changes;
    }

    Settings settings;
    kvnplatform::StoreReadState state = kvnplatform::StoreReadState::Missing;
    kvnplatform::StoreUpdateSteps steps;
    // Fills settings and state, which apply then works on. If this store knows server A and queued
    // the addition of C while another program added B, the file gives A and B, the change adds C,
    // and the three are written.
    steps.read = [&](std::string& why) { return state = ReadSettings(settings, why); };
    steps.apply = [&](std::string& bytes, bool& unchanged, std::string& error)
    {
        bool write = state == kvnplatform::StoreReadState::Missing; // the defaults, at least
        // The change stands before the or, so it runs even when write is already true; the other
        // way round, later changes would be skipped.
        for (const KeptChange& kept : changes)
            write = kept.change(settings) || write;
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
    options.wait = wait;
    const kvnplatform::StoreUpdateResult result = kvnplatform::UpdateStore(
        kvnplatform::ToNativePath(m_filePath.ToStdWstring()), "the configuration file", steps, options);
    // A stop that came too late to keep the save from succeeding does not count as cancelled. The
    // worker uses the answer to drop requests that came in meanwhile.
    const bool waitCancelled = !result.ok && wait.cancelled && wait.cancelled();
    if (cancelled)
        *cancelled = waitCancelled;

    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
    // Ids rise in queue order, so the last one copied marks the border. If changes 5 and 6 were
    // copied and 7 was made during the wait, 5 and 6 are dropped and 7 stays for the next save.
    const std::uint64_t saved = changes.empty() ? 0 : changes.back().id;
    m_changes.erase(std::remove_if(m_changes.begin(), m_changes.end(),
                                   [saved](const KeptChange& kept) { return kept.id <= saved; }),
                    m_changes.end());
    // Holds what the file holds now, unless the file could not be read, and
    // the changes made since the save began.
    if (result.written || state == kvnplatform::StoreReadState::Read)
    {
        // From here m_settings also shows what other programs stored. Running the remaining
        // changes again puts back edits made during the save, which the file does not hold yet.
        m_settings = std::move(settings);
        for (const KeptChange& kept : m_changes)
            kept.change(m_settings);
    }
    return true;
}

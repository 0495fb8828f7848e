#include "dirlink/common/xmlreadwrite.h"

#include "dirlink/commonsources/kvnhelper.h"
#include "kvnservices/kvnlogger.h"
#include "platform/atomicfile.h"
#include "platform/namedmutex.h"
#include "platform/storeupdate.h"
#include "platform/textconv.h"

#include <wx/dir.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/xml/xml.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <set>
#include <vector>
#include <thread>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const wxString kMutexName = wxS("KVN_XML_MUTEX");
const wxString kFileName = wxS("KVN_Dirlink.xml");
const wxString kRoot = wxS("Dirlink");
const wxString kServer = wxS("Torvo");
const wxString kMapping = wxS("MappedFolder");

// The leading decimal number of the text; 0 when there is none.
int32_t ReadStatus(const wxXmlNode* node)
{
    const wxString text = node->GetAttribute(wxS("Status"), wxString());
    const wchar_t* start = text.wc_str();
    wchar_t* end = nullptr;
    const long value = std::wcstol(start, &end, 10);
    if (end == start)
        return 0;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// A name part as plain file-name text: separators, control characters,
// the escape character itself and the given extra characters become %XX, so
// that different names stay different and none can leave the password folder.
wxString PlainNamePart(const wxString& text, const wxString& extra = wxString())
{
    wxString plain;
    for (wxUniChar c : text)
    {
        const wxUint32 code = c.GetValue();
        if (c == '/' || c == '\\' || c == '%' || code < 0x20 || code == 0x7F || extra.Find(c) != wxNOT_FOUND)
            plain += wxString::Format("%%%02X", static_cast<unsigned>(code));
        else
            plain += c;
    }
    return plain;
}

// The longest password file name: with the ending of a temporary written
// beside it (".PID.N.XXXXXXXX.tmp"), it still fits a folder's 255 bytes.
constexpr size_t kLongestPasswordFileName = 255 - 40;

// name and ending when they fit; else name's start, a checksum of the whole
// and the ending, so that long names stay different and fit.
wxString FittingFileName(const wxString& name, const wxString& ending)
{
    const std::string whole = kvnplatform::ToUtf8(name + ending);
    if (whole.size() <= kLongestPasswordFileName)
        return name + ending;
    std::uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : whole)
        hash = (hash ^ c) * 1099511628211ull;
    char checksum[24];
    std::snprintf(checksum, sizeof checksum, "~%016llx", static_cast<unsigned long long>(hash));
    const std::string tail = checksum + kvnplatform::ToUtf8(ending);
    size_t keep = kLongestPasswordFileName - tail.size();
    while (keep > 0 && (static_cast<unsigned char>(whole[keep]) & 0xC0) == 0x80)
        --keep; // never half a UTF-8 character
    return wxString::FromUTF8(whole.substr(0, keep) + tail);
}

// XML 1.0 cannot carry most control characters, not even escaped: a single
// one makes the whole file unreadable for every reader.
bool XmlCanHold(const wxString& text)
{
    for (wxUniChar c : text)
    {
        const wxUint32 v = c.GetValue();
        const bool ok = v == 0x9 || v == 0xA || v == 0xD || (v >= 0x20 && v <= 0xD7FF) ||
                        (v >= 0xE000 && v <= 0xFFFD) || (v >= 0x10000 && v <= 0x10FFFF);
        if (!ok)
            return false;
    }
    return true;
}

bool RecordsXmlCanHold(const ServerSettingsList& servers)
{
    for (const ServerSettings& record : servers)
    {
        if (record.m_mapMappedFolders.empty())
            continue;
        bool ok = XmlCanHold(record.m_strNameIP) && XmlCanHold(record.m_strDisplayName);
        for (const auto& entry : record.m_mapMappedFolders)
            ok = ok && XmlCanHold(entry.first) && XmlCanHold(entry.second.m_strMailboxName) &&
                 XmlCanHold(entry.second.m_strFolder);
        if (!ok)
        {
            KVN_LOG_ERROR << "A mapping of " << record.m_strNameIP
                          << " holds characters the mapping file cannot store";
            return false;
        }
    }
    return true;
}

wxString FormatStatus(int32_t status)
{
    return wxString::Format("%ld", static_cast<long>(status));
}

// Writes one mapping's password file and returns the path to name in the
// mapping file. A password that could not be read keeps its file untouched.
wxString MakePasswordFile(const ServerSettings& record, const wxString& mailbox,
                          const MappedFolderSettings& mapping, bool& ok, std::string& error)
{
    if (mapping.m_bPasswordUnreadable && !mapping.m_strPwdFileName.empty())
        return mapping.m_strPwdFileName;

    const wxString path = XMLReadWrite::GetPasswordFilePath(record.m_strNameIP, mailbox);
    if (ok && !KVNHelper::SavePassword(mapping.m_strPassword, path))
    {
        ok = false;
        error =
            "the password file " + kvnplatform::ToUtf8(path) + " cannot be written: " + std::strerror(errno);
    }
    return path;
}

enum class Loaded
{
    Yes,      // a document whose root is the mapping file's
    Missing,  // no file
    TooLarge, // refused unread
    No,       // not a mapping file
};

Loaded LoadMappingDocument(const wxString& path, wxXmlDocument& doc)
{
    if (!wxFileName::FileExists(path))
        return Loaded::Missing;
    // Far above any real mapping; a larger file would hold the reader (and
    // the mapping file's lock) for minutes.
    const wxULongLong size = wxFileName::GetSize(path);
    if (size == wxInvalidSize || size > static_cast<unsigned long long>(XMLReadWrite::kMaxMappingFileSize))
        return Loaded::TooLarge;
    wxLogNull noLog;
    if (!doc.Load(path, wxS("UTF-8")))
        return Loaded::No;
    const wxXmlNode* root = doc.GetRoot();
    return root != nullptr && root->GetName() == kRoot ? Loaded::Yes : Loaded::No;
}

// The password files the mappings of the file at path name, without
// reading them; how the file loaded.
Loaded NamedPasswordFiles(const wxString& path, std::vector<wxString>& files)
{
    wxXmlDocument doc;
    const Loaded loaded = LoadMappingDocument(path, doc);
    if (loaded != Loaded::Yes)
        return loaded;
    for (const wxXmlNode* server = doc.GetRoot()->GetChildren(); server; server = server->GetNext())
    {
        if (server->GetType() != wxXML_ELEMENT_NODE || server->GetName() != kServer)
            continue;
        for (const wxXmlNode* node = server->GetChildren(); node; node = node->GetNext())
        {
            if (node->GetType() != wxXML_ELEMENT_NODE || node->GetName() != kMapping)
                continue;
            const wxString file = node->GetAttribute(wxS("PwdFileName"), wxString());
            if (!file.empty())
                files.push_back(file);
        }
    }
    return loaded;
}

wxString NormalizedPath(const wxString& path)
{
    wxFileName name(path);
    name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
    return name.GetFullPath();
}

// Deletes the password files the previous mapping file named and the new
// one no longer does: those of removed mappings. Only files of the password
// folder are taken; one that a remaining mapping names stays.
void RemovePasswordFilesOfRemovedMappings(const std::vector<wxString>& previous,
                                          const std::vector<wxString>& current)
{
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, true);
    const wxString ownFolder = NormalizedPath(folder);

    std::set<wxString> kept;
    for (const wxString& path : current)
        kept.insert(NormalizedPath(path));
    std::set<wxString> doomed;
    for (const wxString& path : previous)
    {
        const wxFileName name(NormalizedPath(path));
        if (name.GetPath() == ownFolder && name.GetExt() == wxS("viz") && kept.count(name.GetFullPath()) == 0)
            doomed.insert(name.GetFullPath());
    }
    wxLogNull noLog;
    for (const wxString& path : doomed)
    {
        if (wxFileName::FileExists(path) && !wxRemoveFile(path))
            KVN_LOG_ERROR << "The password file " << path << " of a removed mapping could not be deleted";
    }
}

// The name a temporary of WriteFileReplacing was made for: name without its
// ".PID.N.XXXXXXXX.tmp"; empty when it has no such ending.
std::string TemporaryBase(const std::string& name)
{
    const std::string ending = ".tmp";
    if (name.size() <= ending.size() || name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
        return std::string();
    std::string base = name.substr(0, name.size() - ending.size());
    for (int part = 0; part < 3; ++part)
    {
        const std::string::size_type dot = base.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return std::string();
        base.erase(dot);
    }
    return base;
}

// Removes what writes of the mapping file and of the password files left
// beside them when their process died before its rename: enciphered copies
// of passwords, also of mappings removed since. Only for a holder of the
// mapping file's mutex: every writer of these files holds it, so that none
// of them is being written now.
void RemoveWhatDeadWritersLeft(const wxString& mappingFile)
{
    kvnplatform::RemoveLeftTemporaries(kvnplatform::ToUtf8(mappingFile));
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, true);
    const std::string native = kvnplatform::ToUtf8(folder);
    DIR* dir = ::opendir(native.c_str());
    if (!dir)
        return;
    std::set<std::string> passwordFiles;
    while (const dirent* entry = ::readdir(dir))
    {
        const std::string base = TemporaryBase(entry->d_name);
        if (base.size() > 4 && base.compare(base.size() - 4, 4, ".viz") == 0)
            passwordFiles.insert(native + "/" + base);
    }
    ::closedir(dir);
    // Each removes only names of the exact form its own writes give.
    for (const std::string& path : passwordFiles)
        kvnplatform::RemoveLeftTemporaries(path);
}

// The bytes of a mapping file holding servers (records without mappings
// left out), each mapping's password file written first: a mapping is never
// stored without its password. passwordFiles gets the files the bytes name.
// False with why when a password file cannot be written (those written are
// taken back, unless previousPasswordFiles names them) or the XML cannot be
// made.
bool MappingBytes(const ServerSettingsList& servers, const std::vector<wxString>& previousPasswordFiles,
                  std::string& bytes, std::vector<wxString>& passwordFiles, std::string& why)
{
    // Refused whole rather than written unreadable: the previous file stays.
    if (!RecordsXmlCanHold(servers))
    {
        why = "a mapping holds characters the mapping file cannot store";
        return false;
    }
    // Every password file is in place before the mapping that names it: a
    // mapping is never stored without its password.
    bool passwordsOk = true;
    std::string passwordError;
    wxXmlDocument doc;
    wxXmlNode* root = new wxXmlNode(wxXML_ELEMENT_NODE, kRoot);
    doc.SetRoot(root);
    wxXmlNode* lastServer = nullptr;
    for (const ServerSettings& record : servers)
    {
        if (record.m_mapMappedFolders.empty())
            continue;
        wxXmlNode* serverNode = new wxXmlNode(wxXML_ELEMENT_NODE, kServer);
        serverNode->AddAttribute(wxS("NameIP"), record.m_strNameIP);
        serverNode->AddAttribute(wxS("DisplayName"), record.m_strDisplayName);
        serverNode->AddAttribute(wxS("Status"), FormatStatus(record.m_nStatus));
        root->InsertChildAfter(serverNode, lastServer);
        lastServer = serverNode;

        wxXmlNode* lastMapping = nullptr;
        for (const auto& entry : record.m_mapMappedFolders)
        {
            const MappedFolderSettings& mapping = entry.second;
            const wxString pwdFile =
                MakePasswordFile(record, entry.first, mapping, passwordsOk, passwordError);
            passwordFiles.push_back(pwdFile);
            wxXmlNode* node = new wxXmlNode(wxXML_ELEMENT_NODE, kMapping);
            node->AddAttribute(wxS("Mailbox"), entry.first);
            node->AddAttribute(wxS("MailboxName"), mapping.m_strMailboxName);
            node->AddAttribute(wxS("PwdFileName"), pwdFile);
            node->AddAttribute(wxS("Folder"), mapping.m_strFolder);
            node->AddAttribute(wxS("Status"), FormatStatus(mapping.m_nStatus));
            serverNode->InsertChildAfter(node, lastMapping);
            lastMapping = node;
        }
    }

    if (!passwordsOk)
    {
        // The new password files the file does not name are taken back.
        RemovePasswordFilesOfRemovedMappings(passwordFiles, previousPasswordFiles);
        why = passwordError;
        return false;
    }

    wxLogNull noLog;
    wxMemoryOutputStream out;
    if (!doc.Save(out, 2))
    {
        RemovePasswordFilesOfRemovedMappings(passwordFiles, previousPasswordFiles);
        why = "the mapping cannot be put into XML";
        return false;
    }
    const wxStreamBuffer* buffer = out.GetOutputStreamBuffer();
    bytes.assign(static_cast<const char*>(buffer->GetBufferStart()), buffer->GetIntPosition());
    return true;
}

// How often a read that finds the mapping file replaced under it tries
// again: each writer replaces it once per update, so only a stream of
// updates outruns this many.
constexpr int kLatestReadTries = 50;

// What tells one version of a file from the next: writers never change it in
// place but replace it with a new file.
struct FileVersion
{
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec changed{};

    bool operator!=(const FileVersion& other) const
    {
        return exists != other.exists || device != other.device || inode != other.inode ||
               size != other.size || changed.tv_sec != other.changed.tv_sec ||
               changed.tv_nsec != other.changed.tv_nsec;
    }
};

FileVersion VersionAt(const std::string& path)
{
    FileVersion version;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0)
    {
        version.exists = true;
        version.device = st.st_dev;
        version.inode = st.st_ino;
        version.size = st.st_size;
        version.changed = st.st_ctim;
    }
    return version;
}

} // namespace

XMLReadWrite& XMLReadWrite::GetInstance()
{
    static XMLReadWrite instance;
    return instance;
}

XMLReadWrite::XMLReadWrite() : m_pMutex(new named_mutex(kMutexName))
{
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, true);
    m_strXMLFilePath = folder + wxFileName::GetPathSeparator() + kFileName;
}

XMLReadWrite::~XMLReadWrite() = default;

wxString XMLReadWrite::GetPasswordFilePath(const wxString& nameIP, const wxString& mailbox)
{
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, true);
    // The whole mailbox, and "_" escaped in the server's part: the first "_"
    // after "KVN_" ends the server, so that no two mappings share a file.
    return folder + wxFileName::GetPathSeparator() +
           FittingFileName(wxS("KVN_") + PlainNamePart(nameIP, wxS("_")) + wxS("_") + PlainNamePart(mailbox),
                           wxS(".viz"));
}

int XMLReadWrite::ReadServerSettingsFromXML(ServerSettingsList& servers, const kvnplatform::LockWait& wait)
{
    const NamedMutexHold hold(*m_pMutex, wait);
    if (!hold.Owned())
    {
        KVN_LOG_ERROR << "The mapping file " << m_strXMLFilePath << " is not read: " << hold.Cause();
        return kMappingFileLocked;
    }
    return ReadServerSettingsFromXML(m_strXMLFilePath, servers);
}

int XMLReadWrite::ReadLatestServerSettings(ServerSettingsList& servers, std::string* cause)
{
    // What stands at the lock's name is checked as a writer would find it,
    // so that a read says what would keep every writer out; the lock itself
    // is not taken (an flock belongs to the descriptor it was taken through:
    // closing this one releases nothing this process holds).
    int error = 0;
    std::string why = "the folder of its lock file cannot be made";
    const std::string lockPath = m_pMutex->LockPath();
    const int lockFd = lockPath.empty() ? -1 : kvnplatform::OpenLockFile(lockPath, error, why);
    if (lockFd < 0)
    {
        const std::string said = "the lock " + lockPath + " cannot be used: " + why;
        KVN_LOG_ERROR << "The mapping file " << m_strXMLFilePath << " is not read: " << said;
        if (cause)
            *cause = said;
        return kMappingFileLocked;
    }
    ::close(lockFd);

    const std::string path = kvnplatform::ToUtf8(m_strXMLFilePath);
    for (int tries = 1; tries <= kLatestReadTries; ++tries)
    {
        const FileVersion before = VersionAt(path);
        ServerSettingsList read;
        const int result = ReadServerSettingsFromXML(m_strXMLFilePath, read);
        // The same file from start to end: every password file it named was
        // there while it was read, as writers remove them only after the
        // file that stops naming them has replaced it.
        if (VersionAt(path) != before)
        {
            std::this_thread::yield();
            continue;
        }
        if (result == 0)
            servers.insert(servers.end(), read.begin(), read.end());
        else if (cause)
            *cause = std::string(ReadFailure(result).utf8_str());
        return result;
    }
    KVN_LOG_ERROR << "The mapping file " << m_strXMLFilePath
                  << " is not read: " << ReadFailure(kMappingFileChanging);
    if (cause)
        *cause = std::string(ReadFailure(kMappingFileChanging).utf8_str());
    return kMappingFileChanging;
}

wxString XMLReadWrite::ReadFailure(int result)
{
    switch (result)
    {
    case kMappingFileRefused:
        return wxString::Format("it is larger than %lld bytes", kMaxMappingFileSize);
    case kMappingFileDamaged:
        return wxS("it is cut short or damaged (not a mapping file); it is left as it is");
    case kMappingFileLocked:
        return wxS("its lock cannot be taken");
    case kMappingFileChanging:
        return wxS("it was replaced again and again while it was read; try again");
    default:
        return wxString();
    }
}

int XMLReadWrite::ReadServerSettingsFromXML(const wxString& path, ServerSettingsList& servers)
{
    wxXmlDocument doc;
    switch (LoadMappingDocument(path, doc))
    {
    case Loaded::Yes:
        break;
    case Loaded::Missing:
        KVN_LOG_ERROR << "File " << path << " does not exist";
        return 0;
    case Loaded::TooLarge:
        KVN_LOG_ERROR << "File " << path << " is refused: larger than " << kMaxMappingFileSize << " bytes";
        return kMappingFileRefused;
    case Loaded::No:
        KVN_LOG_ERROR << "File " << path << " is cut short or damaged: not a mapping file";
        return kMappingFileDamaged;
    }
    const wxXmlNode* root = doc.GetRoot();
    for (const wxXmlNode* serverNode = root->GetChildren(); serverNode; serverNode = serverNode->GetNext())
    {
        if (serverNode->GetType() != wxXML_ELEMENT_NODE || serverNode->GetName() != kServer)
            continue;
        ServerSettings record;
        record.m_strNameIP = serverNode->GetAttribute(wxS("NameIP"), wxString());
        record.m_strDisplayName = serverNode->GetAttribute(wxS("DisplayName"), wxString());
        record.m_nStatus = ReadStatus(serverNode);

        for (const wxXmlNode* node = serverNode->GetChildren(); node; node = node->GetNext())
        {
            if (node->GetType() != wxXML_ELEMENT_NODE || node->GetName() != kMapping)
                continue;
            const wxString mailbox = node->GetAttribute(wxS("Mailbox"), wxString());
            if (record.m_mapMappedFolders.count(mailbox) != 0)
                continue; // the first mapping of a mailbox stays

            MappedFolderSettings mapping;
            mapping.m_strPwdFileName = node->GetAttribute(wxS("PwdFileName"), wxString());
            if (!mapping.m_strPwdFileName.empty() &&
                !KVNHelper::ReadPassword(mapping.m_strPwdFileName, mapping.m_strPassword))
            {
                mapping.m_strPassword.clear();
                mapping.m_bPasswordUnreadable = true;
            }
            mapping.m_nStatus = ReadStatus(node);
            mapping.m_strMailboxName = node->GetAttribute(wxS("MailboxName"), wxString());
            mapping.m_strFolder = node->GetAttribute(wxS("Folder"), wxString());
            record.m_mapMappedFolders.emplace(mailbox, mapping);
        }
        servers.push_back(record);
    }
    return 0;
}

bool XMLReadWrite::WriteServerSettingsToXML(const ServerSettingsList& servers, std::string* cause,
                                            const kvnplatform::LockWait& wait)
{
    const auto replaceAll = [&servers](ServerSettingsList& current, std::string&)
    {
        current = servers;
        return true;
    };
    return Update(replaceAll, true, cause, wait);
}

bool XMLReadWrite::UpdateMapping(const MappingChange& change, std::string* cause,
                                 const kvnplatform::LockWait& wait)
{
    // A change is made on what the file holds: one that cannot be read is
    // said to be so and left as it is.
    return Update(change, false, cause, wait);
}

bool XMLReadWrite::Update(const MappingChange& change, bool keepDamagedAside, std::string* cause,
                          const kvnplatform::LockWait& wait)
{
    const wxString& path = m_strXMLFilePath;
    ServerSettingsList current;
    std::vector<wxString> previousPasswordFiles;
    std::vector<wxString> passwordFiles;
    kvnplatform::StoreUpdateSteps steps;
    steps.read = [&](std::string& why)
    {
        RemoveSavedPasswordFiles();
        RemoveWhatDeadWritersLeft(path);
        const int read = ReadServerSettingsFromXML(path, current);
        if (read != 0)
        {
            why = std::string(ReadFailure(read).utf8_str());
            return read == kMappingFileRefused ? kvnplatform::StoreReadState::Refused
                                               : kvnplatform::StoreReadState::Damaged;
        }
        return NamedPasswordFiles(path, previousPasswordFiles) == Loaded::Missing
                   ? kvnplatform::StoreReadState::Missing
                   : kvnplatform::StoreReadState::Read;
    };
    steps.apply = [&](std::string& bytes, bool&, std::string& error)
    {
        return change(current, error) &&
               MappingBytes(current, previousPasswordFiles, bytes, passwordFiles, error);
    };
    steps.done = [&](bool replaced)
    {
        if (replaced)
            RemovePasswordFilesOfRemovedMappings(previousPasswordFiles, passwordFiles);
        else
            RemovePasswordFilesOfRemovedMappings(passwordFiles, previousPasswordFiles);
    };
    kvnplatform::StoreUpdateOptions options;
    options.keepDamagedAside = keepDamagedAside;
    options.keepAccess = false;
    options.wait = wait;
    options.lock = [this](const kvnplatform::LockWait& lockWait,
                          std::string& notHeld) -> std::shared_ptr<void>
    {
        auto hold = std::make_shared<NamedMutexHold>(*m_pMutex, lockWait);
        if (hold->Owned())
            return hold;
        notHeld = hold->Cause();
        return nullptr;
    };
    const kvnplatform::StoreUpdateResult result =
        kvnplatform::UpdateStore(std::string(path.fn_str()), "the mapping file", steps, options);
    if (!result.ok)
    {
        KVN_LOG_ERROR << result.error;
        if (cause)
            *cause = result.error;
    }
    return result.ok;
}

void XMLReadWrite::RemoveSavedPasswordFiles()
{
    wxString folder;
    KVNHelper::GetPasswordDirectory(folder, false);
    wxLogNull noLog;
    wxDir dir;
    if (!wxFileName::DirExists(folder) || !dir.Open(folder))
    {
        KVN_LOG_ERROR << "password file " << folder << " does not exist or cannot access to be removed";
        return;
    }
    std::vector<wxString> doomed;
    wxString name;
    for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN); more;
         more = dir.GetNext(&name))
    {
        if (wxFileName(name).GetExt() == wxS("viz"))
            doomed.push_back(folder + wxFileName::GetPathSeparator() + name);
    }
    dir.Close();
    for (const wxString& path : doomed)
    {
        if (!wxRemoveFile(path))
            wxFileName::Rmdir(path);
    }
}

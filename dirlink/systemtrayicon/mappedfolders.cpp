#include "dirlink/systemtrayicon/mappedfolders.h"

#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/namedmutex.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/xml/xml.h>

const wxChar kMappingMutexName[] = wxS("KVN_XML_MUTEX");

namespace
{

// Holds the mapping file's mutex for one scope, so that no return path and
// no exception leaves it held for the engine and the mapping dialog.
class MappingFileLock
{
public:
    explicit MappingFileLock(named_mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MappingFileLock() { m_mutex.unlock(); }
    MappingFileLock(const MappingFileLock&) = delete;
    MappingFileLock& operator=(const MappingFileLock&) = delete;

private:
    named_mutex& m_mutex;
};

long DecimalAttribute(const wxXmlNode* node, const wxString& name)
{
    long value = 0;
    if (!node->GetAttribute(name).ToLong(&value))
        value = 0;
    return value;
}

bool IsListed(const MappedFolderList& entries, const wxString& folder)
{
    for (const MappedFolderEntry& entry : entries)
        if (entry.folder == folder)
            return true;
    return false;
}

} // namespace

wxString MappingFilePath()
{
    const wxString folder = KVNServicesUtil::GetConfigDirectory() + wxS("Dirlink");
    if (!wxFileName::DirExists(folder))
        wxFileName::Mkdir(folder, 0777, wxPATH_MKDIR_FULL);
    return folder + wxFileName::GetPathSeparator() + wxS("KVN_Dirlink.xml");
}

bool ParseMappingFile(const wxXmlDocument& document, MappedFolderList& entries)
{
    const wxXmlNode* root = document.GetRoot();
    if (root == nullptr || root->GetName() != wxS("Dirlink"))
        return false;
    bool warned = false;
    for (const wxXmlNode* server = root->GetChildren(); server; server = server->GetNext())
    {
        if (server->GetType() != wxXML_ELEMENT_NODE || server->GetName() != wxS("Torvo"))
            continue;
        const wxString displayName = server->GetAttribute(wxS("DisplayName"));
        const long serverStatus = DecimalAttribute(server, wxS("Status"));
        for (const wxXmlNode* mapped = server->GetChildren(); mapped; mapped = mapped->GetNext())
        {
            if (mapped->GetType() != wxXML_ELEMENT_NODE || mapped->GetName() != wxS("MappedFolder"))
                continue;
            MappedFolderEntry entry;
            entry.displayName = displayName;
            entry.serverStatus = serverStatus;
            entry.mailboxName = mapped->GetAttribute(wxS("MailboxName"));
            entry.folder = mapped->GetAttribute(wxS("Folder"));
            entry.folderStatus = DecimalAttribute(mapped, wxS("Status"));
            if (IsListed(entries, entry.folder))
                continue;
            if (entries.size() >= kMaxListedFolders)
            {
                // More would take command ids of the menu's own items.
                if (!warned)
                    KVN_LOG_WARNING << "More than " << static_cast<unsigned long>(kMaxListedFolders)
                                    << " mapped folders; the menu lists the first ones";
                warned = true;
                continue;
            }
            entries.push_back(entry);
        }
    }
    return true;
}

MappedFolderList ReadMappedFolders(const wxString& path, named_mutex& mutex)
{
    MappedFolderList entries;
    MappingFileLock hold(mutex);
    if (!wxFileName::FileExists(path))
        return entries;
    wxXmlDocument document;
    {
        // A malformed file only means no folders: no error box.
        wxLogNull quiet;
        if (!document.Load(path, wxS("UTF-8")))
        {
            KVN_LOG_DEBUG << "The mapping file " << path << " cannot be read";
            return entries;
        }
    }
    ParseMappingFile(document, entries);
    return entries;
}

wxString FolderMenuLabel(const wxString& folder)
{
    wxString label = wxFileName(folder).GetName();
    if (label.empty())
        label = folder;
    label.Replace(wxS("&"), wxS("&&"));
    return label;
}

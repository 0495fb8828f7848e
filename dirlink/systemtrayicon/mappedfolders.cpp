/*
 * Turns the mapping file into a flat list of folders for the menu. ReadMappedFolders takes the
 * mutex, opens the file and hands a read callback to ParseMappingFile, which feeds Expat block by
 * block; FolderCollector receives the element events and appends to the caller's list. The mutex
 * stays held until parsing is over, so the list comes from one locked pass. A failure leaves the
 * list empty, while reaching the size limit ends the parse early and still counts as success.
 */
#include "dirlink/systemtrayicon/mappedfolders.h"

#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/namedmutex.h"

#include <wx/filename.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const wxChar kMappingMutexName[] = wxS("KVN_XML_MUTEX");

namespace
{

// The folders of the text as the parser meets them: servers are the root's
// "Torvo" children, mappings their "MappedFolder" children.
class FolderCollector
{
public:
    // Expat keeps this object's address as its user data, so the collector must stay in place for
    // as long as the parser is fed.
    FolderCollector(XML_Parser parser, MappedFolderList& entries) : m_parser(parser), m_entries(entries)
    {
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, &FolderCollector::OnStart, &FolderCollector::OnEnd);
    }

    bool WrongRoot() const { return m_wrongRoot; }
    bool Complete() const { return m_complete; }

private:
    static void OnStart(void* self, const XML_Char* name, const XML_Char** attributes)
    {
        static_cast<FolderCollector*>(self)->Start(name, attributes);
    }
    static void OnEnd(void* self, const XML_Char*)
    {
        FolderCollector& collector = *static_cast<FolderCollector*>(self);
        // Inside a server the depth is 2, so its end tag brings it to 1 and later elements no
        // longer count as its children. A folder's end tag only goes from 3 to 2.
        if (--collector.m_depth == 1)
            collector.m_inServer = false;
    }

    static wxString Attribute(const XML_Char** attributes, const char* name)
    {
        // Expat passes names and values alternately, ended by a null name, hence the step of two.
        // An absent attribute gives an empty string.
        for (const XML_Char** at = attributes; at[0]; at += 2)
        {
            if (std::strcmp(at[0], name) == 0)
                return wxString::FromUTF8(at[1]);
        }
        return wxString();
    }

    static long DecimalAttribute(const XML_Char** attributes, const char* name)
    {
        long value = 0;
        // Missing or non-numeric text counts as 0; the reset matters because a failed conversion
        // may still have changed the value.
        if (!Attribute(attributes, name).ToLong(&value))
            value = 0;
        return value;
    }

    void Start(const XML_Char* name, const XML_Char** attributes)
    {
        // The depth before this element is counted: 0 for the root, 1 for a server, 2 for a
        // folder. Deeper elements are counted but otherwise ignored, which keeps the end tags in
        // step.
        const int depth = m_depth++;
        if (depth == 0 && std::strcmp(name, "Dirlink") != 0)
        {
            m_wrongRoot = true;
            XML_StopParser(m_parser, XML_FALSE);
        }
        else if (depth == 1)
        {
            m_inServer = std::strcmp(name, "Torvo") == 0;
            if (m_inServer)
            {
                // Kept for the folders that follow, as a folder's event carries only its own
                // attributes.
                m_displayName = Attribute(attributes, "DisplayName");
                m_serverStatus = DecimalAttribute(attributes, "Status");
            }
        }
        else if (depth == 2 && m_inServer && std::strcmp(name, "MappedFolder") == 0)
        {
            AddFolder(attributes);
        }
    }

    void AddFolder(const XML_Char** attributes)
    {
        MappedFolderEntry entry;
        entry.displayName = m_displayName;
        entry.serverStatus = m_serverStatus;
        entry.mailboxName = Attribute(attributes, "MailboxName");
        entry.folder = Attribute(attributes, "Folder");
        entry.folderStatus = DecimalAttribute(attributes, "Status");
        // Duplicates are dropped before the limit is checked, so a repeated folder never ends the
        // parse. With ids 4000 to 4999 the limit is 1000, and only the 1001st distinct folder
        // does.
        if (m_listed.count(entry.folder))
            return;
        if (m_entries.size() >= kMaxListedFolders)
        {
            // More would take command ids of the menu's own items; the rest
            // of the file is not read.
            KVN_LOG_WARNING << "More than " << static_cast<unsigned long>(kMaxListedFolders)
                            << " mapped folders; the menu lists the first ones";
            // Stopping makes XML_Parse report an error; this flag lets ParseMappingFile tell a
            // full list from malformed text.
            m_complete = true;
            XML_StopParser(m_parser, XML_FALSE);
            return;
        }
        m_listed.insert(entry.folder);
        m_entries.push_back(entry);
    }

    XML_Parser m_parser;
    MappedFolderList& m_entries;
    std::set<wxString> m_listed;
    int m_depth = 0;
    bool m_inServer = false;
    wxString m_displayName;
    long m_serverStatus = 0;
    bool m_wrongRoot = false;
    bool m_complete = false;
};

} // namespace

wxString MappingFilePath()
{
    const wxString folder = KVNServicesUtil::GetConfigDirectory() + wxS("Dirlink");
    if (!wxFileName::DirExists(folder))
        wxFileName::Mkdir(folder, 0777, wxPATH_MKDIR_FULL);
    // "Dirlink" is appended without a separator above, so the configuration directory must already
    // end in one.
    return folder + wxFileName::GetPathSeparator() + wxS("KVN_Dirlink.xml");
}

bool ParseMappingFile(const MappingTextSource& source, MappedFolderList& entries)
{
    entries.clear();
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser)
        return false;
    FolderCollector collector(parser, entries);
    bool ok = true;
    char buffer[65536];
    for (;;)
    {
        const long got = source(buffer, sizeof buffer);
        if (got < 0)
        {
            ok = false;
            break;
        }
        // The empty block at the end is passed on too, marked as final: only then does Expat
        // report elements left open.
        if (XML_Parse(parser, buffer, static_cast<int>(got), got == 0 ? XML_TRUE : XML_FALSE) !=
            XML_STATUS_OK)
        {
            ok = collector.Complete();
            break;
        }
        if (got == 0)
            break;
    }
    XML_ParserFree(parser);
    if (!ok || collector.WrongRoot())
    {
        // Folders collected before the error are dropped, so a damaged file never gives a partial
        // list.
        entries.clear();
        return false;
    }
    return true;
}

bool ParseMappingText(const std::string& text, MappedFolderList& entries)
{
    std::size_t offset = 0;
    return ParseMappingFile(
        [&](char* buffer, std::size_t size)
        {
            // At the end of the text this is 0, which signals the end. A text of 70000 bytes is
            // given as 65536, 4464 and then 0.
            const std::size_t count = std::min(size, text.size() - offset);
            std::memcpy(buffer, text.data() + offset, count);
            offset += count;
            return static_cast<long>(count);
        },
        entries);
}

MappedFolderList ReadMappedFolders(const wxString& path, named_mutex& mutex,
                                   const kvnplatform::LockWait& wait, std::string* notTaken)
{
    MappedFolderList entries;
    const std::string native(path.fn_str());
    // No return path and no exception leaves the mutex held for the engine
    // and the mapping dialog.
    const NamedMutexHold hold(mutex, wait);
    if (!hold.Owned())
    {
        if (notTaken)
            *notTaken = hold.Cause();
        KVN_LOG_ERROR << "The mapping file " << path << " is not read: " << hold.Cause();
        return entries;
    }
    // Only a regular file is read, and nothing waits on what is not one.
    const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return entries;
    struct stat info;
    // The open descriptor is checked, not the path, so the file examined is the one that is read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        return entries;
    }
    const bool read = ParseMappingFile(
        [fd](char* buffer, std::size_t size)
        {
            ssize_t got;
            // A read interrupted by a signal is repeated; otherwise its negative result would
            // discard the whole list.
            while ((got = ::read(fd, buffer, size)) < 0 && errno == EINTR)
            {
            }
            return static_cast<long>(got);
        },
        entries);
    ::close(fd);
    if (!read)
        KVN_LOG_DEBUG << "The mapping file " << path << " cannot be read";
    return entries;
}

wxString FolderMenuLabel(const wxString& folder)
{
    // "/data/R&D.old" gives "R&D", shown through "R&&D". A path ending in a separator has no name
    // part, so the whole path is used.
    wxString label = wxFileName(folder).GetName();
    if (label.empty())
        label = folder;
    label.Replace(wxS("&"), wxS("&&"));
    return label;
}

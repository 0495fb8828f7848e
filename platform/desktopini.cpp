#include "platform/desktopini.h"

#include "platform/atomicfile.h"
#include "platform/textconv.h"

#include <wx/filename.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvnplatform
{

namespace
{

// How a file's text is stored, told by its byte-order mark.
enum class Encoding
{
    Utf8,
    Utf8WithMark,
    Utf16LittleEndian,
    Utf16BigEndian,
};

struct IniText
{
    std::vector<wxString> lines; // without line ends
    wxString eol = wxS("\n");
    Encoding encoding = Encoding::Utf8; // kept when the file is written back
};

const char kUtf8Mark[] = "\xEF\xBB\xBF";
const char kUtf16LittleEndianMark[] = "\xFF\xFE";
const char kUtf16BigEndianMark[] = "\xFE\xFF";

bool StartsWith(const std::string& bytes, const char* mark, size_t length)
{
    return bytes.size() >= length && bytes.compare(0, length, mark, length) == 0;
}

// The text of a file's bytes and how it was stored; false when they are
// neither UTF-8 nor, after its mark, UTF-16 (a surrogate left alone, an odd
// number of bytes).
bool DecodeIni(const std::string& bytes, wxString& text, Encoding& encoding)
{
    size_t skip = 0;
    const wxMBConv* conv = nullptr;
    wxMBConvUTF16LE littleEndian;
    wxMBConvUTF16BE bigEndian;
    encoding = Encoding::Utf8;
    if (StartsWith(bytes, kUtf8Mark, 3))
    {
        encoding = Encoding::Utf8WithMark;
        skip = 3;
    }
    else if (StartsWith(bytes, kUtf16LittleEndianMark, 2))
    {
        encoding = Encoding::Utf16LittleEndian;
        conv = &littleEndian;
        skip = 2;
    }
    else if (StartsWith(bytes, kUtf16BigEndianMark, 2))
    {
        encoding = Encoding::Utf16BigEndian;
        conv = &bigEndian;
        skip = 2;
    }
    const size_t length = bytes.size() - skip;
    if (length == 0)
    {
        text.clear();
        return true;
    }
    if (!conv)
    {
        text = wxString::FromUTF8(bytes.data() + skip, length);
        return !text.empty();
    }
    if (length % 2 != 0)
        return false;
    text = wxString(bytes.data() + skip, *conv, length);
    return !text.empty();
}

// The bytes of text as the encoding stores it, with its mark; false when the
// text cannot be stored so.
bool EncodeIni(const wxString& text, Encoding encoding, std::string& bytes)
{
    if (encoding == Encoding::Utf8 || encoding == Encoding::Utf8WithMark)
    {
        bytes = (encoding == Encoding::Utf8WithMark ? std::string(kUtf8Mark) : std::string()) + ToUtf8(text);
        return true;
    }
    wxMBConvUTF16LE littleEndian;
    wxMBConvUTF16BE bigEndian;
    const bool little = encoding == Encoding::Utf16LittleEndian;
    const wxMBConv& conv = little ? static_cast<const wxMBConv&>(littleEndian) : bigEndian;
    const wxWCharBuffer wide = text.wc_str();
    const size_t needed = conv.FromWChar(nullptr, 0, wide.data(), text.length());
    if (needed == wxCONV_FAILED)
        return false;
    std::string encoded(needed, '\0');
    if (needed != 0 && conv.FromWChar(&encoded[0], needed, wide.data(), text.length()) == wxCONV_FAILED)
        return false;
    bytes = std::string(little ? kUtf16LittleEndianMark : kUtf16BigEndianMark, 2) + encoded;
    return true;
}

// Why a file's text cannot be read: empty when it can.
const char* const kNotText = "it is neither UTF-8 nor UTF-16 with its byte-order mark";

bool LoadIni(const wxString& path, IniText& ini, wxString* refusal = nullptr)
{
    // Never read through a link: what it points to is not this folder's file.
    const int fd = ::open(ToUtf8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        // A link at the name is replaced by the file, never followed.
        if (refusal && errno != ENOENT && errno != ELOOP)
            *refusal = wxString::Format("it cannot be opened (%s)", std::strerror(errno));
        return false;
    }
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxProfileFileSize;
    std::string bytes;
    char chunk[4096];
    // Bounded also when the file grows while it is read.
    while (ok)
    {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
        {
            ok = got == 0;
            break;
        }
        bytes.append(chunk, static_cast<size_t>(got));
        ok = bytes.size() <= static_cast<size_t>(kMaxProfileFileSize);
    }
    ::close(fd);
    if (!ok)
    {
        if (refusal)
            *refusal = wxS("it cannot be read whole (not a file, unreadable or too large)");
        return false;
    }
    // A file in an encoding its bytes do not tell is not ours to rewrite.
    wxString text;
    if (!DecodeIni(bytes, text, ini.encoding))
    {
        if (refusal)
            *refusal = kNotText;
        return false;
    }
    if (text.Find(wxS("\r\n")) != wxNOT_FOUND)
        ini.eol = wxS("\r\n");
    wxString line;
    for (wxUniChar c : text)
    {
        if (c == '\n')
        {
            ini.lines.push_back(line);
            line.clear();
        }
        else if (c != '\r')
        {
            line += c;
        }
    }
    if (!line.empty())
        ini.lines.push_back(line);
    return true;
}

// The section name of a "[name]" line.
bool SectionOf(const wxString& line, wxString& name)
{
    const wxString t = wxString(line).Trim(true).Trim(false);
    if (t.length() < 2 || t[0] != '[' || t.Last() != ']')
        return false;
    name = t.Mid(1, t.length() - 2).Trim(true).Trim(false);
    return true;
}

// The key and value of a "key=value" line.
bool KeyOf(const wxString& line, wxString& key, wxString& value)
{
    const wxString t = wxString(line).Trim(false);
    if (t.empty() || t[0] == ';' || t[0] == '#')
        return false;
    const size_t eq = t.find('=');
    if (eq == wxString::npos)
        return false;
    key = t.Left(eq).Trim(true);
    value = t.Mid(eq + 1).Trim(true).Trim(false);
    return true;
}

// Index range [first, end) of the lines inside the section, first pointing at
// the header line; false when the section is missing.
bool FindSection(const IniText& ini, const wxString& section, size_t& header, size_t& end)
{
    for (size_t i = 0; i < ini.lines.size(); ++i)
    {
        wxString name;
        if (!SectionOf(ini.lines[i], name) || name.CmpNoCase(section) != 0)
            continue;
        header = i;
        end = i + 1;
        while (end < ini.lines.size() && !SectionOf(ini.lines[end], name))
            ++end;
        return true;
    }
    return false;
}

bool HasLineBreak(const wxString& text)
{
    return text.find_first_of(wxS("\r\n")) != wxString::npos;
}

} // namespace

FolderIniLock::FolderIniLock(int folderFd) : FolderIniLock(folderFd, LockWait())
{
}

FolderIniLock::FolderIniLock(int folderFd, const LockWait& wait) : m_fd(folderFd)
{
    // The folder's path, for the line that tells the wait.
    char shown[4096];
    const ssize_t length =
        ::readlink(("/proc/self/fd/" + std::to_string(folderFd)).c_str(), shown, sizeof shown - 1);
    const std::string folder = length > 0 ? std::string(shown, static_cast<size_t>(length))
                                          : "the folder open at descriptor " + std::to_string(folderFd);
    m_held = TakeFileLock(m_fd, folder, wait, m_holder) == 0;
}

FolderIniLock::~FolderIniLock()
{
    if (m_held)
        ::flock(m_fd, LOCK_UN);
}

bool IsProfileFileTooLarge(const wxString& path)
{
    wxLogNull noLog;
    const wxULongLong size = wxFileName::GetSize(path);
    return size != wxInvalidSize && size > static_cast<unsigned long long>(kMaxProfileFileSize);
}

bool WriteProfileString(const wxString& section, const wxString& key, const wxString& value,
                        const wxString& path)
{
    // A line break would turn one value into further lines of the file.
    if (section.empty() || key.empty() || HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
        key.find('=') != wxString::npos)
        return false;

    IniText ini;
    struct stat st;
    // A link in the file's place is replaced by the file, never followed;
    // anything else that is not a file, and a read-only file, is left alone.
    if (::lstat(ToUtf8(path).c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
        (!S_ISREG(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || !LoadIni(path, ini)))
        return false;

    const wxString entry = key + wxS("=") + value;
    size_t header = 0;
    size_t end = 0;
    if (!FindSection(ini, section, header, end))
    {
        ini.lines.push_back(wxS("[") + section + wxS("]"));
        ini.lines.push_back(entry);
    }
    else
    {
        bool replaced = false;
        for (size_t i = header + 1; i < end && !replaced; ++i)
        {
            wxString k, v;
            if (KeyOf(ini.lines[i], k, v) && k.CmpNoCase(key) == 0)
            {
                ini.lines[i] = entry;
                replaced = true;
            }
        }
        if (!replaced)
        {
            // After the section's last non-blank line.
            size_t at = end;
            while (at > header + 1 && wxString(ini.lines[at - 1]).Trim(true).Trim(false).empty())
                --at;
            ini.lines.insert(ini.lines.begin() + static_cast<std::ptrdiff_t>(at), entry);
        }
    }

    wxString text;
    for (const wxString& line : ini.lines)
        text += line + ini.eol;

    // Whole or not at all: a reader never sees half a file.
    std::string bytes;
    return EncodeIni(text, ini.encoding, bytes) && WriteFileReplacing(ToUtf8(path), bytes);
}

wxString ProfileFileRefusal(const wxString& path)
{
    IniText ini;
    wxString refusal;
    LoadIni(path, ini, &refusal);
    return refusal;
}

wxString GetProfileString(const wxString& section, const wxString& key, const wxString& defaultValue,
                          const wxString& path, size_t maxChars)
{
    IniText ini;
    wxString result = defaultValue;
    size_t header = 0;
    size_t end = 0;
    if (LoadIni(path, ini) && FindSection(ini, section, header, end))
    {
        for (size_t i = header + 1; i < end; ++i)
        {
            wxString k, v;
            if (KeyOf(ini.lines[i], k, v) && k.CmpNoCase(key) == 0)
            {
                if (v.length() >= 2 && v[0] == '"' && v.Last() == '"')
                    v = v.Mid(1, v.length() - 2);
                result = v;
                break;
            }
        }
    }
    if (maxChars > 0 && result.length() >= maxChars)
        result.Truncate(maxChars - 1);
    return result;
}

} // namespace kvnplatform

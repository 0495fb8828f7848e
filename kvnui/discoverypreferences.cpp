#include "kvnui/discoverypreferences.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvnservices/configfile.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/atomicfile.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

const char* const DiscoveryPreferences::kEmptyAddress = " . . . ";

namespace
{

bool IsAddressOrDefault(const std::string& text)
{
    return text == DiscoveryPreferences::kEmptyAddress ||
           KVNServicesUtil::isValidIPv4AddressFormat(wxString::FromUTF8(text.data(), text.size()));
}

// The archive reader sizes each string by the length the file gives before
// it reads a byte. Walks the archive's layout (header text, library version,
// tracking and class version, then the four texts) and cuts the bytes before
// the first length that runs past the end, so that reading fails there
// instead of allocating it.
std::string CutAtOversizedString(const std::string& bytes)
{
    std::istringstream in(bytes);
    auto skipString = [&]()
    {
        in >> std::ws;
        const std::streamoff start = in.tellg();
        std::size_t size = 0;
        if (!(in >> size))
            return false;
        in.get(); // the separating blank
        const std::streamoff left = static_cast<std::streamoff>(bytes.size()) - in.tellg();
        if (!in || static_cast<unsigned long long>(left) < size)
        {
            in.clear();
            in.seekg(start);
            return false;
        }
        in.seekg(static_cast<std::streamoff>(size), std::ios::cur);
        return true;
    };
    auto skipNumber = [&]()
    {
        unsigned long long value = 0;
        return static_cast<bool>(in >> value);
    };
    bool whole = skipString() && skipNumber() && skipNumber() && skipNumber();
    for (int k = 0; whole && k < 4; ++k)
        whole = skipString();
    if (whole)
        return bytes;
    in.clear();
    const std::streamoff cut = in.tellg();
    if (cut < 0)
        return bytes;
    return bytes.substr(0, static_cast<size_t>(cut));
}

bool ReadSmallFile(const std::string& path, std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info;
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
              info.st_size <= static_cast<off_t>(DiscoveryPreferences::kMaxFileSize);
    if (ok)
    {
        char buffer[DiscoveryPreferences::kMaxFileSize + 1];
        size_t total = 0;
        for (;;)
        {
            const ssize_t got = ::read(fd, buffer + total, sizeof buffer - total);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
            {
                ok = got == 0;
                break;
            }
            total += static_cast<size_t>(got);
            if (total == sizeof buffer)
            {
                ok = false; // grew past the limit while being read
                break;
            }
        }
        if (ok)
            bytes.assign(buffer, total);
    }
    ::close(fd);
    return ok;
}

// A value no file can give: a zero byte is never part of an address.
const std::string kUnread("\0unread", 7);

enum class FileState
{
    Read,
    Missing,
    NotAFile, // a folder or the like: never replaced
    Unreadable
};

// What stands at path, with its bytes when it is a file that could be read.
FileState ReadFileBytes(const std::string& path, std::string& bytes)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? FileState::Missing : FileState::NotAFile;
    if (ReadSmallFile(path, bytes))
        return FileState::Read;
    // Only a regular file is moved aside; a link to something else is left.
    return S_ISREG(info.st_mode) ? FileState::Unreadable : FileState::NotAFile;
}

} // namespace

DiscoveryPreferences::DiscoveryPreferences()
    : rangeFrom(kEmptyAddress), rangeTo(kEmptyAddress), subnetAddress(kEmptyAddress),
      subnetMask(kEmptyAddress)
{
    filePath = KVNDataSource::Get().GetConfig()->GetConfigDirectory() + wxS("DiscoveryPreferences");
    Load();
}

DiscoveryPreferences::~DiscoveryPreferences()
{
    try
    {
        Save();
    }
    catch (...)
    {
        // A file that cannot be written keeps its old content.
    }
}

std::string DiscoveryPreferences::ToArchiveText() const
{
    std::ostringstream out;
    {
        boost::archive::text_oarchive archive(out);
        archive << *this;
    }
    return out.str();
}

std::array<std::string*, 4> DiscoveryPreferences::Texts()
{
    return {&rangeFrom, &rangeTo, &subnetAddress, &subnetMask};
}

void DiscoveryPreferences::FromArchiveText(const std::string& bytes)
{
    ReadTexts(bytes);
}

std::array<bool, 4> DiscoveryPreferences::ReadTexts(const std::string& bytes)
{
    const std::array<std::string*, 4> texts = Texts();
    std::array<std::string, 4> before;
    for (size_t k = 0; k < texts.size(); ++k)
        before[k] = std::exchange(*texts[k], kUnread);
    try
    {
        std::istringstream in(CutAtOversizedString(bytes));
        boost::archive::text_iarchive archive(in);
        archive >> *this;
    }
    catch (...)
    {
        // Damage keeps what was read before it.
    }
    std::array<bool, 4> given{};
    for (size_t k = 0; k < texts.size(); ++k)
    {
        if (*texts[k] == kUnread)
            *texts[k] = before[k];
        else if (!IsAddressOrDefault(*texts[k]))
            *texts[k] = kEmptyAddress;
        else
            given[k] = true;
    }
    return given;
}

void DiscoveryPreferences::Load()
{
    const std::string path(filePath.utf8_str());
    std::string bytes;
    if (ReadFileBytes(path, bytes) != FileState::Read)
        return;
    const std::array<bool, 4> given = ReadTexts(bytes);
    const std::array<std::string*, 4> texts = Texts();
    for (size_t k = 0; k < texts.size(); ++k)
        if (given[k])
            m_fromFile[k] = *texts[k];
}

void DiscoveryPreferences::Save()
{
    const std::string path(filePath.utf8_str());
    // Read again, change and replace under the lock, so that no other
    // process writes between this read and this replacement.
    kvnplatform::FileUpdateLock update(path);
    if (!update.Held())
        return;
    const std::array<std::string*, 4> texts = Texts();
    std::array<std::string, 4> mine;
    for (size_t k = 0; k < texts.size(); ++k)
        mine[k] = *texts[k];
    std::string bytes;
    FileState state = ReadFileBytes(path, bytes);
    if (state == FileState::NotAFile)
        return;
    if (state == FileState::Read)
    {
        if (ReadTexts(bytes) == std::array<bool, 4>{true, true, true, true})
        {
            // The file's texts, but where this instance holds one of its own.
            for (size_t k = 0; k < texts.size(); ++k)
                if (!m_fromFile[k] || *m_fromFile[k] != mine[k])
                    *texts[k] = mine[k];
            const std::string updated = ToArchiveText();
            if (updated != bytes)
                kvnplatform::WriteFileReplacing(path, updated);
            return;
        }
        for (size_t k = 0; k < texts.size(); ++k)
            *texts[k] = mine[k];
        state = FileState::Unreadable;
    }
    // A file that cannot be read whole is moved out of the way, never written over.
    if (state == FileState::Unreadable && ConfigFile::KeepAside(filePath).empty())
        return;
    kvnplatform::WriteFileReplacing(path, ToArchiveText());
}

#include "kvnui/discoverypreferences.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvnservices/kvnservicesutil.h"
#include "platform/atomicfile.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sstream>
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

void DiscoveryPreferences::FromArchiveText(const std::string& bytes)
{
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
    for (std::string* text : {&rangeFrom, &rangeTo, &subnetAddress, &subnetMask})
        if (!IsAddressOrDefault(*text))
            *text = kEmptyAddress;
}

void DiscoveryPreferences::Load()
{
    const std::string path(filePath.utf8_str());
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0)
        return;
    std::string bytes;
    if (!ReadSmallFile(path, bytes))
        return;
    FromArchiveText(bytes);
}

void DiscoveryPreferences::Save() const
{
    kvnplatform::WriteFileReplacing(std::string(filePath.utf8_str()), ToArchiveText());
}

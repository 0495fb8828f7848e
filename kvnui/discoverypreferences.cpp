#include "kvnui/discoverypreferences.h"

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvnservices/kvnservicesutil.h"
#include "kvnservices/kvnlogger.h"
#include "platform/storeupdate.h"

#include <boost/archive/text_iarchive.hpp>
#include <boost/archive/text_oarchive.hpp>

#include <sstream>
#include <utility>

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

// A value no file can give: a zero byte is never part of an address.
const std::string kUnread("\0unread", 7);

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
        std::string error;
        if (!Save(error))
            KVN_LOG_ERROR << wxString::FromUTF8(error);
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
    // A read changes nothing: a damaged file gives what it holds before the
    // damage and stays where it is.
    std::string bytes, why;
    if (kvnplatform::ReadStoreFile(std::string(filePath.utf8_str()), kMaxFileSize, bytes, why) ==
        kvnplatform::StoreReadState::Read)
        ReadTexts(bytes);
    const std::array<std::string*, 4> texts = Texts();
    for (size_t k = 0; k < texts.size(); ++k)
        m_start[k] = *texts[k];
}

bool DiscoveryPreferences::Save(std::string& error)
{
    using kvnplatform::StoreReadState;
    const std::string path(filePath.utf8_str());
    const std::array<std::string*, 4> texts = Texts();
    std::array<std::string, 4> mine;
    std::array<bool, 4> changed{};
    bool anyChanged = false;
    for (size_t k = 0; k < texts.size(); ++k)
    {
        mine[k] = *texts[k];
        changed[k] = mine[k] != m_start[k];
        anyChanged = anyChanged || changed[k];
    }
    StoreReadState state = StoreReadState::Missing;
    std::string onDisk;
    kvnplatform::StoreUpdateSteps steps;
    steps.read = [&](std::string& why)
    {
        for (std::string* text : texts)
            *text = kEmptyAddress;
        state = kvnplatform::ReadStoreFile(path, kMaxFileSize, onDisk, why);
        if (state == StoreReadState::Read && ReadTexts(onDisk) != std::array<bool, 4>{true, true, true, true})
        {
            why = "it does not hold the four addresses";
            state = StoreReadState::Damaged;
        }
        return state;
    };
    steps.apply = [&](std::string& bytes, bool& unchanged, std::string&)
    {
        // Only the texts this instance changed: the others stay as the file has them.
        for (size_t k = 0; k < texts.size(); ++k)
            if (changed[k])
                *texts[k] = mine[k];
        bytes = ToArchiveText();
        unchanged = (state == StoreReadState::Read && bytes == onDisk) ||
                    (state == StoreReadState::Damaged && !anyChanged);
        return !unchanged;
    };
    const kvnplatform::StoreUpdateResult result =
        kvnplatform::UpdateStore(path, "the discovery preferences", steps);
    if (!result.ok)
    {
        // The instance keeps its texts, and its changes for a later save.
        for (size_t k = 0; k < texts.size(); ++k)
            *texts[k] = mine[k];
        error = result.error;
        return false;
    }
    for (size_t k = 0; k < texts.size(); ++k)
        m_start[k] = *texts[k];
    if (result.damaged)
        KVN_LOG_ERROR << wxString::FromUTF8(result.error);
    return true;
}

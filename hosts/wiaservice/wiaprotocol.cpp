/*
 * Carries JSON messages over a local socket, one per line, and converts device properties to and
 * from JSON. Outgoing data passes from PropertyToJson or ValueToJson through ToLine to SendLine.
 * Incoming bytes are cut into lines by ReadLineWithin, parsed by FromLine, and then checked member
 * by member through Members or IsAnswer before their values are used. The caller keeps one receive
 * buffer per connection and passes it to every read, since it may already hold the start of the
 * next message.
 */
#include "hosts/wiaservice/wiaprotocol.h"

#include "platform/com/taskmemory.h"
#include "platform/ownfolder.h"
#include "platform/programdata.h"

#include <wx/filename.h>
#include <wx/log.h>

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wiaprotocol
{

std::string ConfigDirectory()
{
    // The data folder may not exist yet either (a new SYSTEMDRIVE, a user's
    // first run): made with its parents, each through the walk that checks
    // the way, and only on a way of this user's own (IsPathOfItsOwn tells
    // a caller that needs one).
    const std::string data = kvnplatform::ProgramDataFolder().utf8_string();
    kvnplatform::MakePathOfItsOwn(data, nullptr, 0777);
    // Joined without a separator, so the data folder's path has to end in '/'. The folder is for
    // its owner alone, as the service's socket lies in it. The path is returned even when a folder
    // could not be made.
    const std::string folder = data + "Kavenna/";
    kvnplatform::MakePathOfItsOwn(folder, nullptr, 0700);
    return folder;
}

std::string DefaultSocketPath()
{
    return ConfigDirectory() + "wiaservice.sock";
}

bool SendLine(int fd, const std::string& line)
{
    // The line must hold no '\n' of its own, or the other side would read it as two messages;
    // ToLine gives such lines.
    std::string data = line;
    data.push_back('\n');
    std::size_t sent = 0;
    while (sent < data.size())
    {
        // send may take only part of the data, so the loop continues from what went out.
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadLine(int fd, std::string& buffer, std::string& line)
{
    // Waits without a time limit. A closed connection and an overlong line both come back as
    // false; use ReadLineWithin where the difference matters.
    return ReadLineWithin(fd, buffer, line, kMaxAnswerLine, -1) == LineResult::Line;
}

int WaitReadable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;)
    {
        // Worked out anew on each round, so a wait broken off by a signal does not start its full
        // time again. With 0.4 ms left the count is 0 and poll waits 1 ms; once the deadline is a
        // full millisecond past, the count is negative and poll is not called.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // Rounded up, so that the deadline has passed when it says so.
        const int ready = left.count() >= 0 ? ::poll(&waiting, 1, static_cast<int>(left.count()) + 1) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        // A hang-up or socket error also makes poll return more than 0, so 1 means that recv will
        // not block, not that data has come.
        return ready > 0 ? 1 : ready;
    }
}

LineResult ReadLineWithin(int fd, std::string& buffer, std::string& line, std::size_t maxLength,
                          int timeoutMs)
{
    // One deadline for the whole line: a peer that sends a byte now and then does not extend it.
    // Unused when timeoutMs is negative.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // The buffer is searched before the socket is touched, as one recv can bring several
        // lines. With "a\nb\n" in it, this call returns "a" and the next returns "b" without
        // reading.
        const std::size_t end = buffer.find('\n');
        if (end != std::string::npos)
        {
            // A longer line can already be waiting in the buffer when an earlier call had a larger
            // limit. TooLong leaves the buffer as it is, so repeating the call gives the same
            // answer.
            if (end > maxLength)
                return LineResult::TooLong;
            line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return LineResult::Line;
        }
        if (buffer.size() > maxLength)
            return LineResult::TooLong;
        if (timeoutMs >= 0)
        {
            const int ready = WaitReadable(fd, deadline);
            if (ready == 0)
                return LineResult::TimedOut;
            if (ready < 0)
                return LineResult::Closed;
        }
        // Never more than the rest of a line of maxLength and its end.
        char chunk[4096];
        // With maxLength 10 and an empty buffer the room is 11: ten characters and their '\n' fit,
        // while eleven without an end are TooLong on the next round. The size check above keeps
        // the room at 1 or more, so a recv of 0 can only mean that the connection ended.
        const std::size_t room = std::min(sizeof(chunk), maxLength + 1 - buffer.size());
        const ssize_t n = ::recv(fd, chunk, room, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return LineResult::Closed;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::string ToLine(const Json::Value& value)
{
    // One writer and one reader per thread: a transfer sends a line per chunk.
    thread_local const std::unique_ptr<Json::StreamWriter> writer = []
    {
        Json::StreamWriterBuilder builder;
        // Without indentation the writer puts no line breaks between members, and those inside
        // texts are escaped, so a message stays on one line.
        builder["indentation"] = "";
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    std::ostringstream out;
    writer->write(value, &out);
    return out.str();
}

bool FromLine(const std::string& line, Json::Value& value)
{
    thread_local const std::unique_ptr<Json::CharReader> reader = []
    {
        Json::CharReaderBuilder builder;
        builder["stackLimit"] = kMaxNesting;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    std::string errors;
    try
    {
        // A list or a bare number is valid JSON too, hence the second test. In that case value has
        // been filled although the answer is false, so callers must go by the result.
        return reader->parse(line.data(), line.data() + line.size(), &value, &errors) && value.isObject();
    }
    catch (const std::exception&)
    {
        // Nested deeper than the limit: the reader gives up by throwing.
        value = Json::Value();
        return false;
    }
}

bool IntegerIn(const Json::Value& value, std::int64_t min, std::int64_t max, std::int64_t& out)
{
    // isInt64 comes first because asInt64 throws on a value it cannot convert. The range is then
    // compared in 64 bits, so 4294967296 against a maximum of 4294967295 is refused and not
    // wrapped to 0. out is written only on success.
    if (!value.isInt64())
        return false;
    const std::int64_t number = value.asInt64();
    if (number < min || number > max)
        return false;
    out = number;
    return true;
}

const Json::Value* Members::Find(const char* name) const
{
    // find may be called only on an object or null, hence the test before it. The pointer leads
    // into the message, so it is good only as long as the message lives and is not changed. A null
    // member is treated as absent.
    const Json::Value* found =
        m_message.isObject() ? m_message.find(name, name + std::strlen(name)) : nullptr;
    return found && !found->isNull() ? found : nullptr;
}

bool Members::Fail(const char* name, const std::string& what)
{
    // The first failure is kept, so after several getters Error() names the member that went wrong
    // first. The constant false lets a getter return this call directly.
    if (m_error.empty())
        m_error = std::string("\"") + name + "\" must be " + what;
    return false;
}

bool Members::Text(const char* name, std::string& value)
{
    const Json::Value* found = Find(name);
    if (!found)
        return true;
    if (!found->isString())
        return Fail(name, "a text");
    value = found->asString();
    return true;
}

bool Members::Integer(const char* name, std::int64_t min, std::int64_t max, std::int64_t& value)
{
    const Json::Value* found = Find(name);
    if (!found)
        return true;
    if (!IntegerIn(*found, min, max, value))
        return Fail(name, "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
    return true;
}

bool Members::Flag(const char* name, bool& value)
{
    const Json::Value* found = Find(name);
    if (!found)
        return true;
    if (!found->isBool())
        return Fail(name, "true or false");
    value = found->asBool();
    return true;
}

bool Members::Array(const char* name, const Json::Value*& value)
{
    // Unlike the other getters, this one overwrites value when the member is absent, so a caller's
    // earlier pointer does not survive.
    value = Find(name);
    if (value && !value->isArray())
    {
        value = nullptr;
        return Fail(name, "a list");
    }
    return true;
}

bool IsAnswer(const Json::Value& value)
{
    // Looking up a name in a list would throw, so the object test has to stand first. A missing
    // "ok" reads as null and fails isBool.
    if (!value.isObject() || !value["ok"].isBool())
        return false;
    Members members(value);
    std::string text;
    return members.Text("error", text) && members.Text("hr", text);
}

HRESULT AnswerResult(const Json::Value& answer)
{
    if (answer.isObject() && answer["hr"].isString())
    {
        const std::string hr = answer["hr"].asString();
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(hr.c_str(), &end, 16);
        // Exactly "0x" and eight digits, so the number fits the 32 bits of an HRESULT; "0x8007" is
        // no result code and leaves the decision to "ok". A valid code wins over "ok": true with
        // "0x00000001" gives S_FALSE.
        if (hr.size() == 10 && hr.compare(0, 2, "0x") == 0 && *end == '\0' && errno == 0)
            return static_cast<HRESULT>(value);
    }
    return answer.isObject() && answer["ok"].isBool() && answer["ok"].asBool() ? S_OK : E_FAIL;
}

// The names are part of the protocol, and ValueFromJson compares against the same spellings. A
// type added here needs its case in ValueToJson too, or its name goes out with a null value.
const char* TypeName(VARTYPE vt)
{
    switch (vt)
    {
    case VT_EMPTY:
        return "VT_EMPTY";
    case VT_I4:
        return "VT_I4";
    case VT_UI4:
        return "VT_UI4";
    case VT_BSTR:
        return "VT_BSTR";
    case VT_CLSID:
        return "VT_CLSID";
    case VT_VECTOR | VT_I4:
        return "VT_VECTOR|VT_I4";
    case VT_VECTOR | VT_UI1:
        return "VT_VECTOR|VT_UI1";
    case VT_VECTOR | VT_BSTR:
        return "VT_VECTOR|VT_BSTR";
    default:
        return "VT_OTHER";
    }
}

Json::Value ValueToJson(const PROPVARIANT& value)
{
    switch (value.vt)
    {
    case VT_I4:
        return Json::Value(value.lVal);
    case VT_UI4:
        return Json::Value(value.ulVal);
    case VT_BSTR:
        return Json::Value(BstrToUtf8(value.bstrVal));
    case VT_CLSID:
        // A class id without a GUID behind it becomes null instead of being dereferenced.
        return value.puuid ? Json::Value(GuidToString(*value.puuid)) : Json::Value();
    case VT_VECTOR | VT_I4:
    {
        Json::Value list(Json::arrayValue);
        for (ULONG i = 0; i < value.cal.cElems; ++i)
            list.append(value.cal.pElems[i]);
        return list;
    }
    case VT_VECTOR | VT_UI1:
    {
        // Bytes go out as a list of numbers from 0 to 255, not as text.
        Json::Value list(Json::arrayValue);
        for (ULONG i = 0; i < value.caub.cElems; ++i)
            list.append(value.caub.pElems[i]);
        return list;
    }
    case VT_VECTOR | VT_BSTR:
    {
        Json::Value list(Json::arrayValue);
        for (ULONG i = 0; i < value.cabstr.cElems; ++i)
            list.append(BstrToUtf8(value.cabstr.pElems[i]));
        return list;
    }
    default:
        return Json::Value();
    }
}

bool ValueFromJson(const Json::Value& json, PROPVARIANT& value)
{
    // PropVariantInit frees nothing, so value must own nothing on entry. Done before the first
    // check, it lets the caller clear value after a failure as well.
    PropVariantInit(&value);
    if (!json.isObject() || !json["type"].isString())
        return false;
    const std::string type = json["type"].asString();
    // A missing "value" reads as null here and fails each type test below, ending in false.
    const Json::Value& v = json["value"];
    if (type == "VT_I4" && v.isInt())
    {
        value.vt = VT_I4;
        value.lVal = v.asInt();
        return true;
    }
    // Type and range are tested together: 3000000000 is taken as VT_UI4 but not as VT_I4, and -1
    // the other way round.
    if (type == "VT_UI4" && v.isUInt())
    {
        value.vt = VT_UI4;
        value.ulVal = v.asUInt();
        return true;
    }
    if (type == "VT_BSTR" && v.isString())
    {
        value.vt = VT_BSTR;
        value.bstrVal = SysAllocStringUtf8(v.asString());
        return value.bstrVal != nullptr;
    }
    if (type == "VT_CLSID" && v.isString())
    {
        GUID guid{};
        // A GUID may be given as its text or as a name that WiaGuidFromName knows; the text form
        // is tried first.
        if (!GuidFromString(v.asString(), guid) && !WiaGuidFromName(v.asString(), guid))
            return false;
        value.puuid = static_cast<CLSID*>(CoTaskMemAlloc(sizeof(CLSID)));
        if (!value.puuid)
            return false;
        *value.puuid = guid;
        // Set only once puuid points to a filled GUID, so the failures above leave value at
        // VT_EMPTY. The memory comes from CoTaskMemAlloc, as PropVariantClear expects, and belongs
        // to the caller from here on.
        value.vt = VT_CLSID;
        return true;
    }
    return false;
}

Json::Value PropertyToJson(const WiaStoredProperty& property)
{
    Json::Value out(Json::objectValue);
    out["id"] = property.Id();
    out["name"] = WideToUtf8(property.Name());
    out["type"] = TypeName(property.Value().vt);
    out["value"] = ValueToJson(property.Value());
    const WIA_PROPERTY_INFO& info = property.Info();
    out["access"] = info.lAccessFlags;
    Json::Value valid(Json::objectValue);
    // ValidVal is a union, and the access flags tell which of its members is filled. Reading a
    // member without its flag would take other data for limits, or follow a list pointer that is
    // none.
    if (info.lAccessFlags & WIA_PROP_RANGE)
    {
        valid["kind"] = "range";
        valid["min"] = info.ValidVal.Range.Min;
        valid["nominal"] = info.ValidVal.Range.Nom;
        valid["max"] = info.ValidVal.Range.Max;
        valid["step"] = info.ValidVal.Range.Inc;
    }
    else if (info.lAccessFlags & WIA_PROP_LIST)
    {
        valid["kind"] = "list";
        Json::Value values(Json::arrayValue);
        // GUID lists have a union member of their own, with GUIDs for nominal value and elements,
        // so the property's type decides how the list is read.
        if (info.vt == VT_CLSID)
        {
            valid["nominal"] = GuidToString(info.ValidVal.ListGuid.Nom);
            for (LONG i = 0; i < info.ValidVal.ListGuid.cNumList; ++i)
                values.append(GuidToString(info.ValidVal.ListGuid.pList[i]));
        }
        else
        {
            valid["nominal"] = info.ValidVal.List.Nom;
            const auto* list = reinterpret_cast<const LONG*>(info.ValidVal.List.pList);
            for (LONG i = 0; i < info.ValidVal.List.cNumList; ++i)
                values.append(list[i]);
        }
        valid["values"] = values;
    }
    else if (info.lAccessFlags & WIA_PROP_FLAG)
    {
        valid["kind"] = "flag";
        valid["nominal"] = info.ValidVal.Flag.Nom;
        valid["bits"] = info.ValidVal.Flag.ValidBits;
    }
    else
    {
        valid["kind"] = "none";
    }
    out["valid"] = valid;
    return out;
}

} // namespace wiaprotocol

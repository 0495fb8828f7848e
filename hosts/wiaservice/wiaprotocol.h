#pragma once

// What the imaging service and its applications say to each other over the
// service's local socket: one JSON object per line each way. A request
// names its operation in "op"; an answer carries "ok" and, on failure,
// "error" (text) and "hr" (the result code, "0x80070057").
//
// Operations: status, ping {delayMs}, devices, items {device},
// read {device, item, ids?}, write {device, item, values: [{id, type, value}]},
// command {device, item, command}, capabilities {device, flags},
// formats {device, item?}, events, acquire {device, item, folder}.
// Members are of one type each: op, device, item, command and type are
// texts; delayMs a whole number from 0 to kMaxDelayMs; ids a list of
// property ids (0 to 4294967295); values a non-empty list of objects; flags
// a whole number from 0 to 2147483647. A request of another shape is
// answered with ok false, an error naming the member and hr 0x80070057.
//
// Property values: {"id", "name", "type": "VT_I4" | "VT_UI4" | "VT_BSTR" |
// "VT_CLSID" | "VT_VECTOR|VT_I4" | ..., "value", "access", "valid"} where
// valid is {"kind": "range", min, nominal, max, step}, {"kind": "list",
// nominal, values}, {"kind": "flag", nominal, bits} or {"kind": "none"}.

#include "platform/wia/wiapropertystore.h"

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace wiaprotocol
{

// The longest request line the service reads (and the longest answer it
// reads during a transfer); a longer one ends the connection after an
// error answer.
constexpr std::size_t kMaxRequestLine = std::size_t(64) << 10;
// The longest line an application reads from the service.
constexpr std::size_t kMaxAnswerLine = std::size_t(64) << 20;
// How deeply arrays and objects may nest in a message.
constexpr int kMaxNesting = 32;
// The longest wait a ping may ask for.
constexpr std::int64_t kMaxDelayMs = 600000;

// The service's socket in the configuration directory.
std::string DefaultSocketPath();
// The configuration directory (created when missing, owner only).
std::string ConfigDirectory();

// One line out, one line in; false on a closed or broken connection.
bool SendLine(int fd, const std::string& line);
// Reads up to '\n' (not included) into line, keeping what follows in buffer;
// false also on a line longer than kMaxAnswerLine.
bool ReadLine(int fd, std::string& buffer, std::string& line);

enum class LineResult
{
    Line,     // a whole line came
    Closed,   // the connection ended or broke
    TooLong,  // more than maxLength bytes without an end of line
    TimedOut, // no whole line within the time
};
// As ReadLine, with at most maxLength bytes in a line (buffer never holds
// more than maxLength + 1 bytes of an unfinished line) and a whole line
// within timeoutMs (negative: no limit).
LineResult ReadLineWithin(int fd, std::string& buffer, std::string& line, std::size_t maxLength,
                          int timeoutMs);

// Waits until fd can be read or the deadline has passed: 1 when it can,
// 0 at the deadline, -1 on an error.
int WaitReadable(int fd, std::chrono::steady_clock::time_point deadline);

std::string ToLine(const Json::Value& value);
// A JSON object on one line, nested at most kMaxNesting deep; false on
// anything else (never throws).
bool FromLine(const std::string& line, Json::Value& value);

// Members of a message read with their types checked. Each getter leaves
// the value as it was when the member is absent or null, and returns false,
// with the reason in Error(), when it is of another type or out of range.
// The message must be an object (FromLine gives only objects).
class Members
{
public:
    explicit Members(const Json::Value& message) : m_message(message) {}

    bool Text(const char* name, std::string& value);
    bool Integer(const char* name, std::int64_t min, std::int64_t max, std::int64_t& value);
    bool Flag(const char* name, bool& value);
    // An array member; null when absent.
    bool Array(const char* name, const Json::Value*& value);
    const std::string& Error() const { return m_error; }

private:
    const Json::Value* Find(const char* name) const;
    bool Fail(const char* name, const std::string& what);

    const Json::Value& m_message;
    std::string m_error;
};
// A whole number from min to max (a number written with a fraction or an
// exponent counts when its value is whole).
bool IntegerIn(const Json::Value& value, std::int64_t min, std::int64_t max, std::int64_t& out);
// An answer of the service as the protocol has it: "ok" true or false,
// "error" and "hr" texts when present.
bool IsAnswer(const Json::Value& value);
// The result an answer reports: its "hr" when that is a result code
// ("0x80070057"), else S_OK or E_FAIL by "ok".
HRESULT AnswerResult(const Json::Value& answer);

Json::Value PropertyToJson(const WiaStoredProperty& property);
// A value of one of the types above; false (value cleared) on anything else,
// a json that is not an object included.
bool ValueFromJson(const Json::Value& json, PROPVARIANT& value);
Json::Value ValueToJson(const PROPVARIANT& value);
const char* TypeName(VARTYPE vt);

} // namespace wiaprotocol

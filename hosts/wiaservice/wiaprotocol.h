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
//
// Property values: {"id", "name", "type": "VT_I4" | "VT_UI4" | "VT_BSTR" |
// "VT_CLSID" | "VT_VECTOR|VT_I4" | ..., "value", "access", "valid"} where
// valid is {"kind": "range", min, nominal, max, step}, {"kind": "list",
// nominal, values}, {"kind": "flag", nominal, bits} or {"kind": "none"}.

#include "platform/wia/wiapropertystore.h"

#include <json/value.h>

#include <string>

namespace wiaprotocol
{

// The service's socket in the configuration directory.
std::string DefaultSocketPath();
// The configuration directory (created when missing, owner only).
std::string ConfigDirectory();

// One line out, one line in; false on a closed or broken connection.
bool SendLine(int fd, const std::string& line);
// Reads up to '\n' (not included) into line, keeping what follows in buffer.
bool ReadLine(int fd, std::string& buffer, std::string& line);

std::string ToLine(const Json::Value& value);
bool FromLine(const std::string& line, Json::Value& value);

Json::Value PropertyToJson(const WiaStoredProperty& property);
// A value of one of the types above; false (value cleared) on anything else.
bool ValueFromJson(const Json::Value& json, PROPVARIANT& value);
Json::Value ValueToJson(const PROPVARIANT& value);
const char* TypeName(VARTYPE vt);

} // namespace wiaprotocol

#pragma once

// The machine registry: a machine-wide settings file, /etc/Kavenna/registry,
// or the file named by KVN_REGISTRY_FILE. Plain text, UTF-8:
//
//     [SOFTWARE\Zellcor\Kavenna]
//     InstallPath=/opt/kavenna
//
// Key names compare ignoring case, as registry keys do; value names too.
// Lines starting with ';' or '#' are comments. A missing file, key or value
// is simply absent.
//
// What is written must read back as written, each on its line: no name or
// value holds a control character; a key name holds no '[' or ']', a value
// name no '[', ']' or '=' and does not start with ';' or '#'; names are not
// empty and neither start nor end with white space.

#include <wx/string.h>

#include <vector>

namespace kvnplatform
{

// The file the machine registry lives in.
wxString MachineRegistryFile();

// The string value name of key; false (value untouched) when absent.
bool ReadMachineRegistryString(const wxString& key, const wxString& name, wxString& value);

struct MachineRegistryValue
{
    wxString key;
    wxString name;
    wxString value;
};

// Whether each may be written (above).
bool IsMachineRegistryKeyName(const wxString& key);
bool IsMachineRegistryValueName(const wxString& name);
bool IsMachineRegistryValue(const wxString& value);

// Sets one value, creating the file and key as needed (installers, tests).
bool WriteMachineRegistryString(const wxString& key, const wxString& name, const wxString& value);
// Sets every value given, in one replacement of the file: all of them, or
// (false) none, the file as it was. Nothing is written when one of them may
// not be, or when the file would grow larger than it may be read.
bool WriteMachineRegistryStrings(const std::vector<MachineRegistryValue>& values);

} // namespace kvnplatform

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

#include <functional>
#include <string>
#include <vector>

namespace kvnplatform
{

// The file the machine registry lives in, for messages.
wxString MachineRegistryFile();
// The same file as the file system names it: the bytes of KVN_REGISTRY_FILE,
// which need not be UTF-8.
std::string MachineRegistryPath();

// The string value name of key; false (value untouched) when absent, or when
// the file cannot be read whole (ReadMachineRegistry says why).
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

class MachineRegistryContents;

// A change of the registry: from what the file holds, the values to set;
// false, with error saying why, to write nothing.
using MachineRegistryChange = std::function<bool(
    const MachineRegistryContents& current, std::vector<MachineRegistryValue>& values, std::string& error)>;

// The registry as one read of its file found it.
class MachineRegistryContents
{
public:
    // The string value name of key; false (value untouched) when absent.
    bool Find(const wxString& key, const wxString& name, wxString& value) const;

private:
    friend bool ReadMachineRegistry(MachineRegistryContents& contents, std::string& error);
    friend bool UpdateMachineRegistry(const MachineRegistryChange& change, std::string& error);
    // The file's lines as they are in it, without their line feeds.
    std::vector<std::string> m_lines;
};

// Reads the whole file; a missing file is an empty registry. False, with
// error naming the file and the cause, when it cannot be read whole: it is
// not a regular file, is larger than any registry, or a line of it is not
// UTF-8 (named by its number).
bool ReadMachineRegistry(MachineRegistryContents& contents, std::string& error);

// Reads the file, makes the change and writes the values it gave in one
// replacement of the file, all under the registry's update lock (a file
// beside it, path + ".lock"): no other writer's change is lost. All the
// values, or (false, with error naming the file and the cause) none and the
// file as it was: nothing is written over a file that could not be read
// whole, nor when a value may not be written, nor when the file would grow
// larger than it may be read. The replacement keeps the file's mode, owner
// and group, as far as the writer may set them.
bool UpdateMachineRegistry(const MachineRegistryChange& change, std::string& error);

// Sets one value, creating the file and key as needed (installers, tests).
bool WriteMachineRegistryString(const wxString& key, const wxString& name, const wxString& value);
// Sets every value given, as UpdateMachineRegistry does.
bool WriteMachineRegistryStrings(const std::vector<MachineRegistryValue>& values);
bool WriteMachineRegistryStrings(const std::vector<MachineRegistryValue>& values, std::string& error);

} // namespace kvnplatform

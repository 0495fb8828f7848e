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

#include <wx/string.h>

namespace kvnplatform
{

// The file the machine registry lives in.
wxString MachineRegistryFile();

// The string value name of key; false (value untouched) when absent.
bool ReadMachineRegistryString(const wxString& key, const wxString& name, wxString& value);

// Sets one value, creating the file and key as needed (installers, tests).
bool WriteMachineRegistryString(const wxString& key, const wxString& name, const wxString& value);

} // namespace kvnplatform

// The machine registry file: values are looked up, then one is set and must
// read back as set.
#include "platform/registry.h"

#include "fuzz/fileinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzfiles::WorkFolder();
    fuzzfiles::WriteBytes(std::string(kvnplatform::MachineRegistryFile().utf8_str()), data, size);

    const wxString key = wxS("SOFTWARE\\Zellcor\\Kavenna");
    wxString value;
    kvnplatform::ReadMachineRegistryString(key, wxS("InstallPath"), value);
    kvnplatform::ReadMachineRegistryString(wxS(""), wxS(""), value);

    if (kvnplatform::WriteMachineRegistryString(key, wxS("InstallPath"), wxS("/opt/fuzz")))
    {
        wxString after;
        if (!kvnplatform::ReadMachineRegistryString(key, wxS("installpath"), after) ||
            after != wxS("/opt/fuzz"))
            __builtin_trap();
    }
    return 0;
}

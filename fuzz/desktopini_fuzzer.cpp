// A folder's Desktop.ini: values are looked up, then one is set and must
// read back as set.
#include "platform/desktopini.h"

#include "fuzz/fileinput.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = fuzzfiles::WorkFolder() + "Desktop.ini";
    fuzzfiles::WriteBytes(path, data, size);
    const wxString file = fuzzfiles::ToWx(path);

    kvnplatform::GetProfileString(wxS(".ShellClassInfo"), wxS("IconResource"), wxS("none"), file);
    kvnplatform::GetProfileString(wxS("ViewState"), wxS("Mode"), wxS(""), file, 3);
    kvnplatform::GetProfileString(wxS(""), wxS(""), wxS(""), file, 0);

    if (kvnplatform::WriteProfileString(wxS(".ShellClassInfo"), wxS("InfoTip"), wxS("fuzz tip"), file))
    {
        if (kvnplatform::GetProfileString(wxS(".shellclassinfo"), wxS("INFOTIP"), wxS(""), file) !=
            wxS("fuzz tip"))
            __builtin_trap();
    }
    return 0;
}

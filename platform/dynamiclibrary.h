#pragma once

// Loading optional libraries by the exact name the suite uses for them
// ("Automation.dll"): no prefix or extension is added, and the system's usual
// search (LD_LIBRARY_PATH, the loader's run path) finds it.

#include <wx/dynlib.h>
#include <wx/string.h>

namespace kvnplatform
{

// Loads into library; false (nothing loaded, nothing shown) when it cannot.
bool LoadLibraryVerbatim(wxDynamicLibrary& library, const wxString& name);

} // namespace kvnplatform

#pragma once

// Where a handed-back job lands: the application's folder and file name
// checked and joined into a path of at most MAX_PATH - 1 characters, and a
// file made there under a name nobody else holds.

#include "platform/com/stream.h"

#include <wx/string.h>

#include <string>

namespace transfertarget
{

// The folder must name something; the file name must be one plain name: no
// separator ('/' or '\'), no "..", no control character.
bool IsAcceptableFolder(const wchar_t* folder);
bool IsAcceptableFileName(const wchar_t* fileName);

// folder + "/" (unless it ends with one) + fileName + ".TIFF" into path
// (MAX_PATH characters); STRSAFE_E_INSUFFICIENT_BUFFER when it does not fit.
HRESULT BuildPath(const wchar_t* folder, const wchar_t* fileName, wchar_t* path);

// Creates the file exclusively under path or its next free variant
// ("name (2).TIFF", ...), retrying when another process takes a name
// first; unique (MAX_PATH characters) gets the name used. E_FAIL when no
// free name can be made.
HRESULT CreateUniqueFile(const wchar_t* path, wchar_t* unique, IStream** stream);

// A file of its own beside path for the bytes until they are whole
// (".NAME.part-PID-START-N" in the same folder: its maker), created
// exclusively, so never through a link; part gets its name. Part files that
// a process which has ended left in the folder (killed half way) go first.
HRESULT CreatePartFile(const wchar_t* path, std::string& part, IStream** stream);

// Gives the whole part file path's name or its next free variant, never
// replacing a file; unique (MAX_PATH characters) gets the name used. When no
// name can be given the whole file stays under the part's name, which the
// log gives.
HRESULT NamePartFile(const std::string& part, const wchar_t* path, wchar_t* unique);

// A job id text read as a decimal long: leading white space and a sign,
// then digits; text without leading digits is 0.
long ParseJobId(const wxString& text);

} // namespace transfertarget

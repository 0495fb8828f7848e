#pragma once

// What a mapping must name before it is stored: a folder that can take
// files and a server address. The mapping dialog and the mapping tool check
// the same way; nothing here needs a display.

#include "dirlink/common/xmlreadwrite.h"

#include <wx/string.h>

// Whether folder is an existing folder in which files can be created; never
// logs or shows errors.
bool IsWritableFolder(const wxString& folder);

// Whether text can name a server: a dotted IPv4 address, or a host name of
// dot-separated labels of letters, digits and inner hyphens (at most 63
// characters each, 253 in all, the last not all digits).
bool IsServerAddress(const wxString& text);

// Whether any mapping of any server names exactly this folder (paths compare
// exactly, as the file system does).
bool IsMappedFolder(const ServerSettingsList& servers, const wxString& folder);

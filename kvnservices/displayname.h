#pragma once

// A name that comes from outside (a server's, a mailbox's, a job's) as a
// window shows it: on one line, read in the order its characters come, and
// short enough for a window on the screen.

#include "kvnservices/kvnservicesapi.h"

#include <wx/string.h>

#include <cstddef>

// What a window shows of a name at most, in characters, unless told less.
constexpr std::size_t kDisplayNameLength = 256;

// A character a name shows as a mark instead: a control character (C0, DEL,
// C1), a line or paragraph separator, or a format character that draws
// nothing but turns text around or hides between letters (the direction
// marks, embeddings, overrides and isolates; the zero-width space and the
// invisible operators; the byte order mark).
KVNSERVICES_API bool IsHiddenNameCharacter(char32_t c);

// The name with each such character shown as U+FFFD, so that no name breaks
// its line or reverses what follows and none can pass for another; longer
// than maxLength characters, it ends with an ellipsis after its first
// maxLength - 1.
KVNSERVICES_API wxString DisplayName(const wxString& name, std::size_t maxLength = kDisplayNameLength);

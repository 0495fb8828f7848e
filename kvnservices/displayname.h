#pragma once

// A name that comes from outside (a server's, a mailbox's, a job's) as a
// window shows it: on one line, read in the order its characters come, and
// short enough for a window on the screen.

#include "kvnservices/kvnservicesapi.h"

#include <wx/string.h>

#include <cstddef>

// What a window shows of a name at most, in characters, unless told less.
constexpr std::size_t kDisplayNameLength = 256;

// A character a name shows as a mark instead, wherever it stands: a control
// character (C0, DEL, C1), a line or paragraph separator, a surrogate, and
// every character that draws nothing but turns text around or hides between
// letters: the format characters and the characters ignorable by default,
// assigned or not yet (the direction marks, embeddings, overrides and
// isolates; the zero-width space, the word joiner and the invisible
// operators; the soft hyphen, the combining grapheme joiner, the Hangul
// fillers, the Mongolian vowel separator, the interlinear annotation
// characters, the tag characters, the byte order mark). The zero-width
// joiner and non-joiner and the variation selectors are not among them:
// DisplayName shows them only where they join or choose a form.
KVNSERVICES_API bool IsHiddenNameCharacter(char32_t c);

// The name with each such character shown as U+FFFD, and a joiner or
// variation selector too where it joins or chooses nothing (at the start,
// after a mark, a joiner after a Latin, Greek, Cyrillic or Armenian letter, a
// variation selector after a character below U+00A9 other than a keycap's),
// so that no name breaks its line or reverses what follows and none can pass
// for another. Longer than maxLength characters (code points), it ends with an
// ellipsis after as many whole user-perceived characters as fit in
// maxLength - 1: no flag, accent or emoji sequence is split.
KVNSERVICES_API wxString DisplayName(const wxString& name, std::size_t maxLength = kDisplayNameLength);

#pragma once

// Breaking label texts into lines no wider than kFitTextWidth pixels in a
// window's font (KVNHelper::FitTextToWidth and FitTextByCharacter, declared
// with the other helpers in dirlink/commonsources/kvnhelper.h).

#include "dirlink/commonsources/kvnhelper.h"

#include <wx/string.h>

#include <functional>

constexpr int kFitTextWidth = 370;

namespace textfitting
{

// Width in pixels of a text.
using MeasureFunction = std::function<int(const wxString&)>;

// The two methods over any measure, so that they can be checked without a
// display. ByCharacter keeps every line below limit; ByWord keeps lines of
// exactly limit.
wxString ByCharacter(const wxString& text, const MeasureFunction& measure, int limit = kFitTextWidth);
wxString ByWord(const wxString& text, const MeasureFunction& measure, int limit = kFitTextWidth);

// True for languages written without spaces between words, given a locale's
// canonical name ("zh_CN", "ja_JP"); an empty name breaks by word.
bool BreaksByCharacter(const wxString& canonicalName);

} // namespace textfitting

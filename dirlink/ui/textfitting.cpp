/*
 * Breaks a label at spaces or between characters by measuring growing pieces of it. The breaking
 * functions know only a measure function; the KVNHelper entry points supply one bound to a
 * window's font, or to the default interface font when there is no window.
 */
#include "dirlink/ui/textfitting.h"

#include <wx/dcscreen.h>
#include <wx/intl.h>
#include <wx/settings.h>
#include <wx/window.h>

#include <vector>

namespace textfitting
{

// With characters 10 wide and a limit of 30, "abcdef" becomes "ab", "cd", "ef", as reaching the
// limit already breaks. A single character is never measured, so one wider than the limit still
// gets its line.
wxString ByCharacter(const wxString& text, const MeasureFunction& measure, int limit)
{
    wxString result;
    wxString line;
    for (const wxUniChar c : text)
    {
        line += c;
        if (line.length() > 1 && measure(line) >= limit)
        {
            line.RemoveLast();
            result << line << '\n';
            line = c;
        }
    }
    result << line;
    return result;
}

wxString ByWord(const wxString& text, const MeasureFunction& measure, int limit)
{
    // The added space gives the last word a break point too, so the loop tests it like the others.
    const wxString work = text + " ";
    // Positions just after each space; the last one is the end of work.
    std::vector<size_t> breaks;
    for (size_t i = 0; i < work.length(); ++i)
        if (work[i] == ' ')
            breaks.push_back(i + 1);

    wxString result;
    size_t lineStart = 0;
    size_t previous = 0; // the break point before the current one
    for (const size_t point : breaks)
    {
        const wxString piece = work.Mid(lineStart, point - 1 - lineStart);
        // With characters 10 wide and a limit of 50, "aa bbb cc" gives three lines. The second
        // condition keeps a word that is too wide alone whole, without an empty line before it.
        if (measure(piece) > limit && previous > lineStart)
        {
            result << work.Mid(lineStart, previous - 1 - lineStart) << '\n';
            lineStart = previous;
        }
        previous = point;
    }
    result << work.Mid(lineStart, work.length() - 1 - lineStart);
    return result;
}

bool BreaksByCharacter(const wxString& canonicalName)
{
    const wxString language = canonicalName.BeforeFirst('_');
    return language == "zh" || language == "ja";
}

} // namespace textfitting

namespace
{

textfitting::MeasureFunction MeasureIn(wxWindow* window)
{
    if (window)
        return [window](const wxString& text) { return window->GetTextExtent(text).x; };
    // Without a window, the default interface font on the screen.
    return [](const wxString& text)
    {
        wxScreenDC dc;
        dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
        return dc.GetTextExtent(text).x;
    };
}

} // namespace

// Trims the caller's own string as well. A text without spaces breaks by character in any
// language.
wxString KVNHelper::FitTextToWidth(wxString& text, wxWindow* window)
{
    if (text.empty())
        return text;
    text.Trim(false).Trim(true);

    // A missing locale counts as a language that breaks at spaces.
    const wxLocale* locale = wxGetLocale();
    const bool byCharacter = text.Find(' ') == wxNOT_FOUND ||
                             (locale && textfitting::BreaksByCharacter(locale->GetCanonicalName()));
    const textfitting::MeasureFunction measure = MeasureIn(window);
    if (measure(text) <= kFitTextWidth)
        return text;
    return byCharacter ? textfitting::ByCharacter(text, measure) : textfitting::ByWord(text, measure);
}

wxString KVNHelper::FitTextByCharacter(const wxString& text, wxWindow* window)
{
    return textfitting::ByCharacter(text, MeasureIn(window));
}

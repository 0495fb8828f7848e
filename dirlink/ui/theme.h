#pragma once

// The suite's colour theme: twelve fixed colours read by the windows of every
// deliverable. The source is compiled into each deliverable that uses it (see
// kvn_add_theme in cmake/KvnBuildSettings.cmake) and is not exported, so each
// deliverable holds its own instance.

#include <wx/colour.h>

#include <memory>

struct ITheme
{
    wxColour m_windowBackground;      // 0: dialogs, panels, read-only folder field
    wxColour m_accent;                // 1: pressed toggle button, highlight outline
    wxColour m_toggleBackground;      // 2: toggle button not pressed
    wxColour m_errorText;             // 3: login dialog errors
    wxColour m_alternateRow;          // 4: every other list row
    wxColour m_selectionFocused;      // 5: selected row, list with focus
    wxColour m_selectionUnfocused;    // 6: selected row, list without focus
    wxColour m_toggleText;            // 7: toggle button text not pressed
    wxColour m_togglePressedText;     // 8: toggle button text pressed
    wxColour m_buttonHoverBackground; // 9: toolbar button under the pointer
    wxColour m_buttonBackground;      // 10: toolbar button otherwise
    wxColour m_aboutText;             // 11: About screen text
};

class ThemeDefault : public ITheme
{
public:
    ThemeDefault();
    virtual ~ThemeDefault();
};

// The deliverable's one theme, made on the first call; never null. Callers
// read what they need and drop the pointer.
std::shared_ptr<ITheme> GetTheme();

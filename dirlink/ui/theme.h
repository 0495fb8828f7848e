#pragma once

// The suite's colour theme: fixed colours read by the windows of every
// deliverable. The source is compiled into each deliverable that uses it (see
// kvn_add_theme in cmake/KvnBuildSettings.cmake) and is not exported, so each
// deliverable holds its own instance.

#include <wx/colour.h>

class wxWindow;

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
    wxColour m_windowText;            // 12: texts drawn on m_windowBackground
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

// Gives window the theme's ground and the text colour that reads on it, for
// every text drawn on that ground: its own (a read-only field's), and that of
// each static text, check box and radio button below it, whenever it is made,
// unless it has a colour of its own or lies on a window with a ground of its
// own. The desktop theme's text colour may not read on this ground (a dark
// theme's is light). Entries, lists and buttons keep the desktop theme's
// colours, which read on their own ground.
void UseThemeGround(wxWindow* window);

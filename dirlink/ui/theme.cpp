#include "dirlink/ui/theme.h"

#include <wx/gdicmn.h>

ThemeDefault::ThemeDefault()
{
    m_windowBackground = *wxWHITE;
    m_accent = wxColour("#3B95F9");
    m_toggleBackground = wxColour("#DDDDDD");
    m_errorText = wxColour("#C81414");
    m_alternateRow = wxColour("#F9FAFA");
    m_selectionFocused = wxColour("#6CADE5");
    m_selectionUnfocused = wxColour("#D8D8D8");
    m_toggleText = wxColour("#000000");
    m_togglePressedText = wxColour("#FFFFFF");
    m_buttonHoverBackground = wxColour("#E6F3FF");
    m_buttonBackground = wxColour("#FFFFFF");
    m_aboutText = wxColour("#4A4A4B");
}

ThemeDefault::~ThemeDefault() = default;

std::shared_ptr<ITheme> GetTheme()
{
    // A function-level static: made once (thread-safe), released when the
    // deliverable is unloaded.
    static const std::shared_ptr<ITheme> theme = std::make_shared<ThemeDefault>();
    return theme;
}

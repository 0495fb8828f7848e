#include "dirlink/ui/theme.h"

#include <wx/checkbox.h>
#include <wx/gdicmn.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/window.h>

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
    m_windowText = wxColour("#1E1E1E");
}

ThemeDefault::~ThemeDefault() = default;

std::shared_ptr<ITheme> GetTheme()
{
    // A function-level static: made once (thread-safe), released when the
    // deliverable is unloaded.
    static const std::shared_ptr<ITheme> theme = std::make_shared<ThemeDefault>();
    return theme;
}

namespace
{

// A control that draws its text straight on its parent's ground.
bool DrawsTextOnGround(wxWindow* window)
{
    return dynamic_cast<wxStaticText*>(window) || dynamic_cast<wxCheckBox*>(window) ||
           dynamic_cast<wxRadioButton*>(window) || dynamic_cast<wxStaticBox*>(window);
}

void TakeGroundText(wxWindow* ground, wxWindow* control)
{
    if (!control || !DrawsTextOnGround(control) || control->UseForegroundColour())
        return;
    wxWindow* above = control->GetParent();
    for (; above && above != ground; above = above->GetParent())
    {
        if (above->UseBackgroundColour() || above->IsTopLevel())
            return; // a ground of its own decides its texts' colour
    }
    if (above == ground)
        control->SetForegroundColour(ground->GetForegroundColour());
}

void TakeGroundTextBelow(wxWindow* ground, wxWindow* window)
{
    for (wxWindow* child : window->GetChildren())
    {
        if (child->IsTopLevel())
            continue;
        TakeGroundText(ground, child);
        TakeGroundTextBelow(ground, child);
    }
}

} // namespace

void UseThemeGround(wxWindow* window)
{
    const std::shared_ptr<ITheme> theme = GetTheme();
    window->SetBackgroundColour(theme->m_windowBackground);
    window->SetForegroundColour(theme->m_windowText);
    // wx passes a colour on only to the direct children made after it is
    // set, and never through a panel: each control below takes it as it is
    // made (the toolkit tells once it is realised), those made before now.
    TakeGroundTextBelow(window, window);
    window->Bind(wxEVT_CREATE,
                 [window](wxWindowCreateEvent& event)
                 {
                     TakeGroundText(window, event.GetWindow());
                     event.Skip();
                 });
}

// The GUI host's checks of a rendered window, on small windows made to show
// each fault: a text that does not stand out from its ground, an entry
// shorter than its font, a Tab stop that shows no focus. Pixels are read
// from the display, so this runs alone on it (CMakeLists.txt).

#include "hosts/guihost/textcheck.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>

namespace
{

std::string Lines(const std::vector<wxString>& lines)
{
    std::string text;
    for (const wxString& line : lines)
        text += line.utf8_string() + "\n";
    return text;
}

// A white panel in a frame, as the suite's windows set their ground.
class TextCheckTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "checks", wxPoint(40, 40), wxSize(420, 220));
        m_panel = new wxPanel(m_frame);
        m_panel->SetBackgroundColour(*wxWHITE);
        m_sizer = new wxBoxSizer(wxVERTICAL);
        m_panel->SetSizer(m_sizer);
    }
    void TearDown() override { kvntest::DestroyAndWait(m_frame); }

    void Show()
    {
        m_panel->Layout();
        ASSERT_TRUE(kvntest::ShowAndWait(m_frame));
    }
    std::vector<wxString> Unreadable()
    {
        const wxRect shown = m_panel->GetScreenRect();
        return FindUnreadableTexts(m_panel, kvntest::CaptureScreen(shown), shown.GetPosition());
    }

    wxFrame* m_frame = nullptr;
    wxPanel* m_panel = nullptr;
    wxBoxSizer* m_sizer = nullptr;
};

TEST_F(TextCheckTest, TextsThatDoNotStandOutFromTheirGroundAreNamed)
{
    const struct
    {
        const char* label;
        wxColour colour;
        bool reads;
    } cases[] = {
        {"Dark text on white", wxColour("#1E1E1E"), true},
        {"Grey text on white", wxColour("#808080"), true},
        {"A dark theme's text on white", wxColour("#EEEEEC"), false},
        {"White on white", *wxWHITE, false},
    };
    for (const auto& c : cases)
    {
        auto* text = new wxStaticText(m_panel, wxID_ANY, c.label);
        text->SetForegroundColour(c.colour);
        m_sizer->Add(text);
        auto* box = new wxCheckBox(m_panel, wxID_ANY, wxString(c.label) + " box");
        box->SetForegroundColour(c.colour);
        m_sizer->Add(box);
    }
    Show();
    const std::string found = Lines(Unreadable());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(found.find(std::string("\"") + c.label + "\"") == std::string::npos, c.reads) << found;
        // The check box's own mark stands out whatever its label does.
        EXPECT_EQ(found.find(std::string("\"") + c.label + " box\"") == std::string::npos, c.reads) << found;
    }
}

TEST_F(TextCheckTest, AnEntryShorterThanItsFontIsCut)
{
    auto* fitted = new wxTextCtrl(m_panel, wxID_ANY, "fitted gjy_");
    auto* squeezed = new wxTextCtrl(m_panel, wxID_ANY, "squeezed gjy_");
    squeezed->SetMinSize(wxSize(-1, 12));
    squeezed->SetMaxSize(wxSize(-1, 12));
    m_sizer->Add(fitted, wxSizerFlags().Expand());
    m_sizer->Add(squeezed, wxSizerFlags().Expand());
    Show();
    const std::string cut = Lines(FindCutTexts(m_panel));
    EXPECT_EQ(cut.find("fitted"), std::string::npos) << cut;
    EXPECT_NE(cut.find("\"squeezed gjy_\" needs a height"), std::string::npos) << cut;
}

TEST_F(TextCheckTest, ATabStopThatShowsNoFocusIsNamed)
{
    auto* first = new wxButton(m_panel, wxID_ANY, "First");
    // A panel with nothing in it takes a Tab stop and draws nothing for it.
    auto* blank =
        new wxPanel(m_panel, wxID_ANY, wxDefaultPosition, wxSize(120, 20), wxTAB_TRAVERSAL, "blank");
    auto* last = new wxTextCtrl(m_panel, wxID_ANY, "last");
    m_sizer->Add(first);
    m_sizer->Add(blank);
    m_sizer->Add(last);
    Show();
    const std::string unmarked =
        Lines(FindUnmarkedFocusStops(m_frame,
                                     []
                                     {
                                         wxStopWatch settle;
                                         kvntest::WaitFor([&] { return settle.Time() > 150; }, 1000);
                                     }));
    EXPECT_NE(unmarked.find("\"blank\""), std::string::npos) << unmarked;
    EXPECT_EQ(unmarked.find("First"), std::string::npos) << unmarked;
    EXPECT_EQ(unmarked.find("\"last\""), std::string::npos) << unmarked;
}

} // namespace

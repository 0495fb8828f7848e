// The address entry driven key by key and by the pointer.

#include "kvnui/iptextctrl.h"
#include "tests/support/guitest.h"

#include <gtest/gtest.h>
#include <wx/clipbrd.h>
#include <wx/frame.h>

#include <string>
#include <vector>

namespace
{

// One key, as the entry sees it.
struct Key
{
    int code;
    bool shift = false;
};

// What the entry shows and holds after a step: the text (23 characters), the
// address, the caret and the selection (from == to: none).
struct Shown
{
    const char* text;
    const char* address;
    long caret;
    long from;
    long to;
};

struct Step
{
    Key key;
    Shown after;
};

class IPTextCtrlTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_frame = new wxFrame(nullptr, wxID_ANY, "address", wxPoint(760, 560), wxSize(400, 120));
        m_frame->Show();
    }
    void TearDown() override { m_frame->Destroy(); }

    IPTextCtrl* MakeEntry(const wxString& value)
    {
        auto* entry = new IPTextCtrl(m_frame, value, wxDefaultPosition, wxSize(300, -1));
        entry->SetFocus();
        Idle(entry);
        return entry;
    }

    // An idle pass of the entry, as the event loop makes after each event.
    static void Idle(IPTextCtrl* entry)
    {
        wxIdleEvent idle;
        idle.SetEventObject(entry);
        entry->ProcessWindowEvent(idle);
    }

    static void Press(IPTextCtrl* entry, const Key& key)
    {
        wxKeyEvent down(wxEVT_KEY_DOWN);
        down.m_keyCode = key.code;
        down.m_shiftDown = key.shift;
        down.SetEventObject(entry);
        entry->ProcessWindowEvent(down);
        Idle(entry);
        wxKeyEvent up(wxEVT_KEY_UP);
        up.m_keyCode = key.code;
        up.m_shiftDown = key.shift && key.code != WXK_SHIFT;
        up.SetEventObject(entry);
        // Shift is held over the following steps; its release is a step too.
        if (key.code != WXK_SHIFT)
            entry->ProcessWindowEvent(up);
    }

    static void ReleaseShift(IPTextCtrl* entry)
    {
        wxKeyEvent up(wxEVT_KEY_UP);
        up.m_keyCode = WXK_SHIFT;
        up.SetEventObject(entry);
        entry->ProcessWindowEvent(up);
    }

    static void Expect(IPTextCtrl* entry, const Shown& shown)
    {
        EXPECT_EQ(shown.text, entry->GetValue().ToStdString());
        EXPECT_EQ(shown.address, entry->GetAddress().ToStdString());
        EXPECT_EQ(shown.caret, entry->GetInsertionPoint());
        long from = 0;
        long to = 0;
        entry->GetSelection(&from, &to);
        EXPECT_EQ(shown.from, from);
        EXPECT_EQ(shown.to, to);
    }

    void Run(const char* value, const Shown& start, const std::vector<Step>& steps)
    {
        IPTextCtrl* entry = MakeEntry(value);
        {
            SCOPED_TRACE("initial");
            Expect(entry, start);
        }
        for (size_t i = 0; i < steps.size(); ++i)
        {
            SCOPED_TRACE(testing::Message() << "step " << i << " key " << steps[i].key.code);
            if (steps[i].key.code == -WXK_SHIFT)
                ReleaseShift(entry);
            else
                Press(entry, steps[i].key);
            Expect(entry, steps[i].after);
        }
    }

    wxFrame* m_frame = nullptr;
};

constexpr const char* Empty = "     .     .     .     ";

TEST_F(IPTextCtrlTest, DigitsDotsAndBackspaceFromEmpty)
{
    Run("", {Empty, "", 3, 3, 3},
        {
            {{'1'}, {"  1  .     .     .     ", "1...", 3, 3, 3}},
            {{'2'}, {" 12  .     .     .     ", "12...", 3, 3, 3}},
            // The third digit moves on to the next field.
            {{'3'}, {" 123 .     .     .     ", "123...", 9, 9, 9}},
            // A dot in an empty field does nothing.
            {{'.'}, {" 123 .     .     .     ", "123...", 9, 9, 9}},
            {{WXK_NUMPAD4}, {" 123 .  4  .     .     ", "123.4..", 9, 9, 9}},
            {{WXK_NUMPAD_DECIMAL}, {" 123 .  4  .     .     ", "123.4..", 15, 15, 15}},
            {{'2'}, {" 123 .  4  .  2  .     ", "123.4.2.", 15, 15, 15}},
            {{WXK_NUMPAD5}, {" 123 .  4  . 25  .     ", "123.4.25.", 15, 15, 15}},
            // 256 is out of range: refused without a message.
            {{'6'}, {" 123 .  4  . 25  .     ", "123.4.25.", 15, 15, 15}},
            {{WXK_BACK}, {" 123 .  4  .  2  .     ", "123.4.2.", 15, 15, 15}},
            {{WXK_BACK}, {" 123 .  4  .     .     ", "123.4..", 15, 15, 15}},
            // Backspace in an empty field goes back to the previous field.
            {{WXK_BACK}, {" 123 .  4  .     .     ", "123.4..", 9, 9, 9}},
            {{'.'}, {" 123 .  4  .     .     ", "123.4..", 15, 15, 15}},
            {{'.'}, {" 123 .  4  .     .     ", "123.4..", 15, 15, 15}},
        });
}

TEST_F(IPTextCtrlTest, ArrowsAndDeleteWithoutShift)
{
    Run("123.4.5.6", {" 123 .  4  .  5  .  6  ", "123.4.5.6", 4, 1, 4},
        {
            // Right at the end of three digits leaves the field.
            {{WXK_RIGHT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 8, 8, 8}},
            {{WXK_RIGHT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 9, 9, 9}},
            {{WXK_RIGHT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 14, 14, 14}},
            {{WXK_RIGHT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 15, 15, 15}},
            {{WXK_RIGHT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 20, 20, 20}},
            {{WXK_RIGHT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 21, 21, 21}},
            // The last field's end stays put.
            {{WXK_RIGHT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 21, 21, 21}},
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 20, 20, 20}},
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 15, 15, 15}},
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 14, 14, 14}},
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 9, 9, 9}},
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 8, 8, 8}},
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 4, 4, 4}},
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 3, 3, 3}},
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 2, 2, 2}},
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 1, 1, 1}},
            // Left from the digits start of field 0 keeps the caret.
            {{WXK_LEFT}, {" 123 .  4  .  5  .  6  ", "123.4.5.6", 1, 1, 1}},
            {{WXK_DELETE}, {" 23  .  4  .  5  .  6  ", "23.4.5.6", 1, 1, 1}},
            {{WXK_RIGHT}, {" 23  .  4  .  5  .  6  ", "23.4.5.6", 2, 2, 2}},
            // Delete inside two digits keeps the caret after the digit left.
            {{WXK_DELETE}, {"  2  .  4  .  5  .  6  ", "2.4.5.6", 3, 3, 3}},
            {{WXK_DELETE}, {"  2  .  4  .  5  .  6  ", "2.4.5.6", 3, 3, 3}},
            {{WXK_BACK}, {"     .  4  .  5  .  6  ", ".4.5.6", 3, 3, 3}},
        });
}

constexpr int ShiftUp = -WXK_SHIFT;

TEST_F(IPTextCtrlTest, ShiftArrowsSelectInsideOneField)
{
    Run("10.20.30.40", {" 10  . 20  . 30  . 40  ", "10.20.30.40", 3, 1, 3},
        {
            {{WXK_SHIFT}, {" 10  . 20  . 30  . 40  ", "10.20.30.40", 3, 1, 3}},
            // Shift+Right at the end of the digits does not cross the dot.
            {{WXK_RIGHT, true}, {" 10  . 20  . 30  . 40  ", "10.20.30.40", 3, 3, 3}},
            {{WXK_LEFT, true}, {" 10  . 20  . 30  . 40  ", "10.20.30.40", 2, 2, 3}},
            {{WXK_LEFT, true}, {" 10  . 20  . 30  . 40  ", "10.20.30.40", 1, 1, 3}},
            {{WXK_LEFT, true}, {" 10  . 20  . 30  . 40  ", "10.20.30.40", 1, 1, 3}},
            {{ShiftUp}, {" 10  . 20  . 30  . 40  ", "10.20.30.40", 1, 1, 3}},
            // Two selected digits are replaced by the one typed.
            {{'7'}, {"  7  . 20  . 30  . 40  ", "7.20.30.40", 3, 3, 3}},
            {{WXK_RIGHT}, {"  7  . 20  . 30  . 40  ", "7.20.30.40", 7, 7, 7}},
            {{WXK_SHIFT}, {"  7  . 20  . 30  . 40  ", "7.20.30.40", 7, 7, 7}},
            {{WXK_RIGHT, true}, {"  7  . 20  . 30  . 40  ", "7.20.30.40", 8, 7, 8}},
            {{ShiftUp}, {"  7  . 20  . 30  . 40  ", "7.20.30.40", 8, 7, 8}},
            // One digit selected at the field's first digit.
            {{'9'}, {"  7  . 90  . 30  . 40  ", "7.90.30.40", 8, 8, 8}},
        });
}

TEST_F(IPTextCtrlTest, TypingOverTheLastDigitSelectsTheNextField)
{
    Run("123.45.0.0", {" 123 . 45  .  0  .  0  ", "123.45.0.0", 4, 1, 4},
        {
            {{WXK_SHIFT}, {" 123 . 45  .  0  .  0  ", "123.45.0.0", 4, 1, 4}},
            {{WXK_LEFT, true}, {" 123 . 45  .  0  .  0  ", "123.45.0.0", 3, 3, 4}},
            {{ShiftUp}, {" 123 . 45  .  0  .  0  ", "123.45.0.0", 3, 3, 4}},
            {{'9'}, {" 129 . 45  .  0  .  0  ", "129.45.0.0", 9, 7, 9}},
            // The selected field is overwritten.
            {{'6'}, {" 129 .  6  .  0  .  0  ", "129.6.0.0", 9, 9, 9}},
        });
}

TEST_F(IPTextCtrlTest, SetValueSplitsAtDotsAndKeepsDigitsOnly)
{
    // No message box: a dialog nobody expects fails the test.
    kvntest::ModalExpectations modal;
    const struct
    {
        const char* value;
        const char* shown;
        const char* address;
    } cases[] = {
        {" . . . ", Empty, ""},
        {"10.1", " 10  .     .     .  1  ", "10...1"},
        {"192.168.001.020", " 192 . 168 .  1  . 20  ", "192.168.1.20"},
        {" 7 . 8 .9. 10 ", "  7  .  8  .  9  . 10  ", "7.8.9.10"},
        {"1.2.3.4.5", "  1  .  2  .  3  .     ", "1.2.3."},
        // Signs and other characters never enter a field.
        {"-1.+2.a3.4x", "     .     .     .     ", ""},
        {"1.-0.2.3", "  1  .     .  2  .  3  ", "1..2.3"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.value);
        IPTextCtrl* entry = MakeEntry(wxString());
        entry->SetValue(c.value);
        EXPECT_EQ(c.shown, entry->GetValue().ToStdString());
        EXPECT_EQ(c.address, entry->GetAddress().ToStdString());
        entry->Destroy();
    }
}

TEST_F(IPTextCtrlTest, PartAbove255IsReportedAndStoredAs255)
{
    kvntest::ModalExpectations modal;
    modal.ExpectMessage("300 is not a valid entry. Please specify a value between 0 and 255.", wxID_OK);
    modal.ExpectMessage(
        "99999999999999999999999 is not a valid entry. Please specify a value between 0 and 255.", wxID_OK);
    IPTextCtrl* entry = MakeEntry("10.0.0.300");
    EXPECT_EQ("10.0.0.255", entry->GetAddress().ToStdString());
    entry->SetValue("99999999999999999999999.1.2.3");
    EXPECT_EQ("255.1.2.3", entry->GetAddress().ToStdString());
    EXPECT_EQ(" 255 .  1  .  2  .  3  ", entry->GetValue().ToStdString());
    ASSERT_EQ(2u, modal.Seen().size());
    EXPECT_EQ("Kavenna", modal.Seen()[0].title);
}

TEST_F(IPTextCtrlTest, LettersAndSignsTypedAreNotShown)
{
    IPTextCtrl* entry = MakeEntry("1.2.3.4");
    for (int c : {'a', '-', '+', ' ', '/'})
    {
        wxKeyEvent event(wxEVT_CHAR);
        event.m_keyCode = c;
        event.m_uniChar = c;
        event.SetEventObject(entry);
        EXPECT_FALSE(entry->ProcessWindowEvent(event) && event.GetSkipped());
    }
    EXPECT_EQ("  1  .  2  .  3  .  4  ", entry->GetValue().ToStdString());
    EXPECT_EQ("1.2.3.4", entry->GetAddress().ToStdString());
}

// The x of a point over text position pos, found by the entry's own hit test.
int XOfPosition(IPTextCtrl* entry, long pos)
{
    const int y = entry->GetClientSize().y / 2;
    for (int x = 0; x < entry->GetClientSize().x; ++x)
    {
        long hit = -1;
        entry->HitTest(wxPoint(x, y), &hit);
        if (hit == pos)
            return x;
    }
    return -1;
}

TEST_F(IPTextCtrlTest, DoubleClickSelectsTheFieldUnderThePointer)
{
    IPTextCtrl* entry = MakeEntry("1.22.3.44");
    wxYield();
    const int x = XOfPosition(entry, 14);
    ASSERT_GE(x, 0) << "the entry's hit test found no position 14";
    wxMouseEvent click(wxEVT_LEFT_DCLICK);
    click.m_x = x;
    click.m_y = entry->GetClientSize().y / 2;
    click.SetEventObject(entry);
    entry->ProcessWindowEvent(click);
    long from = 0;
    long to = 0;
    entry->GetSelection(&from, &to);
    EXPECT_EQ(14, from);
    EXPECT_EQ(15, to);
    EXPECT_EQ(15, entry->GetInsertionPoint());
}

TEST_F(IPTextCtrlTest, IdleKeepsTheCaretAndSelectionOnDigits)
{
    IPTextCtrl* entry = MakeEntry("1.22.3.44");
    const struct
    {
        long from;
        long to; // from == to: the caret alone
        long caret;
        long selFrom;
        long selTo;
    } cases[] = {
        {0, 0, 2, 2, 2},                            // left of one digit: to its start
        {4, 4, 3, 3, 3},                            // right of it: to its end
        {5, 5, 3, 2, 3},                            // before a dot: the field before it is selected
        {11, 11, 9, 7, 9},    {23, 23, 21, 21, 21}, // past the end
        {0, 23, 2, 2, 3},                           // all: the first field's digits
        {13, 16, 14, 14, 15},                       // spaces and dots trimmed off the selection
        {7, 16, 7, 7, 9},                           // never longer than its field's digits
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.from << "-" << c.to);
        if (c.from == c.to)
            entry->SetInsertionPoint(c.from);
        else
            entry->SetSelection(c.from, c.to);
        Idle(entry);
        long from = 0;
        long to = 0;
        entry->GetSelection(&from, &to);
        EXPECT_EQ(c.selFrom, from);
        EXPECT_EQ(c.selTo, to);
        EXPECT_EQ(c.caret, entry->GetInsertionPoint());
    }
}

TEST_F(IPTextCtrlTest, PasteEndsInTheFields)
{
    kvntest::ModalExpectations modal;
    modal.ExpectMessage("999 is not a valid entry.", wxID_OK);
    IPTextCtrl* entry = MakeEntry("");
    const struct
    {
        const char* clip;
        const char* address;
    } cases[] = {
        {"192.168.0.7", "192.168.0.7"},
        {"10.0.0.999", "10.0.0.255"},
        {"abc", "10.0.0.255"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.clip);
        ASSERT_TRUE(wxTheClipboard->Open());
        wxTheClipboard->SetData(new wxTextDataObject(c.clip));
        wxTheClipboard->Close();
        entry->Paste();
        EXPECT_EQ(c.address, entry->GetAddress().ToStdString());
    }

    // Digits alone are typed at the caret.
    entry->SetValue("");
    ASSERT_TRUE(wxTheClipboard->Open());
    wxTheClipboard->SetData(new wxTextDataObject("1x2 3"));
    wxTheClipboard->Close();
    entry->Paste();
    EXPECT_EQ("123...", entry->GetAddress().ToStdString());
    EXPECT_EQ(" 123 .     .     .     ", entry->GetValue().ToStdString());
}

} // namespace

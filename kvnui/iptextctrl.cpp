/*
 * Turns key, mouse and clipboard events into edits of a padded, dotted address. A key edit changes
 * a copy of m_shown and passes it to Split, which fills m_fields and m_counts, then ShowText
 * rebuilds m_shown and the native text from them. Because the rebuild lays the digits out anew,
 * the caret is placed last, with the step tables giving its shift from the offset and digit count
 * before the edit. Caret moves made by the native entry bypass this path, so OnIdle reads them
 * back into m_caret and pulls caret and selection onto digits.
 */
#include "kvnui/iptextctrl.h"

#include "dirlink/ui/entryfit.h"

#include <wx/clipbrd.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

#include <algorithm>

namespace
{

// Marks in the step tables: leave the field, go to the next field.
constexpr int Leave = -100;
// Both marks lie far from the real steps of 0 and 1, and must be tested for before a step is added
// to the caret.
constexpr int Next = -200;

// Steps by the caret's offset in its field (rows) and the field's digit
// count before the action (columns).
constexpr int RightStep[5][4] = {
    {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 1, 1}, {Leave, Leave, Leave, 1}, {0, 0, 0, Leave}};
// Leave stands where the caret is already at the first digit: offset 3 in an empty field, 2 with
// one digit, 1 with two or three. MoveCaret subtracts the steps of this table.
constexpr int LeftStep[5][4] = {
    {0, 0, 0, 0}, {0, 0, Leave, Leave}, {0, Leave, 1, 1}, {Leave, 1, 1, 1}, {0, 0, 0, 1}};
// Mostly 0, because the new layout moves the digits under a resting caret: typing 2 after the 1 in
// "  1  " gives " 12  ", and offset 3 is still behind the last digit. A third digit typed at
// offset 3 fills the field, hence Next.
constexpr int DigitStep[5][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, Next, 0}, {0, 0, 0, 0}};
// Makes up for digits that move right as the field shrinks: deleting the 1 of " 12  " at offset 1
// leaves "  2  ", whose digit starts at offset 2.
constexpr int DeleteStep[5][4] = {{0, 0, 0, 0}, {0, 0, 1, 0}, {0, 1, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
// Only a full field needs a step: removing the 5 of " 125 " at offset 4 leaves " 12  ", where the
// digits end at offset 3.
constexpr int BackspaceStep[5][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}};

// The step for an offset; a caret outside its field's five characters (on a
// dot, past the end) takes no step.
int Step(const int (&table)[5][4], long offset, int count)
{
    if (offset < 0 || offset > 4 || count < 0 || count > 3)
        return 0;
    return table[offset][count];
}

bool IsDigit(wxUniChar c)
{
    return c >= '0' && c <= '9';
}

// The value of a run of decimal digits, saturated far above 255 so that no
// length of input overflows; -1 when the text is empty or holds anything else.
long DigitsValue(const wxString& text)
{
    if (text.empty())
        return -1;
    long value = 0;
    for (wxUniChar c : text)
    {
        if (!IsDigit(c))
            return -1;
        // Capping after each digit keeps the next product near a million at most, while a capped
        // value still counts as above 255.
        value = std::min<long>(value * 10 + (c - '0'), 100000);
    }
    return value;
}

} // namespace

IPTextCtrl::IPTextCtrl(wxWindow* parent, const wxString& value, const wxPoint& pos, const wxSize& size)
    : wxTextCtrl(parent, wxID_ANY, wxString(), pos, size, wxTE_CENTRE)
{
    SetMaxLength(TextLength);
    FitEntriesToFont(this);
    Bind(wxEVT_KEY_DOWN, &IPTextCtrl::OnKeyDown, this);
    Bind(wxEVT_KEY_UP, &IPTextCtrl::OnKeyUp, this);
    Bind(wxEVT_CHAR, &IPTextCtrl::OnChar, this);
    Bind(wxEVT_LEFT_DOWN, &IPTextCtrl::OnLeftDown, this);
    Bind(wxEVT_LEFT_DCLICK, &IPTextCtrl::OnLeftDClick, this);
    Bind(wxEVT_MOTION, &IPTextCtrl::OnMotion, this);
    Bind(wxEVT_IDLE, &IPTextCtrl::OnIdle, this);
    Bind(wxEVT_TEXT_PASTE, &IPTextCtrl::OnPaste, this);
    Bind(wxEVT_TEXT_CUT, &IPTextCtrl::OnCut, this);
    // The base was given an empty text so that the initial value goes through Split and the fields
    // match what is shown.
    SetValue(value);
}

IPTextCtrl::~IPTextCtrl() = default;

// Positions 5, 11 and 17, just before a dot, fall through to field 3 like the positions from 18
// on; OnIdle therefore passes the position before the dot for them.
int IPTextCtrl::FieldOfPosition(long pos)
{
    if (pos >= 0 && pos <= 4)
        return 0;
    if (pos >= 6 && pos <= 10)
        return 1;
    if (pos >= 12 && pos <= 16)
        return 2;
    return 3;
}

// Offset of the first digit within the five characters, matching FormatField. An empty field has
// start and end both at 3, the one place its caret may stand.
int IPTextCtrl::DigitsStart(int count)
{
    static const int starts[] = {3, 2, 1, 1};
    return starts[std::clamp(count, 0, 3)];
}

int IPTextCtrl::DigitsEnd(int count)
{
    static const int ends[] = {3, 3, 3, 4};
    return ends[std::clamp(count, 0, 3)];
}

// These paddings, DigitsStart, DigitsEnd and the step tables describe the same layout and must
// change together.
wxString IPTextCtrl::FormatField(const wxString& digits)
{
    switch (digits.length())
    {
    case 0:
        return wxS("     ");
    case 1:
        return wxS("  ") + digits + wxS("  ");
    case 2:
        return wxS(" ") + digits + wxS("  ");
    default:
        return wxS(" ") + digits.Left(3) + wxS(" ");
    }
}

// Rewriting the number also drops leading zeros, so "007" becomes "7" and a field never holds more
// than three digits.
wxString IPTextCtrl::NormaliseField(const wxString& part, bool report)
{
    wxString trimmed = part;
    trimmed.Trim(true).Trim(false);
    const long value = DigitsValue(trimmed);
    if (value < 0)
        return wxString();
    if (value > 255)
    {
        if (report)
            wxMessageBox(
                wxString::Format(_("%s is not a valid entry. Please specify a value between 0 and 255."),
                                 trimmed),
                wxS("Kavenna"), wxOK | wxCENTRE, nullptr);
        return wxS("255");
    }
    return wxString::Format(wxS("%ld"), value);
}

// Fields are found by their dots, not by position, so a candidate text that is a character longer
// or shorter still splits correctly. What follows the third dot goes whole to the last field:
// "1.2.3.4.5" leaves "4.5" there, which is not a number and becomes empty. With fewer dots the
// last piece still goes to the last field: "10.20" gives 10, empty, empty, 20.
void IPTextCtrl::Split(const wxString& text, bool report)
{
    wxString parts[FieldCount];
    size_t from = 0;
    int field = 0;
    for (; field < FieldCount - 1; ++field)
    {
        const size_t dot = text.find('.', from);
        if (dot == wxString::npos)
            break;
        parts[field] = text.substr(from, dot - from);
        from = dot + 1;
    }
    parts[FieldCount - 1] = text.substr(std::min(from, text.length()));
    for (int f = 0; f < FieldCount; ++f)
    {
        m_fields[f] = NormaliseField(parts[f], report);
        m_counts[f] = static_cast<int>(m_fields[f].length());
    }
}

void IPTextCtrl::ShowText()
{
    m_shown.clear();
    for (int f = 0; f < FieldCount; ++f)
    {
        if (f > 0)
            m_shown += '.';
        m_shown += FormatField(m_fields[f]);
    }
    // The base call is named explicitly: this class's own SetValue would split the text and come
    // back here without end.
    wxTextCtrl::SetValue(m_shown);
}

void IPTextCtrl::SetValue(const wxString& text)
{
    Split(text, true);
    ShowText();
    SelectField(0);
}

wxTextCtrlHitTestResult IPTextCtrl::HitTest(const wxPoint& pt, long* pos) const
{
    return wxTextCtrl::HitTest(pt, pos);
}

// Empty fields among filled ones stay as nothing between dots, so 10, empty, empty, 5 gives
// "10...5"; a non-empty result is not necessarily a complete address.
wxString IPTextCtrl::GetAddress()
{
    if (m_fields[0].empty() && m_fields[1].empty() && m_fields[2].empty() && m_fields[3].empty())
        return wxString();
    return m_fields[0] + '.' + m_fields[1] + '.' + m_fields[2] + '.' + m_fields[3];
}

void IPTextCtrl::ShowSelection(long anchor, long caret)
{
    // Clamping also keeps out negative positions; the base reads the pair -1, -1 as a request to
    // select everything.
    anchor = std::clamp<long>(anchor, 0, TextLength);
    caret = std::clamp<long>(caret, 0, TextLength);
    // wxGTK leaves the native caret at the first argument.
    wxTextCtrl::SetSelection(caret, anchor);
}

void IPTextCtrl::ShowCaret()
{
    m_caret = std::clamp<long>(m_caret, 0, TextLength);
    SetInsertionPoint(m_caret);
}

// Leaves m_caret behind the last digit, so the next key acts on this field. An empty field has
// nothing to select and gets only the caret.
void IPTextCtrl::SelectField(int field)
{
    const int start = FieldStart(field);
    const int count = m_counts[field];
    m_caret = start + DigitsEnd(count);
    if (count == 0)
        ShowCaret();
    else
        ShowSelection(start + DigitsStart(count), m_caret);
}

// Tries the digit on a copy of the text first and drops it, leaving text and caret alone, when the
// field would exceed 255: a 6 typed after "25" gives 256 and is refused.
void IPTextCtrl::TypeDigit(wxChar digit)
{
    long selFrom = 0;
    long selTo = 0;
    GetSelection(&selFrom, &selTo);
    const bool selected = selTo > selFrom;

    wxString candidate = m_shown;
    if (selected)
        candidate.replace(selFrom, selTo - selFrom, wxString(digit));
    else
        candidate.insert(std::min<size_t>(m_caret, candidate.length()), wxString(digit));

    const int field = CaretField();
    const int start = FieldStart(field);
    // When several selected digits are replaced the text gets shorter and this piece can reach
    // past the dot; it then reads as -1 and is accepted, which holds because one or two digits
    // remain.
    wxString typed = candidate.Mid(start, FieldWidth);
    typed.Trim(true).Trim(false);
    const long value = DigitsValue(typed);
    if (value >= 256)
        return;

    const long offset = m_caret - start;
    const int oldCount = m_counts[field];
    Split(candidate, false);
    ShowText();

    bool fieldSelected = false;
    if (!selected)
    {
        const int step = Step(DigitStep, offset, oldCount);
        // In the last field there is no next one, so the caret goes behind the third digit, from
        // offset 3 to 4.
        if (step == Next)
            m_caret = field < FieldCount - 1 ? FieldStart(field + 1) + DigitsStart(m_counts[field + 1])
                                             : m_caret + 1;
        else
            m_caret += step;
    }
    else
    {
        // The offsets follow the new layout: replacing all of " 125 " by 7 gives "  7  ", with the
        // caret at offset 3 behind it. Replacing only the third digit completes the field, so the
        // next field is selected whole, ready to be overwritten.
        const long length = selTo - selFrom;
        const long selOffset = selFrom - start;
        if (length == 2 || length == 3)
            m_caret = start + 3;
        else if (length == 1 && selOffset == 1)
            m_caret = start + 2;
        else if (length == 1 && selOffset == 2)
            m_caret = start + 3;
        else if (length == 1 && field < FieldCount - 1)
        {
            SelectField(field + 1);
            fieldSelected = true;
        }
        else if (length == 1)
            m_caret = start + 4;
    }
    if (!fieldSelected)
        ShowCaret();
}

void IPTextCtrl::DeleteAtCaret()
{
    const int field = CaretField();
    const long offset = m_caret - FieldStart(field);
    const int oldCount = m_counts[field];
    wxString text = m_shown;
    if (m_caret >= 0 && static_cast<size_t>(m_caret) < text.length())
        text.erase(m_caret, 1);
    Split(text, false);
    ShowText();
    m_caret += Step(DeleteStep, offset, oldCount);
    ShowCaret();
}

// In an empty field there is no digit to remove, so the caret goes back behind the digits of the
// previous field; in field 0 it stays.
void IPTextCtrl::BackspaceAtCaret()
{
    const int field = CaretField();
    const long offset = m_caret - FieldStart(field);
    const int oldCount = m_counts[field];
    wxString text = m_shown;
    if (m_caret > 0 && static_cast<size_t>(m_caret) <= text.length())
        text.erase(m_caret - 1, 1);
    Split(text, false);
    ShowText();
    if (oldCount > 0)
        m_caret -= Step(BackspaceStep, offset, oldCount);
    else if (field > 0)
        m_caret = FieldStart(field - 1) + DigitsEnd(m_counts[field - 1]);
    ShowCaret();
}

void IPTextCtrl::MoveCaret(bool right, bool shift)
{
    const int field = CaretField();
    const long offset = m_caret - FieldStart(field);
    const int step = Step(right ? RightStep : LeftStep, offset, m_counts[field]);
    // With Shift held the caret does not cross a dot, which keeps a keyboard selection within one
    // field.
    if (step == Leave)
    {
        if (!shift && right && field < FieldCount - 1)
            m_caret = FieldStart(field + 1) + DigitsStart(m_counts[field + 1]);
        else if (!shift && !right && field > 0)
            m_caret = FieldStart(field - 1) + DigitsEnd(m_counts[field - 1]);
    }
    else
    {
        m_caret += right ? step : -step;
    }
    // The anchor is negative when this control did not see Shift go down; the caret then moves
    // without selecting.
    if (shift && m_shiftAnchor >= 0)
        ShowSelection(m_shiftAnchor, m_caret);
    else
        ShowCaret();
}

// A dot in an empty field is ignored, so a repeated dot does not skip fields.
void IPTextCtrl::NextFieldFromDot()
{
    const int field = CaretField();
    if (m_counts[field] == 0)
        return;
    if (field < FieldCount - 1)
        m_caret = FieldStart(field + 1) + DigitsStart(m_counts[field + 1]);
    ShowCaret();
}

void IPTextCtrl::OnKeyDown(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    // Digits with Ctrl, Alt or Meta are not typed and pass on to the native handling.
    const bool plain = !event.ControlDown() && !event.AltDown() && !event.MetaDown();
    if (key == WXK_SHIFT)
    {
        m_shiftAnchor = m_caret;
        return;
    }
    if (plain && key >= '0' && key <= '9')
    {
        TypeDigit(static_cast<wxChar>(key));
        return;
    }
    if (plain && key >= WXK_NUMPAD0 && key <= WXK_NUMPAD9)
    {
        TypeDigit(static_cast<wxChar>('0' + (key - WXK_NUMPAD0)));
        return;
    }
    switch (key)
    {
    case '.':
    case WXK_NUMPAD_DECIMAL:
    case WXK_DECIMAL:
        if (plain)
        {
            NextFieldFromDot();
            return;
        }
        break;
    case WXK_DELETE:
        DeleteAtCaret();
        return;
    case WXK_BACK:
    case WXK_CLEAR:
        BackspaceAtCaret();
        return;
    case WXK_LEFT:
    case WXK_RIGHT:
        MoveCaret(key == WXK_RIGHT, event.ShiftDown());
        return;
    default:
        break;
    }
    event.Skip();
}

void IPTextCtrl::OnKeyUp(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_SHIFT)
        m_shiftAnchor = -1;
}

void IPTextCtrl::OnChar(wxKeyEvent& event)
{
    // Keys the control does not handle reach the native entry, but a
    // printable character other than a digit never enters the text: what is
    // shown is always what the fields hold.
    const wxChar c = event.GetUnicodeKey();
    if (c != WXK_NONE && c >= 0x20 && !event.ControlDown() && !event.AltDown())
        return;
    event.Skip();
}

int IPTextCtrl::FieldUnderPointer(int x) const
{
    long pos = 0;
    // The height is fixed at the middle of the control, so only the horizontal position decides
    // the field.
    HitTest(wxPoint(x, GetClientSize().y / 2), &pos);
    return FieldOfPosition(pos);
}

void IPTextCtrl::OnLeftDown(wxMouseEvent& event)
{
    m_pressField = FieldUnderPointer(event.GetX());
    event.Skip();
}

// Not skipped, so the native double-click selection does not replace the field's.
void IPTextCtrl::OnLeftDClick(wxMouseEvent& event)
{
    SelectField(FieldUnderPointer(event.GetX()));
}

void IPTextCtrl::OnMotion(wxMouseEvent& event)
{
    if (!event.LeftIsDown())
    {
        event.Skip();
        return;
    }
    // Drag events pass on only while the pointer is over the digits of the field where the press
    // began, so the native selection is not dragged into another field.
    const int count = m_counts[m_pressField];
    if (count == 0)
        return;
    long pos = 0;
    HitTest(wxPoint(event.GetX(), GetClientSize().y / 2), &pos);
    const long offset = pos - FieldStart(m_pressField);
    if (offset >= DigitsStart(count) && offset <= DigitsEnd(count))
        event.Skip();
}

// Writes a caret or selection back only when it differs from the wanted one, so a settled entry is
// left alone on later idle events.
void IPTextCtrl::OnIdle(wxIdleEvent& event)
{
    event.Skip();
    long from = 0;
    long to = 0;
    GetSelection(&from, &to);
    if (from == to)
    {
        m_caret = GetInsertionPoint();
        if (m_caret == 5 || m_caret == 11 || m_caret == 17)
        {
            // Just before a dot: the field the caret stands at the end of.
            SelectField(FieldOfPosition(m_caret - 1));
            return;
        }
        const int field = CaretField();
        const int start = FieldStart(field);
        const int count = m_counts[field];
        long wanted = m_caret;
        // For "  5  " the caret may stand at offset 2 or 3: offset 0 is pulled to 2, and 4 to 3.
        if (m_caret - start < DigitsStart(count))
            wanted = start + DigitsStart(count);
        else if (m_caret - start > DigitsEnd(count))
            wanted = start + DigitsEnd(count);
        if (wanted != m_caret)
        {
            m_caret = wanted;
            ShowCaret();
        }
        return;
    }

    const long length = static_cast<long>(m_shown.length());
    long newFrom = std::min(from, length);
    long newTo = std::min(to, length);
    if (newTo >= length || !IsDigit(m_shown[newTo]))
    {
        long last = newTo - 1;
        while (last >= newFrom && !IsDigit(m_shown[last]))
            --last;
        newTo = last + 1;
    }
    while (newFrom < length && (m_shown[newFrom] == ' ' || m_shown[newFrom] == '.'))
        ++newFrom;
    if (newTo <= newFrom)
    {
        // No digit selected (all of an empty entry, say): a caret where the
        // selection started, pulled into that field's digits.
        const int field = FieldOfPosition(from);
        const int start = FieldStart(field);
        m_caret =
            start + std::clamp<long>(from - start, DigitsStart(m_counts[field]), DigitsEnd(m_counts[field]));
        ShowCaret();
        return;
    }
    const int count = m_counts[FieldOfPosition(newFrom)];
    if (newTo - newFrom > count)
        newTo = newFrom + count;
    if (newFrom == from && newTo == to)
        return;
    // Keep the native caret on the side of the selection it was on.
    if (GetInsertionPoint() == from)
        ShowSelection(newTo, newFrom);
    else
        ShowSelection(newFrom, newTo);
}

void IPTextCtrl::PasteText(const wxString& text)
{
    if (text.find('.') != wxString::npos)
    {
        SetValue(text);
        return;
    }
    // Digits flow on as if typed: "19216811" pasted into an empty entry fills 192, 168 and 11.
    for (wxUniChar c : text)
    {
        if (IsDigit(c))
            TypeDigit(static_cast<wxChar>(c.GetValue()));
    }
}

void IPTextCtrl::OnPaste(wxClipboardTextEvent&)
{
    // A pasted address replaces the whole entry; pasted digits are typed one
    // by one at the caret. Nothing else enters the text.
    wxString text;
    if (wxTheClipboard->Open())
    {
        wxTextDataObject data;
        if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data))
            text = data.GetText();
        // Closed before PasteText runs, since a number above 255 there opens a message box that
        // waits for the user.
        wxTheClipboard->Close();
    }
    PasteText(text);
}

void IPTextCtrl::OnCut(wxClipboardTextEvent&)
{
    // The selected digits go to the clipboard and leave their field.
    long from = 0;
    long to = 0;
    GetSelection(&from, &to);
    if (to <= from)
        return;
    Copy();
    wxString text = m_shown;
    // The native positions index m_shown directly because both hold the same text.
    text.erase(from, to - from);
    Split(text, false);
    ShowText();
    SelectField(FieldOfPosition(from));
}

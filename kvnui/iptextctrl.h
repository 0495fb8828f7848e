#pragma once

#include <wx/textctrl.h>

#include "kvnui/kvnuiapi.h"

// A one-line entry for an IPv4 address: four fields of at most three digits,
// 0 to 255, between fixed dots, shown in a fixed 23-character layout. The
// control keeps its own copy of the four numbers; the native entry only
// displays the text and places the caret.
class KVNUI_API IPTextCtrl : public wxTextCtrl
{
public:
    static constexpr int FieldCount = 4;
    static constexpr int FieldWidth = 5;
    static constexpr int TextLength = 23;

    IPTextCtrl(wxWindow* parent, const wxString& value, const wxPoint& pos = wxDefaultPosition,
               const wxSize& size = wxDefaultSize);
    ~IPTextCtrl() override;

    // Splits the text into the four fields (a number above 255 is reported
    // and becomes 255), shows it and selects field 0.
    void SetValue(const wxString& text) override;
    wxTextCtrlHitTestResult HitTest(const wxPoint& pt, long* pos) const override;

    // The four fields joined with "."; empty when every field is empty.
    virtual wxString GetAddress();

    // Layout helpers, free of any window.
    static int FieldOfPosition(long pos);
    static int FieldStart(int field) { return field * (FieldWidth + 1); }
    static int DigitsStart(int count);
    static int DigitsEnd(int count);
    static wxString FormatField(const wxString& digits);

private:
    // Normalises one part of a text given to SetValue: empty unless it is
    // decimal digits; above 255 reported and 255.
    static wxString NormaliseField(const wxString& part, bool report);

    void Split(const wxString& text, bool report);
    void ShowText();
    void SelectField(int field);
    // Native selection from anchor to caret, with the native caret at caret.
    void ShowSelection(long anchor, long caret);
    void ShowCaret();

    void TypeDigit(wxChar digit);
    void DeleteAtCaret();
    void BackspaceAtCaret();
    void MoveCaret(bool right, bool shift);
    void NextFieldFromDot();
    void PasteText(const wxString& text);

    void OnKeyDown(wxKeyEvent& event);
    void OnKeyUp(wxKeyEvent& event);
    void OnChar(wxKeyEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftDClick(wxMouseEvent& event);
    void OnMotion(wxMouseEvent& event);
    void OnIdle(wxIdleEvent& event);
    void OnPaste(wxClipboardTextEvent& event);
    void OnCut(wxClipboardTextEvent& event);

    int FieldUnderPointer(int x) const;
    int CaretField() const { return FieldOfPosition(m_caret); }

    wxString m_shown;
    wxString m_fields[FieldCount];
    int m_counts[FieldCount] = {};
    long m_shiftAnchor = -1;
    int m_pressField = 0;
    long m_caret = 0;
};

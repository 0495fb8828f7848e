#pragma once

// Registered window messages: a message name maps to one number, the same in
// every library of the process (and in every process), as the automation
// components that query windows expect. A message is delivered synchronously
// to a window as a WindowMessageEvent; a window that answers it binds
// EVT_KVN_WINDOW_MESSAGE, sets the result and does not skip the event.
//
//   unsigned msg = kvnplatform::RegisterWindowMessage("KOVA_MESSAGE");
//   intptr_t r = kvnplatform::SendWindowMessage(window, msg, 100, (intptr_t)buffer);

#include <wx/event.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>

namespace kvnplatform
{

// Registered numbers lie in [0xC000, 0xFFFF]. The number is derived from the
// name alone (case-insensitively, as names are compared), so no state needs to
// be shared between libraries. 0 for an empty name.
unsigned int RegisterWindowMessage(const wxString& name);

class WindowMessageEvent : public wxEvent
{
public:
    WindowMessageEvent(wxEventType type, unsigned int message, uintptr_t wParam, intptr_t lParam)
        : wxEvent(0, type), m_message(message), m_wParam(wParam), m_lParam(lParam)
    {
    }

    unsigned int GetMessage() const { return m_message; }
    uintptr_t GetWParam() const { return m_wParam; }
    intptr_t GetLParam() const { return m_lParam; }
    intptr_t GetResult() const { return m_result; }
    void SetResult(intptr_t result) { m_result = result; }

    wxEvent* Clone() const override { return new WindowMessageEvent(*this); }

private:
    unsigned int m_message;
    uintptr_t m_wParam;
    intptr_t m_lParam;
    intptr_t m_result = 0;
};

// A fixed event type, far above those wx hands out, so that every library
// binds the same one without sharing state.
constexpr int kWindowMessageEventType = 0x4B4F5641;
inline const wxEventTypeTag<WindowMessageEvent> EVT_KVN_WINDOW_MESSAGE(kWindowMessageEventType);

// Delivers the message to the window (or any event handler) at once and
// returns the result its handler set; 0 when nothing handled it or the
// target is null.
intptr_t SendWindowMessage(wxEvtHandler* target, unsigned int message, uintptr_t wParam, intptr_t lParam);

// True when size bytes from address can be read and written by this process;
// the memory is left as it was. For handlers that take a caller's buffer.
bool IsReadWriteMemory(const void* address, size_t size);

} // namespace kvnplatform

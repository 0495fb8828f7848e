#pragma once

// Base of the suite's self-drawn buttons: answers the registered window
// message "KOVA_MESSAGE" with which an in-process automation component asks a
// window for its role (wParam 100, lParam a buffer of 16-bit characters whose
// first element holds its capacity; the answer "Button" is copied into it).

#include "dirlink/ui/dirlinkuiapi.h"
#include "platform/windowmessage.h"

#include <cstdint>

// The number of "KOVA_MESSAGE", registered on first use.
DIRLINKUI_API unsigned int GetKovaMessage();

// Fills the capacity-prefixed buffer with "Button"; 1 when written, 0 when the
// buffer is unusable or too small (it is then left untouched).
DIRLINKUI_API intptr_t AnswerRoleQuery(uintptr_t wParam, intptr_t lParam);

template <class Derived, class Base>
class KOVAButtonT : public Base
{
public:
    KOVAButtonT() { this->Bind(kvnplatform::EVT_KVN_WINDOW_MESSAGE, &KOVAButtonT::OnWindowMessage, this); }
    virtual ~KOVAButtonT() {}

    // The role query; any other message is left to the window's default
    // handling (0).
    virtual intptr_t MSWWindowProc(unsigned int message, uintptr_t wParam, intptr_t lParam)
    {
        if (message == GetKovaMessage())
            return AnswerRoleQuery(wParam, lParam);
        return 0;
    }

private:
    void OnWindowMessage(kvnplatform::WindowMessageEvent& event)
    {
        if (event.GetMessage() != GetKovaMessage())
        {
            event.Skip();
            return;
        }
        event.SetResult(MSWWindowProc(event.GetMessage(), event.GetWParam(), event.GetLParam()));
    }
};

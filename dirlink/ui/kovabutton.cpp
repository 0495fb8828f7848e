/*
 * Registers the role message once and answers its query in the caller's buffer.
 */
#include "dirlink/ui/kovabutton.h"

#include <cstring>

unsigned int GetKovaMessage()
{
    static const unsigned int message = kvnplatform::RegisterWindowMessage("KOVA_MESSAGE");
    return message;
}

intptr_t AnswerRoleQuery(uintptr_t wParam, intptr_t lParam)
{
    if (wParam != 100)
        return 0;
    static const char16_t role[] = u"Button";
    const size_t roleLength = 6;

    auto* buffer = reinterpret_cast<char16_t*>(lParam);
    size_t capacity = 0;
    // The first element must be accessible before the capacity in it can be read; then the whole
    // length it claims is checked.
    if (kvnplatform::IsReadWriteMemory(buffer, sizeof(char16_t)))
    {
        capacity = buffer[0];
        if (!kvnplatform::IsReadWriteMemory(buffer, capacity * sizeof(char16_t)))
            capacity = 0;
    }
    // Seven is the least capacity accepted: six letters and the closing zero.
    if (capacity <= roleLength)
        return 0;
    std::memcpy(buffer, role, sizeof role);
    return 1;
}

#include "platform/windowmessage.h"

#include <unistd.h>

#include <algorithm>
#include <string>

namespace kvnplatform
{

unsigned int RegisterWindowMessage(const wxString& name)
{
    if (name.empty())
        return 0;
    // FNV-1a over the upper-cased UTF-8 name, folded into the registered range.
    const std::string bytes = name.Upper().utf8_string();
    uint32_t hash = 2166136261u;
    for (const char byte : bytes)
    {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 16777619u;
    }
    return 0xC000u + (hash % 0x4000u);
}

intptr_t SendWindowMessage(wxEvtHandler* target, unsigned int message, uintptr_t wParam, intptr_t lParam)
{
    if (!target)
        return 0;
    WindowMessageEvent event(EVT_KVN_WINDOW_MESSAGE, message, wParam, lParam);
    if (!target->ProcessEvent(event))
        return 0;
    return event.GetResult();
}

bool IsReadWriteMemory(const void* address, size_t size)
{
    if (size == 0)
        return true;
    if (!address)
        return false;
    // The kernel checks the addresses of a pipe's reads and writes, so an
    // unmapped or read-only page gives EFAULT instead of a crash. Each chunk is
    // passed through the pipe and written back unchanged.
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    char* bytes = static_cast<char*>(const_cast<void*>(address));
    bool ok = true;
    for (size_t done = 0; ok && done < size;)
    {
        const size_t chunk = std::min<size_t>(4096, size - done);
        ok = write(fds[1], bytes + done, chunk) == static_cast<ssize_t>(chunk) &&
             read(fds[0], bytes + done, chunk) == static_cast<ssize_t>(chunk);
        done += chunk;
    }
    close(fds[0]);
    close(fds[1]);
    return ok;
}

} // namespace kvnplatform

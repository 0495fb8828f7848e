/*
 * Keeps one map from module handle to string table and looks texts up in it by id. Registering
 * stores only the table's pointer and count, so a lookup reads the module's own memory. One mutex
 * guards the map for registering, unregistering and loading.
 */
#include "platform/com/stringtable.h"

#include <cwchar>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <utility>

namespace
{

struct Table
{
    const StringResource* entries;
    std::size_t count;
};

// Kept to the very end: modules unregister from their own destructors,
// which may run after this library's statics are gone.
std::mutex& TablesMutex()
{
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::map<HINSTANCE, Table>& Tables()
{
    static auto* tables = new std::map<HINSTANCE, Table>();
    return *tables;
}

} // namespace

HINSTANCE ModuleHandleOf(const void* address)
{
    Dl_info info;
    // dladdr reports failure with zero, and info must not be read then.
    if (address && ::dladdr(address, &info) != 0)
        return info.dli_fbase;
    return nullptr;
}

void RegisterModuleStrings(HINSTANCE module, const StringResource* table, std::size_t count)
{
    std::lock_guard<std::mutex> lock(TablesMutex());
    Tables()[module] = Table{table, count};
}

void UnregisterModuleStrings(HINSTANCE module)
{
    std::lock_guard<std::mutex> lock(TablesMutex());
    Tables().erase(module);
}

int LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int bufferMax)
{
    if (!buffer || bufferMax <= 0)
        return 0;
    buffer[0] = L'\0';
    // Held until the text is copied, so that a module cannot unregister its table while it is
    // being read.
    std::lock_guard<std::mutex> lock(TablesMutex());
    const auto found = Tables().find(module);
    if (found == Tables().end())
        return 0;
    for (std::size_t i = 0; i < found->second.count; ++i)
    {
        const StringResource& entry = found->second.entries[i];
        // An entry without text is passed over, and a later one with the same id can still match.
        if (entry.id != id || !entry.text)
            continue;
        const std::size_t length = std::wcslen(entry.text);
        // With bufferMax 4, "Paper" is cut to "Pap" and 3 is returned.
        const std::size_t n =
            length < static_cast<std::size_t>(bufferMax) ? length : static_cast<std::size_t>(bufferMax) - 1;
        std::wmemcpy(buffer, entry.text, n);
        buffer[n] = L'\0';
        return static_cast<int>(n);
    }
    return 0;
}

#include "hosts/wiaapp/currentserver.h"

#include <climits>
#include <dlfcn.h>
#include <unistd.h>
#include <vector>

namespace wiaapp
{

namespace
{

constexpr const char* kLibrary = "libkvnwiaappconfig.so";

// Beside the program's own libraries (../lib), beside the program, else by
// the loader's search. Stays loaded to the end.
void* Library(std::string& error)
{
    static void* library = nullptr;
    if (library)
        return library;
    std::vector<std::string> candidates;
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0)
    {
        const std::string path(self, static_cast<std::size_t>(length));
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        candidates.push_back(folder + "../lib/" + kLibrary);
        candidates.push_back(folder + kLibrary);
    }
    candidates.push_back(kLibrary);
    for (const std::string& candidate : candidates)
    {
        library = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library)
            return library;
        const char* reason = ::dlerror();
        error = "cannot load " + std::string(kLibrary) + ": " + (reason ? reason : "unknown reason");
    }
    return nullptr;
}

template <class Function>
Function Entry(const char* name, std::string& error)
{
    void* library = Library(error);
    Function function = library ? reinterpret_cast<Function>(::dlsym(library, name)) : nullptr;
    if (library && !function)
        error = std::string(kLibrary) + " lacks " + name;
    return function;
}

} // namespace

bool ReadCurrentServer(CurrentServer& server, std::string& error)
{
    const auto read = Entry<KvnWiaAppReadCurrentServerFn>("KvnWiaAppReadCurrentServer", error);
    if (!read)
        return false;
    char text[4096];
    if (read(text, sizeof(text)) != 0)
    {
        error = "the configuration's current server is too long";
        return false;
    }
    const std::string line = text;
    const std::size_t first = line.find('\t');
    const std::size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    server.ip = line.substr(0, first);
    server.name = first == std::string::npos ? std::string() : line.substr(first + 1, second - first - 1);
    server.model = second == std::string::npos ? std::string() : line.substr(second + 1);
    return true;
}

bool WriteCurrentServer(const CurrentServer& server, std::string& error)
{
    const auto write = Entry<KvnWiaAppWriteCurrentServerFn>("KvnWiaAppWriteCurrentServer", error);
    if (!write)
        return false;
    if (write(server.ip.c_str(), server.name.c_str(), server.model.c_str()) != 0)
    {
        error = "cannot write the configuration file kvn_config";
        return false;
    }
    return true;
}

} // namespace wiaapp

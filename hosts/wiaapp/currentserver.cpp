/*
 * Reads and writes the current server entry by calling two C functions in a shared library that is
 * loaded on first use. Each public call goes through Entry, which has Library find or load the
 * library and then looks the function up by name. The answer code is turned into a bool and an
 * error text, and a successful read is split at its tabs into the three fields. The loaded handle
 * is the only state kept between calls.
 */
#include "hosts/wiaapp/currentserver.h"

#include <climits>
#include <string>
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
    // Set only by a load that succeeds, so after a failure the next call tries every candidate
    // again.
    static void* library = nullptr;
    if (library)
        return library;
    std::vector<std::string> candidates;
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length > 0)
    {
        // readlink adds no terminating NUL, so the length it returns bounds the text.
        const std::string path(self, static_cast<std::size_t>(length));
        const std::string folder = path.substr(0, path.rfind('/') + 1);
        candidates.push_back(folder + "../lib/" + kLibrary);
        candidates.push_back(folder + kLibrary);
    }
    // With no slash in the name, dlopen searches the loader's own paths; the candidates above are
    // opened as exact paths.
    candidates.push_back(kLibrary);
    for (const std::string& candidate : candidates)
    {
        library = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library)
            return library;
        const char* reason = ::dlerror();
        // Each failure overwrites the last, and a later success does not clear it, so error means
        // something only when null is returned.
        error = "cannot load " + std::string(kLibrary) + ": " + (reason ? reason : "unknown reason");
    }
    return nullptr;
}

template <class Function>
Function Entry(const char* name, std::string& error)
{
    void* library = Library(error);
    Function function = library ? reinterpret_cast<Function>(::dlsym(library, name)) : nullptr;
    // When the library itself did not load, error already holds Library's reason and is kept.
    if (library && !function)
        error = std::string(kLibrary) + " lacks " + name;
    return function;
}

} // namespace

bool ReadCurrentServer(CurrentServer& server, std::string& error)
{
    bool damaged = false;
    return ReadCurrentServer(server, error, damaged);
}

bool ReadCurrentServer(CurrentServer& server, std::string& error, bool& damaged)
{
    damaged = false;
    const auto read = Entry<KvnWiaAppReadCurrentServerFn>("KvnWiaAppReadCurrentServer", error);
    if (!read)
        return false;
    char text[kCurrentServerTextSize];
    switch (read(text, sizeof(text)))
    {
    case kRead:
        break;
    case kDamaged:
        error = text;
        damaged = true;
        return false;
    default:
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

bool WriteCurrentServer(const CurrentServer& server, std::string& error, std::string& damage)
{
    const auto write = Entry<KvnWiaAppWriteCurrentServerFn>("KvnWiaAppWriteCurrentServer", error);
    if (!write)
        return false;
    // A text with a NUL in it would be cut short there.
    for (const std::string* text : {&server.ip, &server.name, &server.model})
    {
        if (text->find('\0') != std::string::npos)
        {
            // Comparing addresses tells which field failed; name and model share one message.
            error = text == &server.ip ? "the address is not four dotted numbers from 0 to 255"
                                       : "the name holds a control character";
            return false;
        }
    }
    char message[kCurrentServerTextSize];
    switch (write(server.ip.c_str(), server.name.c_str(), server.model.c_str(), message, sizeof(message)))
    {
    case kWritten:
        return true;
    case kWrittenOverDamage:
        // Still a success: damage is assigned only here, so a caller should pass it in empty to
        // tell the two apart.
        damage = message;
        return true;
    case kNotAnAddress:
        error = "the address is not four dotted numbers from 0 to 255";
        break;
    case kNameNotValid:
        error = "the name is not UTF-8 text, or holds a control character";
        break;
    case kTooLong:
        error = "the name is too long to be read back (the entry takes at most " +
                std::to_string(kCurrentServerTextSize - 1) + " bytes)";
        break;
    default:
        error = *message ? message : "cannot write the configuration file kvn_config";
        break;
    }
    return false;
}

} // namespace wiaapp

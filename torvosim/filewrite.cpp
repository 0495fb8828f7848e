/*
 * Passes the write on to the platform library and turns a failure into a message with the path and
 * errno's text.
 */
#include "torvosim/filewrite.h"

#include "platform/atomicfile.h"

#include <cerrno>
#include <cstring>

namespace torvosim
{

bool WriteFileReplacing(const std::string& path, const std::string& text, mode_t mode, std::string& error)
{
    if (kvnplatform::WriteFileReplacing(path, text, mode))
        return true;
    error = "cannot replace " + path + ": " + std::strerror(errno);
    return false;
}

} // namespace torvosim

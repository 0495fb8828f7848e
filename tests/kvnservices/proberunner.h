/*
 * Forks, changes the environment in the child only, sends its descriptors 1 and 2 to files in a
 * new folder and replaces it with the program at KVN_LOG_PROBE. The parent waits for the child to
 * end before it reads those files. A call therefore blocks until the program is done.
 */
#pragma once

// Runs the log probe as a child process with a given environment and
// captures its standard output.

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/testenv.h"

namespace kvntest
{

struct ProbeResult
{
    // Stays -1 when fork or waitpid fails or a signal ends the child.
    int exitCode = -1;
    std::string output;
    std::string errors; // its standard error
};

// env: variables to set (an empty value unsets the variable).
inline ProbeResult RunProbe(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env)
{
    const std::string outFolder = MakeTempDir("probe-out");
    const std::string outPath = outFolder + "/stdout";
    const std::string errPath = outFolder + "/stderr";
    const pid_t pid = fork();
    if (pid == 0)
    {
        for (const auto& [name, value] : env)
        {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0)
            dup2(fd, 1);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            dup2(err, 2);
        std::vector<char*> argv;
        static std::string program = KVN_LOG_PROBE;
        argv.push_back(program.data());
        // execv wants writable char pointers, so they point into these copies, which are complete
        // before any address is taken.
        std::vector<std::string> copies = args;
        for (std::string& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv fails; returning would let the child run the tests a second time.
        _exit(127);
    }
    ProbeResult result;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.output = ReadFile(outPath);
    result.errors = ReadFile(errPath);
    return result;
}

} // namespace kvntest

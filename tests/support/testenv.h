#pragma once

#include <functional>
#include <string>

namespace kvntest
{

// The private folder this test process runs in (SYSTEMDRIVE points here, so
// the configuration directory is <root>/ProgramData/Kavenna/).
const std::string& TestRoot();

// A fresh, empty folder below TestRoot() for one test.
std::string MakeTempDir(const std::string& hint);

// Writes and reads whole files as bytes.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

// Asks the condition every few milliseconds until it holds or timeoutMs has
// passed; its last answer. For tests without a window's event loop (those
// wait with the GUI test kit's WaitFor, which keeps the loop running).
bool PollUntil(const std::function<bool()>& condition, int timeoutMs);

// What a command line run by the shell wrote and how it ended: status is
// its exit code, -1 when it did not exit.
struct CommandResult
{
    int status = -1;
    std::string out;
    std::string err;
};
CommandResult RunCommand(const std::string& commandLine);

} // namespace kvntest

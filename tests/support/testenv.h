#pragma once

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

} // namespace kvntest

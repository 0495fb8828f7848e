#pragma once

// Internal to the library: the once-per-process set-up of the log outputs.

#include "kvnservices/kvnlogger.h"

#include <boost/log/sources/severity_logger.hpp>

#include <atomic>
#include <string>

namespace kvn::logging
{

using Logger = boost::log::sources::severity_logger_mt<SeverityLevel>;

// The process-wide logger.
Logger& ProcessLogger();

// Records below this level are created disabled. Debug until set up.
extern std::atomic<int> g_minimumLevel;

// "Trace".."Critical" (exact letters) give 0..5; every other text is Fatal.
SeverityLevel ParseSeverityLevel(const std::string& name);
const char* SeverityLevelName(SeverityLevel level);

// Runs the set-up once per process (thread-safe); later calls return at once.
void EnsureLoggingSetUp();

} // namespace kvn::logging

#pragma once

// The suite's logging interface. A statement is one expression:
//
//     KVN_LOG_ERROR << "cannot open " << path;
//
// The entry function returns a LogRecord temporary; the line is written when
// that temporary is destroyed at the end of the statement. Outputs, level and
// folder are set up once per process, at the first statement (logconfig.json).

#include "kvnservices/kvnservicesapi.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

// Note the order: Info lies below Debug.
enum class SeverityLevel : std::int32_t
{
    Trace = 0,
    Info = 1,
    Debug = 2,
    Warning = 3,
    Error = 4,
    Critical = 5,
    Fatal = 6,
};

// One log statement in the making. Created by the entry functions, filled
// with operator<< and written by its destructor.
class KVNSERVICES_API LogRecord
{
public:
    LogRecord(SeverityLevel level, const char* file, const char* function, long line, bool enabled);
    LogRecord(LogRecord&& other) noexcept;
    LogRecord(const LogRecord&) = delete;
    LogRecord& operator=(const LogRecord&) = delete;
    LogRecord& operator=(LogRecord&&) = delete;
    ~LogRecord();

    bool IsEnabled() const { return m_enabled; }
    SeverityLevel GetSeverity() const { return m_severity; }
    const wxString& GetFileName() const { return m_file; }
    const wxString& GetFunctionName() const { return m_function; }
    long GetLine() const { return m_line; }

    // The collected text; operator<< appends here (only when enabled).
    std::ostringstream& Text() const { return m_text; }

private:
    SeverityLevel m_severity;
    mutable std::ostringstream m_text;
    wxString m_file;
    wxString m_function;
    long m_line;
    bool m_enabled;
};

// The record is enabled when level is at least the process's minimum level.
KVNSERVICES_API LogRecord SetLevelAndGetLogger(SeverityLevel level, const char* file, const char* function,
                                               long line);
// As above, and only when condition holds.
KVNSERVICES_API LogRecord SetLevelAndGetConditionLogger(bool condition, SeverityLevel level, const char* file,
                                                        const char* function, long line);

KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const short& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const unsigned short& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const int& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const unsigned int& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const long& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const unsigned long& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const long long& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const unsigned long long& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const float& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const double& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const bool& value);
// A single character is written as itself, not as its number.
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const char& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const char* value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const wchar_t* value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const std::string& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const std::wstring& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record, const wxString& value);
KVNSERVICES_API const LogRecord& operator<<(const LogRecord& record,
                                            const std::map<wxString, wxString>& value);

namespace KVNLogger
{

// Puts this process's log files into <folder>/Logs instead of the Logs folder
// of the configuration directory. Only effective before the first log
// statement of the process; an empty folder changes nothing.
KVNSERVICES_API void SetLogDirectory(const wxString& folder);

} // namespace KVNLogger

// Statement forms that pass the source position. __func__ is the unqualified
// function name, which is what a record shows.
#define KVN_LOG_AT(level) ::SetLevelAndGetLogger((level), __FILE__, __func__, __LINE__)
#define KVN_LOG_IF(condition, level)                                                                         \
    ::SetLevelAndGetConditionLogger((condition), (level), __FILE__, __func__, __LINE__)
#define KVN_LOG_TRACE KVN_LOG_AT(::SeverityLevel::Trace)
#define KVN_LOG_INFO KVN_LOG_AT(::SeverityLevel::Info)
#define KVN_LOG_DEBUG KVN_LOG_AT(::SeverityLevel::Debug)
#define KVN_LOG_WARNING KVN_LOG_AT(::SeverityLevel::Warning)
#define KVN_LOG_ERROR KVN_LOG_AT(::SeverityLevel::Error)
#define KVN_LOG_CRITICAL KVN_LOG_AT(::SeverityLevel::Critical)
#define KVN_LOG_FATAL KVN_LOG_AT(::SeverityLevel::Fatal)

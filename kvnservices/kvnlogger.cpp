/*
 * Turns a log statement into one line handed to Boost.Log. The entry functions run the set-up
 * first, then compare the level with g_minimumLevel and store the outcome in the LogRecord as its
 * enabled flag. The operator<< overloads return the record they were given, so they chain, and
 * append text only while that flag is set. The destructor puts file, function and line before the
 * collected text and pushes the whole through one process-wide logger.
 */
#include "kvnservices/kvnlogger.h"

#include "kvnservices/logsetup.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include <cstring>
#include <cwchar>
#include <utility>

namespace kvn::logging
{

// Constant-initialised, so Debug is in force even in static constructors that run before the log
// set-up replaces it.
std::atomic<int> g_minimumLevel{static_cast<int>(SeverityLevel::Debug)};

Logger& ProcessLogger()
{
    static Logger logger;
    return logger;
}

namespace
{
// Created when the library is loaded, as callers on any thread expect it.
const bool s_loggerCreated = (ProcessLogger(), true);

// Indexed by the enum's number, so the order must stay that of SeverityLevel; both name functions
// depend on it.
const char* const s_levelNames[] = {"Trace", "Info", "Debug", "Warning", "Error", "Critical", "Fatal"};
} // namespace

const char* SeverityLevelName(SeverityLevel level)
{
    const int index = static_cast<int>(level);
    return index >= 0 && index <= 6 ? s_levelNames[index] : "Fatal";
}

SeverityLevel ParseSeverityLevel(const std::string& name)
{
    // Stops before entry 6, as Fatal is also the answer for a name that matches nothing. The match
    // is exact: "debug" yields Fatal, which as a minimum level silences the rest.
    for (int i = 0; i < 6; ++i)
    {
        if (name == s_levelNames[i])
            return static_cast<SeverityLevel>(i);
    }
    return SeverityLevel::Fatal;
}

} // namespace kvn::logging

namespace
{

using kvn::logging::g_minimumLevel;

// The text after the last separator; __FILE__ holds '/' here, stored paths '\\'.
wxString BaseName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* last = slash > backslash ? slash : backslash;
    return wxString::FromUTF8(last ? last + 1 : path);
}

wxString LastNameComponent(const char* function)
{
    const char* colon = std::strrchr(function, ':');
    return wxString::FromUTF8(colon ? colon + 1 : function);
}

bool Enabled(SeverityLevel level)
{
    // With a minimum of Debug (2), Info (1) is dropped and Warning (3) passes. Relaxed order is
    // enough because no other data is read on the strength of this value.
    return static_cast<int>(level) >= g_minimumLevel.load(std::memory_order_relaxed);
}

void AppendUtf8(const LogRecord& record, const wxString& text)
{
    // Converted into a buffer of its own: the string's own conversion keeps
    // its result in the string, which threads logging one string (a
    // server's address) would then write at the same time.
    std::size_t length = 0;
    const wxCharBuffer utf8 = wxMBConvUTF8().cWC2MB(text.wc_str(), text.length(), &length);
    if (length > 0)
        record.Text().write(utf8.data(), static_cast<std::streamsize>(length));
}

template <typename T>
const LogRecord& AppendNumber(const LogRecord& record, const T& value)
{
    if (record.IsEnabled())
        record.Text() << value;
    return record;
}

} // namespace

LogRecord::LogRecord(SeverityLevel level, const char* file, const char* function, long line, bool enabled)
    : m_severity(level), m_line(line), m_enabled(enabled)
{
    // A disabled record leaves both names empty and so saves the conversions.
    if (m_enabled)
    {
        m_file = BaseName(file ? file : "");
        m_function = LastNameComponent(function ? function : "");
    }
}

LogRecord::LogRecord(LogRecord&& other) noexcept
    : m_severity(other.m_severity), m_text(std::move(other.m_text)), m_file(other.m_file),
      m_function(other.m_function), m_line(other.m_line), m_enabled(other.m_enabled)
{
    // A moved-from stream may still hold text, and the destructor of other would then write the
    // line a second time. Emptying it makes that destructor return early.
    other.m_text.str(std::string());
}

LogRecord::~LogRecord()
{
    try
    {
        const std::string text = m_text.str();
        // Covers disabled and moved-from records, and also enabled ones that received nothing but
        // null pointers or empty strings.
        if (text.empty())
            return;
        boost::shared_ptr<boost::log::core> core = boost::log::core::get();
        if (!core->get_logging_enabled())
            return;
        kvn::logging::Logger& logger = kvn::logging::ProcessLogger();
        // The severity has to be given here, because the sinks' filters read it while the record
        // is being opened. The record comes back empty when no sink accepts it.
        boost::log::record record = logger.open_record(boost::log::keywords::severity = m_severity);
        if (!record)
            return;
        boost::log::record_ostream stream(record);
        const wxScopedCharBuffer file = m_file.utf8_str();
        const wxScopedCharBuffer function = m_function.utf8_str();
        stream << file.data() << "::" << function.data() << "::" << m_line << ' ' << text;
        // The stream buffers its text, so it has to be flushed into the record before the record
        // is moved away.
        stream.flush();
        logger.push_record(std::move(record));
    }
    catch (...)
    {
        // A log line is never worth ending the program over.
    }
}

LogRecord SetLevelAndGetLogger(SeverityLevel level, const char* file, const char* function, long line)
{
    // Must come before Enabled: the first call may load a different minimum level from the
    // configuration.
    kvn::logging::EnsureLoggingSetUp();
    return LogRecord(level, file, function, line, Enabled(level));
}

LogRecord SetLevelAndGetConditionLogger(bool condition, SeverityLevel level, const char* file,
                                        const char* function, long line)
{
    kvn::logging::EnsureLoggingSetUp();
    // A false condition only disables the record; the set-up still runs, and the operands of <<
    // are still evaluated.
    return LogRecord(level, file, function, line, condition && Enabled(level));
}

const LogRecord& operator<<(const LogRecord& r, const short& v)
{
    return AppendNumber(r, v);
}
const LogRecord& operator<<(const LogRecord& r, const unsigned short& v)
{
    return AppendNumber(r, v);
}
const LogRecord& operator<<(const LogRecord& r, const int& v)
{
    return AppendNumber(r, v);
}
const LogRecord& operator<<(const LogRecord& r, const unsigned int& v)
{
    return AppendNumber(r, v);
}
const LogRecord& operator<<(const LogRecord& r, const long& v)
{
    return AppendNumber(r, v);
}
const LogRecord& operator<<(const LogRecord& r, const unsigned long& v)
{
    return AppendNumber(r, v);
}
const LogRecord& operator<<(const LogRecord& r, const long long& v)
{
    return AppendNumber(r, v);
}
const LogRecord& operator<<(const LogRecord& r, const unsigned long long& v)
{
    return AppendNumber(r, v);
}
const LogRecord& operator<<(const LogRecord& r, const float& v)
{
    return AppendNumber(r, v);
}
const LogRecord& operator<<(const LogRecord& r, const double& v)
{
    return AppendNumber(r, v);
}

const LogRecord& operator<<(const LogRecord& record, const bool& value)
{
    if (record.IsEnabled())
        record.Text() << (value ? '1' : '0');
    return record;
}

const LogRecord& operator<<(const LogRecord& record, const char& value)
{
    if (record.IsEnabled())
        record.Text() << value;
    return record;
}

// Null adds nothing; handing it on to the stream would be undefined behaviour.
const LogRecord& operator<<(const LogRecord& record, const char* value)
{
    if (record.IsEnabled() && value != nullptr)
        record.Text() << value;
    return record;
}

const LogRecord& operator<<(const LogRecord& record, const wchar_t* value)
{
    if (record.IsEnabled() && value != nullptr)
        AppendUtf8(record, wxString(value));
    return record;
}

const LogRecord& operator<<(const LogRecord& record, const std::string& value)
{
    if (record.IsEnabled())
        record.Text().write(value.data(), static_cast<std::streamsize>(value.size()));
    return record;
}

const LogRecord& operator<<(const LogRecord& record, const std::wstring& value)
{
    if (record.IsEnabled())
        AppendUtf8(record, wxString(value));
    return record;
}

const LogRecord& operator<<(const LogRecord& record, const wxString& value)
{
    if (record.IsEnabled())
        AppendUtf8(record, value);
    return record;
}

// An entry a with value 1 gives the line "....a::1" below the statement's first line. An empty map
// adds only the line break.
const LogRecord& operator<<(const LogRecord& record, const std::map<wxString, wxString>& value)
{
    if (!record.IsEnabled())
        return record;
    record.Text() << '\n';
    for (const auto& [key, text] : value)
    {
        record.Text() << "....";
        AppendUtf8(record, key);
        record.Text() << "::";
        AppendUtf8(record, text);
        record.Text() << '\n';
    }
    return record;
}

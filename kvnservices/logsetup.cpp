// Set-up of the log outputs, once per process at the first log statement, and
// the work done when the process ends: close the outputs, prune the folder.

#include "kvnservices/logsetup.h"

#include "kvnservices/configfile.h"
#include "kvnservices/jsonparse.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/kvnservicesutil.h"
#include "kvnservices/logretention.h"
#include "platform/atomicfile.h"
#include "platform/ownfolder.h"
#include "platform/programdata.h"

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include <json/json.h>

#include <wx/convauto.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/log.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace blog = boost::log;
namespace sinks = boost::log::sinks;

namespace kvn::logging
{

namespace
{

constexpr std::uint64_t kDefaultMaxLogFileSize = 10485760;
constexpr std::uint64_t kDefaultMaxTotalSize = 104857600;
constexpr std::uint32_t kDefaultMaxRetained = 10;
const char* const kDefaultFileName = "KVNLog";
const char* const kDefaultLevelName = "Debug";

struct Settings
{
    wxString logFolder;       // with a trailing separator
    wxString chosenDirectory; // set by KVNLogger::SetLogDirectory
    wxString logFileName = kDefaultFileName;
    std::uint64_t totalSizeLimit = kDefaultMaxTotalSize;
    std::uint32_t retainedCountLimit = kDefaultMaxRetained;
    bool setUp = false;
};

std::mutex s_settingsMutex;

Settings& TheSettings()
{
    static Settings settings;
    return settings;
}

struct LogConfig
{
    bool console = false;
    bool file = true;
    std::uint64_t maxLogFileSize = kDefaultMaxLogFileSize;
    std::string logFileName = kDefaultFileName;
    std::string level = kDefaultLevelName;
    std::uint64_t maxTotalSize = kDefaultMaxTotalSize;
    std::uint32_t maxRetained = kDefaultMaxRetained;
};

// The claim on the file the output is writing, so other processes' pruning
// spares it. Files are opened in counter order from 0, one per rotation.
struct FileClaimState
{
    std::mutex mutex;
    LogFileClaim claim;
    wxString stem;
    unsigned counter = 0;
};

FileClaimState& TheFileClaim()
{
    static FileClaimState state;
    return state;
}

void FormatLine(const blog::record_view& record, blog::formatting_ostream& out)
{
    char stamp[80] = "";
    if (auto time = blog::extract<boost::posix_time::ptime>("TimeStamp", record))
    {
        const std::tm tm = boost::posix_time::to_tm(*time);
        std::snprintf(stamp, sizeof stamp, "%02d-%02d-%04d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                      tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    const char* level = "";
    if (auto severity = blog::extract<SeverityLevel>("Severity", record))
        level = SeverityLevelName(*severity);
    out << stamp << " <" << level << "> " << record[blog::expressions::smessage];
}

bool PassesMinimumLevel(const blog::attribute_value_set& values)
{
    auto severity = blog::extract<SeverityLevel>("Severity", values);
    return severity && static_cast<int>(*severity) >= g_minimumLevel.load();
}

// <folder><name>_<start time>
wxString MakeLogFileStem(const wxString& folder, const wxString& name)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &local);
    return folder + name + wxS("_") + wxString::FromAscii(stamp);
}

void AddFileSink(const wxString& stem, std::uint64_t rotationSize)
{
    using Backend = sinks::text_file_backend;
    // Handed over as the file system's own bytes: a wide name would be converted
    // through the user's locale, which throws when LANG names a missing one.
    const std::string pattern = (stem + wxS("_%5N.log")).utf8_string();
    // Appending rather than truncating: a process that starts in the same
    // second with the same name shares the file instead of wiping it.
    auto backend = boost::make_shared<Backend>(
        blog::keywords::file_name = pattern,
        blog::keywords::open_mode = std::ios_base::out | std::ios_base::app,
        blog::keywords::rotation_size = rotationSize, blog::keywords::enable_final_rotation = true,
        blog::keywords::auto_flush = true);

    FileClaimState& claim = TheFileClaim();
    claim.stem = stem;
    claim.counter = 0;
    backend->set_open_handler(
        [](Backend::stream_type&)
        {
            FileClaimState& state = TheFileClaim();
            std::lock_guard<std::mutex> lock(state.mutex);
            state.claim.Claim(state.stem + wxString::Format(wxS("_%05u.log"), state.counter++));
        });

    auto sink = boost::make_shared<sinks::synchronous_sink<Backend>>(backend);
    sink->set_formatter(&FormatLine);
    sink->set_filter(&PassesMinimumLevel);
    blog::core::get()->add_sink(sink);
}

void AddConsoleSink()
{
    using Backend = sinks::text_ostream_backend;
    auto backend = boost::make_shared<Backend>();
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cout, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<sinks::synchronous_sink<Backend>>(backend);
    sink->set_formatter(&FormatLine);
    sink->set_filter(&PassesMinimumLevel);
    blog::core::get()->add_sink(sink);
}

void ApplyDefaultLogConfig(Settings& settings)
{
    g_minimumLevel = static_cast<int>(ParseSeverityLevel(kDefaultLevelName));
    settings.logFileName = kDefaultFileName;
    AddFileSink(MakeLogFileStem(settings.logFolder, settings.logFileName), kDefaultMaxLogFileSize);
    blog::add_common_attributes();
}

// What the set-up has to report goes to the log once the log exists: a log
// statement made during the set-up would wait for the set-up itself.
std::mutex s_pendingMutex;
std::vector<std::string> s_pending;

void SayAfterSetUp(const std::string& message)
{
    std::lock_guard<std::mutex> lock(s_pendingMutex);
    s_pending.push_back(message);
}

// How the configuration file read.
enum class ConfigRead
{
    Taken,
    Empty,   // no byte: what a write cut short by a full disk leaves
    Refused, // too large (said), or unreadable
    Damaged, // not log settings
};

// Reads every key first, so that a file of the wrong shape installs nothing
// and is treated like one that does not parse.
ConfigRead ReadLogConfig(const wxString& path, LogConfig& config)
{
    wxLogNull noLog;
    std::string bytes;
    switch (ConfigFile::ReadWhole(path, bytes))
    {
    case ConfigFile::ReadResult::Ok:
        break;
    case ConfigFile::ReadResult::TooLarge:
        SayAfterSetUp(path.utf8_string() + " is larger than " + std::to_string(ConfigFile::kMaxBytes) +
                      " bytes and was not read; the default log settings apply");
        return ConfigRead::Refused;
    default:
        SayAfterSetUp(path.utf8_string() + " cannot be read; the default log settings apply");
        return ConfigRead::Refused;
    }
    if (bytes.empty())
        return ConfigRead::Empty;
    const wxString text(bytes.data(), wxConvAuto(), bytes.size());
    if (text.empty())
        return ConfigRead::Damaged;
    const wxScopedCharBuffer utf8 = text.utf8_str();

    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    builder["strictRoot"] = false;
    Json::Value root;
    std::string errors;
    if (!KVNServicesUtil::ParseJson(builder, utf8.data(), utf8.data() + utf8.length(), root, errors))
        return ConfigRead::Damaged;
    if (!root.isObject() && !root.isNull())
        return ConfigRead::Damaged;
    try
    {
        const LogConfig defaults;
        config.console = root.get("isConsoleLoggingOn", defaults.console).asBool();
        config.file = root.get("isFileLoggingOn", defaults.file).asBool();
        config.maxLogFileSize = root.get("maxLogFileSize", Json::UInt64(defaults.maxLogFileSize)).asUInt64();
        config.logFileName = root.get("logFileName", defaults.logFileName).asString();
        config.level = root.get("logSeverityLevel", defaults.level).asString();
        config.maxTotalSize =
            root.get("maxTotalLogFilesSize", Json::UInt64(defaults.maxTotalSize)).asUInt64();
        config.maxRetained = root.get("maxTotalLogFilesRetained", defaults.maxRetained).asUInt();
    }
    catch (const std::exception&)
    {
        return ConfigRead::Damaged;
    }
    return ConfigRead::Taken;
}

ConfigRead LoadLogConfig(const wxString& path, Settings& settings)
{
    LogConfig config;
    const ConfigRead read = ReadLogConfig(path, config);
    if (read == ConfigRead::Damaged)
        SayAfterSetUp(path.utf8_string() + " cannot be read as log settings; the default log settings "
                                           "apply and the file is left as it is");
    if (read != ConfigRead::Taken)
        return read;

    settings.totalSizeLimit = config.maxTotalSize;
    settings.retainedCountLimit = config.maxRetained;
    g_minimumLevel = static_cast<int>(ParseSeverityLevel(config.level));
    // A name that would put files outside the log folder is not taken.
    const wxString configured = wxString::FromUTF8(config.logFileName.c_str());
    settings.logFileName =
        KVNServicesUtil::IsPlainFileName(configured) ? configured : wxString(kDefaultFileName);
    if (settings.logFileName.empty())
        settings.logFileName = kDefaultFileName;

    if (config.console)
        AddConsoleSink();
    if (config.file)
        AddFileSink(MakeLogFileStem(settings.logFolder, settings.logFileName), config.maxLogFileSize);
    if (!config.console && !config.file)
        blog::core::get()->set_logging_enabled(false);
    blog::add_common_attributes();
    return ConfigRead::Taken;
}

// Written whole or not at all, where nothing is (replace: over an empty
// file, which holds no setting); a file another process makes meanwhile wins.
void WriteDefaultLogConfig(const wxString& path, bool replace)
{
    Json::Value root(Json::objectValue);
    root["isConsoleLoggingOn"] = false;
    root["isFileLoggingOn"] = true;
    root["maxLogFileSize"] = Json::UInt64(kDefaultMaxLogFileSize);
    root["logFileName"] = kDefaultFileName;
    root["logSeverityLevel"] = kDefaultLevelName;
    root["maxTotalLogFilesSize"] = Json::UInt64(kDefaultMaxTotalSize);
    root["maxTotalLogFilesRetained"] = kDefaultMaxRetained;
    const std::string text = Json::StyledWriter().write(root);

    if (!kvnplatform::WriteFileReplacing(std::string(path.fn_str()), text, 0666, !replace) && errno != EEXIST)
        SayAfterSetUp(path.utf8_string() + " cannot be written (" + std::strerror(errno) +
                      "); the default log settings apply");
}

// Closes the outputs and prunes the folder when the process ends.
struct ExitWork
{
    ~ExitWork()
    {
        try
        {
            blog::core::get()->remove_all_sinks();
            {
                FileClaimState& claim = TheFileClaim();
                std::lock_guard<std::mutex> lock(claim.mutex);
                claim.claim.Release();
            }
            std::lock_guard<std::mutex> lock(s_settingsMutex);
            Settings& settings = TheSettings();
            if (!settings.logFolder.empty())
                PruneLogFiles(settings.logFolder, settings.logFileName, settings.totalSizeLimit,
                              settings.retainedCountLimit);
            settings.logFolder.clear();
        }
        catch (...)
        {
        }
    }
};

wxString MakeFolder(const wxString& base)
{
    wxFileName folder = wxFileName::DirName(base);
    folder.AppendDir(wxS("Logs"));
    wxLogNull noLog;
    folder.Mkdir(wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    return folder.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
}

// Where a process writes its log when the log folder is not of its own
// (root in another user's configuration directory): a folder in its home,
// named after the log folder's place; empty when its home is not of its own
// either.
wxString LogFolderAtHome(const wxString& base)
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/')
        return wxString();
    wxFileName folder = wxFileName::DirName(wxString::FromUTF8(home));
    for (const wxChar* part : {wxS(".local"), wxS("state"), wxS("Kavenna")})
        folder.AppendDir(part);
    folder.AppendDir(wxFileName::DirName(base).GetDirs().empty()
                         ? wxString(wxS("Kavenna"))
                         : wxFileName::DirName(base).GetDirs().Last());
    folder.AppendDir(wxS("Logs"));
    const wxString path = folder.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR);
    return kvnplatform::MakePathOfItsOwn(path.utf8_string(), nullptr, 0700) ? path : wxString();
}

// The logs of a process whose log folder is not of its own go to its home,
// with the default settings: nothing is read, made or written in the other
// user's folder. Says so on standard error, with the place.
void SetUpAwayFromAnotherUsersFolder(Settings& settings, const wxString& base)
{
    settings.logFolder = LogFolderAtHome(base);
    const std::string program = program_invocation_short_name;
    if (settings.logFolder.empty())
    {
        std::fprintf(stderr, "%s: %s is not a folder of this user's, nor is its home; nothing is logged\n",
                     program.c_str(), base.utf8_string().c_str());
        g_minimumLevel = static_cast<int>(ParseSeverityLevel(kDefaultLevelName));
        blog::core::get()->set_logging_enabled(false);
        return;
    }
    std::fprintf(stderr, "%s: %s is not a folder of this user's; the log is written to %s\n", program.c_str(),
                 base.utf8_string().c_str(), settings.logFolder.utf8_string().c_str());
    ApplyDefaultLogConfig(settings);
}

void InitLogging()
{
    const wxString configPlace = kvnplatform::ProgramDataFolder() + wxS("Kavenna/");
    std::lock_guard<std::mutex> lock(s_settingsMutex);
    Settings& settings = TheSettings();
    settings.setUp = true;
    const wxString base = settings.chosenDirectory.empty() ? configPlace : settings.chosenDirectory;
    const wxString logFolder =
        wxFileName::DirName(base).GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR) + wxS("Logs");
    // The configuration folder is made by the walk that checks its way: the
    // log folder is then made in it by name, where no one else may change
    // the way.
    if (!kvnplatform::MakePathOfItsOwn(configPlace.utf8_string()) ||
        !kvnplatform::IsPathOfItsOwn(logFolder.utf8_string()))
    {
        SetUpAwayFromAnotherUsersFolder(settings, base);
    }
    else
    {
        const wxString configDirectory = KVNServicesUtil::GetConfigDirectory();
        settings.logFolder = MakeFolder(configDirectory);
        if (!settings.chosenDirectory.empty())
            settings.logFolder = MakeFolder(settings.chosenDirectory);

        const wxString configPath = configDirectory + wxS("logconfig.json");
        if (!wxFileName::FileExists(configPath))
        {
            ApplyDefaultLogConfig(settings);
            WriteDefaultLogConfig(configPath, false);
        }
        else
        {
            const ConfigRead read = LoadLogConfig(configPath, settings);
            if (read != ConfigRead::Taken)
                ApplyDefaultLogConfig(settings);
            if (read == ConfigRead::Empty)
            {
                SayAfterSetUp(configPath.utf8_string() +
                              " was empty; the default log settings apply and are written into it");
                WriteDefaultLogConfig(configPath, true);
            }
        }
    }

    // Made after the logging core exists, so it is destroyed before it.
    static ExitWork exitWork;
}

std::once_flag s_setUpOnce;

} // namespace

void EnsureLoggingSetUp()
{
    std::call_once(s_setUpOnce,
                   []
                   {
                       try
                       {
                           InitLogging();
                       }
                       catch (...)
                       {
                           // Logging that cannot be set up must not take the caller down.
                       }
                   });
    std::vector<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(s_pendingMutex);
        pending.swap(s_pending);
    }
    for (const std::string& message : pending)
        KVN_LOG_ERROR << message;
}

} // namespace kvn::logging

namespace KVNLogger
{

void SetLogDirectory(const wxString& folder)
{
    if (folder.empty())
        return;
    const wxFileName name = wxFileName::DirName(folder);
    if (!name.IsOk())
        return;
    std::lock_guard<std::mutex> lock(kvn::logging::s_settingsMutex);
    kvn::logging::Settings& settings = kvn::logging::TheSettings();
    if (!settings.setUp)
        settings.chosenDirectory = name.GetPath(wxPATH_GET_VOLUME);
}

} // namespace KVNLogger

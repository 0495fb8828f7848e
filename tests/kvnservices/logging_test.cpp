// Logging as a process sees it: set-up from logconfig.json, the line format,
// file names, rotation, outputs, folders and what stays at exit. Each case
// runs the log probe in a configuration directory of its own.

#include "kvnservices/logretention.h"
#include "tests/kvnservices/proberunner.h"
#include "tests/platform/lockholder.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace
{

using kvntest::FileExists;
using kvntest::ReadFile;
using kvntest::WriteFile;

const char* const kDefaultConfig = "{\n"
                                   "   \"isConsoleLoggingOn\" : false,\n"
                                   "   \"isFileLoggingOn\" : true,\n"
                                   "   \"logFileName\" : \"KVNLog\",\n"
                                   "   \"logSeverityLevel\" : \"Debug\",\n"
                                   "   \"maxLogFileSize\" : 10485760,\n"
                                   "   \"maxTotalLogFilesRetained\" : 10,\n"
                                   "   \"maxTotalLogFilesSize\" : 104857600\n"
                                   "}\n";

std::vector<std::string> ListFiles(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder.c_str()))
    {
        while (dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Join(const std::vector<std::string>& names, const std::string& folder)
{
    std::string all;
    for (const std::string& name : names)
        all += ReadFile(folder + "/" + name);
    return all;
}

std::string StampOf(std::time_t t)
{
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y_%m_%d_%H_%M_%S", &tm);
    return text;
}

// One process's configuration directory and the probe run in it.
class LoggingTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_drive = kvntest::MakeTempDir("drive");
        m_config = m_drive + "/ProgramData/Kavenna";
        m_logs = m_config + "/Logs";
    }

    void WriteConfig(const std::string& json)
    {
        ASSERT_EQ(0, system(("mkdir -p '" + m_config + "'").c_str()));
        WriteFile(m_config + "/logconfig.json", json);
    }

    kvntest::ProbeResult Probe(const std::vector<std::string>& args,
                               std::map<std::string, std::string> env = {})
    {
        env["SYSTEMDRIVE"] = m_drive;
        kvntest::ProbeResult result = kvntest::RunProbe(args, env);
        EXPECT_EQ(0, result.exitCode);
        return result;
    }

    std::vector<std::string> LogFiles() const { return ListFiles(m_logs); }
    std::string AllLogText() const { return Join(LogFiles(), m_logs); }

    std::string m_drive, m_config, m_logs;
};

TEST_F(LoggingTest, FirstStatementWritesDefaultConfigAndNamedLogFile)
{
    const std::time_t before = std::time(nullptr);
    Probe({"log", "2", "hello"});
    const std::time_t after = std::time(nullptr);

    EXPECT_EQ(kDefaultConfig, ReadFile(m_config + "/logconfig.json"));
    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(1u, files.size());
    bool named = false;
    for (std::time_t t = before; t <= after; ++t)
        named = named || files[0] == "KVNLog_" + StampOf(t) + "_00000.log";
    EXPECT_TRUE(named) << files[0];
}

// A locale the system lacks must not turn file logging into console output.
TEST_F(LoggingTest, MissingUserLocaleStillWritesLogFile)
{
    const kvntest::ProbeResult result =
        Probe({"log", "4", "still filed"}, {{"LANG", "xx_YY.UTF-8"}, {"LC_ALL", "xx_YY.UTF-8"}});
    EXPECT_EQ(std::string::npos, result.output.find("still filed")) << result.output;
    EXPECT_NE(std::string::npos, AllLogText().find("still filed"));
}

TEST_F(LoggingTest, LineFormatNamesTimeLevelFileFunctionAndLine)
{
    Probe({"log", "3", "done", "threads"});
    const std::string text = AllLogText();
    // The probe logs from "C:\src\kvn\Probe.cpp", function "Probe::Run", line 120.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(^\d\d-\d\d-\d{4} \d\d:\d\d:\d\d <Warning> Probe\.cpp::Run::120 done\n)")))
        << text;
    // Source paths with '/' separators lose their folders too.
    EXPECT_NE(std::string::npos, text.find("<Warning> logprobe.cpp::operator()::"));
    EXPECT_NE(std::string::npos, text.find("<Error> logprobe.cpp::operator()::"));
    EXPECT_NE(std::string::npos, text.find(" from thread a\n"));
    EXPECT_NE(std::string::npos, text.find(" from thread b\n"));
}

// A failed check of the toolkit's opens no dialog that would hold the
// program: it goes to the log and to standard error, and the program goes on.
TEST_F(LoggingTest, AToolkitAssertIsLoggedAndSaidAndTheProgramGoesOn)
{
    const kvntest::ProbeResult result = Probe({"assert", "a check of the probe's"});
    EXPECT_NE(std::string::npos, result.output.find("a check of the probe's")) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("logprobe.cpp(")) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("went on")) << result.output;
    const std::string text = AllLogText();
    EXPECT_TRUE(
        std::regex_search(text, std::regex(R"(<Error> logprobe\.cpp::\S+::\d+ .*a check of the probe's\n)")))
        << text;
}

TEST_F(LoggingTest, OperandsAreWrittenAsTheirText)
{
    Probe({"map", "empty"});
    const std::string text = AllLogText();
    EXPECT_NE(std::string::npos, text.find(" values\n....a::\xC3\xA9\n....b::2\n1 2.5 wide\n")) << text;
    // The statement that streamed only an empty text wrote no line.
    EXPECT_EQ(1, std::count(text.begin(), text.end(), '<')) << text;
}

struct LevelCase
{
    const char* configured;
    const char* written; // levels 0..6 that reach the file, as digits
};

// Readable test names.
void PrintTo(const LevelCase& c, std::ostream* os)
{
    *os << (*c.configured ? c.configured : "empty");
}

class LogLevelTest : public LoggingTest, public testing::WithParamInterface<LevelCase>
{
};

TEST_P(LogLevelTest, OnlyLevelsFromTheMinimumAreWritten)
{
    WriteConfig(std::string("{ \"logSeverityLevel\" : \"") + GetParam().configured + "\" }");
    std::vector<std::string> args;
    for (int level = 0; level <= 6; ++level)
        args.insert(args.end(), {"log", std::to_string(level), "level" + std::to_string(level)});
    Probe(args);

    const std::string text = AllLogText();
    std::string written;
    for (int level = 0; level <= 6; ++level)
    {
        if (text.find(" level" + std::to_string(level) + "\n") != std::string::npos)
            written += char('0' + level);
    }
    EXPECT_EQ(GetParam().written, written);
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         testing::Values(LevelCase{"Trace", "0123456"},
                                         LevelCase{"Debug", "23456"}, // Info lies below Debug
                                         LevelCase{"Info", "123456"}, LevelCase{"Warning", "3456"},
                                         LevelCase{"debug", "6"}, // other letters mean Fatal
                                         LevelCase{"", "6"}));

TEST_F(LoggingTest, ConsoleOnlyWritesToStandardOutputAndNoFile)
{
    WriteConfig("{ \"isConsoleLoggingOn\" : true, \"isFileLoggingOn\" : false }");
    const kvntest::ProbeResult result = Probe({"log", "4", "to the console"});
    EXPECT_TRUE(
        std::regex_search(result.output, std::regex(R"(<Error> Probe\.cpp::Run::120 to the console\n)")))
        << result.output;
    EXPECT_TRUE(LogFiles().empty());
}

TEST_F(LoggingTest, BothOutputsOffWriteNothing)
{
    WriteConfig("{ \"isConsoleLoggingOn\" : false, \"isFileLoggingOn\" : false }");
    const kvntest::ProbeResult result = Probe({"log", "6", "nowhere"});
    EXPECT_EQ("", result.output);
    EXPECT_TRUE(LogFiles().empty());
}

// Files that do not parse, or parse to the wrong shape, give the defaults
// and stay as they are, and the log says so.
class BadConfigTest : public LoggingTest, public testing::WithParamInterface<const char*>
{
};

TEST_P(BadConfigTest, DefaultsApplyAndFileIsKept)
{
    WriteConfig(GetParam());
    Probe({"log", "1", "info dropped", "log", "2", "debug kept"});
    EXPECT_EQ(GetParam(), ReadFile(m_config + "/logconfig.json"));
    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(0u, files[0].rfind("KVNLog_", 0));
    const std::string text = AllLogText();
    EXPECT_EQ(std::string::npos, text.find("info dropped"));
    EXPECT_NE(std::string::npos, text.find("debug kept"));
    EXPECT_NE(std::string::npos, text.find("logconfig.json cannot be read as log settings")) << text;
}

INSTANTIATE_TEST_SUITE_P(Files, BadConfigTest,
                         testing::Values("not json at all", "[1, 2, 3]", "\"text\"",
                                         "{ \"maxLogFileSize\" : \"big\", \"logSeverityLevel\" : \"Fatal\" }",
                                         "{ \"maxLogFileSize\" : -5, \"logSeverityLevel\" : \"Fatal\" }",
                                         "{ \"isFileLoggingOn\" : [true], \"logSeverityLevel\" : \"Fatal\" }",
                                         "{ \"logFileName\" : {}, \"logSeverityLevel\" : \"Fatal\" }"));

// Nested deeper than the JSON reader goes (1,000 levels), as a whole file or
// in one member of a file that would otherwise be taken: the defaults apply,
// as for any file that does not parse.
TEST_F(LoggingTest, NestingPastTheReadersDepthGivesTheDefaults)
{
    const std::string cases[] = {
        std::string(2000, '[') + std::string(2000, ']'),
        "{ \"logSeverityLevel\" : \"Fatal\", \"x\" : " + std::string(1001, '[') + std::string(1001, ']') +
            " }",
    };
    for (const std::string& json : cases)
    {
        SCOPED_TRACE(json.substr(0, 40));
        SetUp(); // a configuration directory of its own
        WriteConfig(json);
        Probe({"log", "1", "info dropped", "log", "2", "debug kept"});
        EXPECT_TRUE(json == ReadFile(m_config + "/logconfig.json"));
        const std::string text = AllLogText();
        EXPECT_EQ(std::string::npos, text.find("info dropped"));
        EXPECT_NE(std::string::npos, text.find("debug kept"));
    }
}

// A configuration file far larger than any real one is not read: the
// defaults apply, the file stays, and the log says why.
TEST_F(LoggingTest, OversizedConfigIsRefusedWithALoggedError)
{
    std::string big = "{ \"logSeverityLevel\" : \"Fatal\" }";
    big.resize(5u << 20, ' ');
    WriteConfig(big);
    Probe({"log", "2", "debug kept"});
    EXPECT_TRUE(big == ReadFile(m_config + "/logconfig.json"));
    const std::string text = AllLogText();
    EXPECT_NE(std::string::npos, text.find("debug kept"));
    EXPECT_NE(std::string::npos, text.find("logconfig.json is larger than")) << text;
}

// An empty file, as a write cut short by a full disk leaves, is said to be
// so and gets the defaults written into it.
TEST_F(LoggingTest, AnEmptyConfigIsSaidAndGetsTheDefaults)
{
    WriteConfig("");
    Probe({"log", "2", "debug kept"});
    EXPECT_EQ(kDefaultConfig, ReadFile(m_config + "/logconfig.json"));
    const std::string text = AllLogText();
    EXPECT_NE(std::string::npos, text.find("debug kept"));
    EXPECT_NE(std::string::npos, text.find("logconfig.json was empty")) << text;
}

// The default file is written whole or not at all: a disk too full for it
// (here: the file-size limit) leaves no file, and the next start writes it.
TEST_F(LoggingTest, TheDefaultConfigIsNeverLeftEmpty)
{
    {
        kvntest::FileSizeLimit full(16);
        kvntest::RunProbe({"log", "2", "hello"}, {{"SYSTEMDRIVE", m_drive}});
    }
    EXPECT_FALSE(kvntest::FileExists(m_config + "/logconfig.json"));
    Probe({"log", "2", "hello"});
    EXPECT_EQ(kDefaultConfig, ReadFile(m_config + "/logconfig.json"));
}

TEST_F(LoggingTest, ConfiguredNameAndRotationBySize)
{
    WriteConfig("{ \"logFileName\" : \"Custom\", \"maxLogFileSize\" : 2000 }");
    Probe({"bulk", "40", "100"});
    const std::vector<std::string> files = LogFiles();
    ASSERT_GE(files.size(), 2u);
    const std::string stem = files[0].substr(0, files[0].rfind('_'));
    EXPECT_EQ(0u, stem.rfind("Custom_", 0));
    for (size_t i = 0; i < files.size(); ++i)
    {
        char expected[32];
        std::snprintf(expected, sizeof expected, "_%05zu.log", i);
        EXPECT_EQ(stem + expected, files[i]);
        struct stat info;
        ASSERT_EQ(0, stat((m_logs + "/" + files[i]).c_str(), &info));
        EXPECT_LE(info.st_size, 2000 + 200) << files[i];
    }
    // Nothing lost across the rotations.
    const std::string text = AllLogText();
    EXPECT_EQ(40, std::count(text.begin(), text.end(), '\n'));
}

TEST_F(LoggingTest, NameThatWouldLeaveTheLogFolderIsNotTaken)
{
    WriteConfig("{ \"logFileName\" : \"../escaped\" }");
    Probe({"log", "4", "kept inside"});
    for (const std::string& name : ListFiles(m_config))
        EXPECT_NE(0u, name.rfind("escaped", 0)) << name;
    const std::vector<std::string> files = LogFiles();
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(0u, files[0].rfind("KVNLog_", 0));
}

TEST_F(LoggingTest, ChosenDirectoryBeforeFirstStatementTakesTheLogs)
{
    const std::string own = m_config + "/TrayIcon";
    Probe({"setdir", own, "log", "4", "in my folder"});
    EXPECT_NE(std::string::npos, Join(ListFiles(own + "/Logs"), own + "/Logs").find("in my folder"));
    EXPECT_TRUE(LogFiles().empty());
    EXPECT_TRUE(FileExists(m_logs)); // made all the same
    EXPECT_TRUE(FileExists(m_config + "/logconfig.json"));
}

// Root logging in a configuration directory that another user owns reads,
// makes and writes nothing there: not through a link that user put in the
// place of the log folder or of the folder above it, and no folder of root's
// that the user could no longer write. It logs in its own home instead and
// says where.
TEST_F(LoggingTest, RootLogsAtHomeWhenTheFolderIsAnotherUsersAndSaysWhere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root may log in a folder of another user's";
    const struct
    {
        const char* what;
        const char* link;   // under the configuration directory, to a folder of root's only
        const char* target; // under that folder: where the link would have root write
    } cases[] = {
        {"no link", nullptr, nullptr},
        {"the program's folder a link", "TrayIcon", "Logs"},
        {"the log folder a link", "TrayIcon/Logs", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        const std::string home = kvntest::MakeTempDir("home");
        const std::string rootOnly = kvntest::MakeTempDir("root-only");
        ASSERT_EQ(::chmod(rootOnly.c_str(), 0700), 0);
        ASSERT_EQ(0, system(("mkdir -p '" + m_config + "/TrayIcon'").c_str()));
        if (c.link)
        {
            const std::string link = m_config + "/" + c.link;
            ASSERT_EQ(0, system(("rm -rf '" + link + "'").c_str()));
            ASSERT_EQ(::symlink(rootOnly.c_str(), link.c_str()), 0);
        }
        ASSERT_EQ(0, system(("chown -hR 65534:65534 '" + m_config + "'").c_str()));

        const kvntest::ProbeResult result =
            Probe({"setdir", m_config + "/TrayIcon", "log", "4", "root was here"}, {{"HOME", home}});

        EXPECT_EQ(kvntest::RunCommand("find '" + m_config + "' ! -user 65534").out, "")
            << "made or changed by root in the other user's folder";
        EXPECT_EQ(kvntest::RunCommand("find '" + rootOnly + "' -mindepth 1").out, "")
            << "written through the link";
        const std::string away = home + "/.local/state/Kavenna/TrayIcon/Logs";
        EXPECT_NE(Join(ListFiles(away), away).find("root was here"), std::string::npos);
        EXPECT_NE(result.errors.find("the log is written to " + away), std::string::npos) << result.errors;
    }
}

TEST_F(LoggingTest, ChosenDirectoryAfterFirstStatementChangesNothing)
{
    const std::string own = m_config + "/Late";
    Probe({"log", "4", "first", "setdir", own, "log", "4", "second"});
    EXPECT_FALSE(FileExists(own));
    const std::string text = AllLogText();
    EXPECT_NE(std::string::npos, text.find("first"));
    EXPECT_NE(std::string::npos, text.find("second"));
}

TEST_F(LoggingTest, ProcessStartingInTheSameSecondKeepsTheOtherFile)
{
    // Another process's files for the seconds this one may start in.
    ASSERT_EQ(0, system(("mkdir -p '" + m_logs + "'").c_str()));
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 5; ++t)
        WriteFile(m_logs + "/KVNLog_" + StampOf(t) + "_00000.log", "earlier process\n");
    Probe({"log", "4", "later process"});

    const std::string text = AllLogText();
    size_t earlier = 0;
    for (size_t at = text.find("earlier process"); at != std::string::npos;
         at = text.find("earlier process", at + 1))
        ++earlier;
    EXPECT_EQ(5u, earlier) << text;
    EXPECT_NE(std::string::npos, text.find("later process"));
}

// A process that holds the log file locked (anyone who could open it) holds
// the program up for about a second: it says once whom it waited for, logs on
// and ends, and from then on only its user may open the file.
TEST_F(LoggingTest, ALogFileHeldLockedIsSaidOnceAndTheProgramGoesOn)
{
    // The file for every second this process may start in, locked by another.
    ASSERT_EQ(0, system(("mkdir -p '" + m_logs + "'").c_str()));
    const std::time_t now = std::time(nullptr);
    std::vector<std::string> held;
    for (std::time_t t = now; t < now + 60; ++t)
    {
        held.push_back(m_logs + "/KVNLog_" + StampOf(t) + "_00000.log");
        WriteFile(held.back(), "");
        ::chmod(held.back().c_str(), 0644);
    }
    kvntest::LockHolderProcess holder(
        [&]
        {
            for (const std::string& path : held)
            {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
                    return false;
            }
            return true;
        });
    ASSERT_TRUE(holder.Holding());

    const std::string drive = m_drive;
    kvntest::StandardErrorChild probe(
        [&]
        {
            ::setenv("SYSTEMDRIVE", drive.c_str(), 1);
            const char* program = KVN_LOG_PROBE;
            ::execl(program, program, "log", "4", "written on", static_cast<char*>(nullptr));
            return 127;
        });
    const std::string told = "it is held by process " + std::to_string(holder.Pid());
    ASSERT_TRUE(probe.Says(told, 30000)) << probe.Said();
    ASSERT_TRUE(kvntest::PollUntil([&] { return kvntest::ProcessGone(probe.Pid()); }, 30000))
        << "the program still waits";
    EXPECT_EQ(probe.ExitCode(), 0);
    probe.Says(told, 0);
    EXPECT_EQ(std::count(probe.Said().begin(), probe.Said().end(), '\n'), 1) << probe.Said();

    EXPECT_NE(std::string::npos, AllLogText().find("written on"));
    for (const std::string& name : LogFiles())
    {
        if (ReadFile(m_logs + "/" + name).empty())
            continue;
        struct stat info = {};
        ASSERT_EQ(0, ::stat((m_logs + "/" + name).c_str(), &info));
        EXPECT_EQ(0600u, info.st_mode & 0777) << name;
    }
}

TEST_F(LoggingTest, ExitKeepsElevenNewestLogFilesAndForeignFiles)
{
    ASSERT_EQ(0, system(("mkdir -p '" + m_logs + "'").c_str()));
    // Eleven earlier runs, a day apart, and two files that are not log files.
    const std::time_t now = std::time(nullptr);
    for (int day = 1; day <= 11; ++day)
        WriteFile(m_logs + "/KVNLog_" + StampOf(now - day * 86400) + "_00000.log", "old\n");
    WriteFile(m_logs + "/notes.txt", "mine\n");
    WriteFile(m_logs + "/KVNLog_backup.log", "mine\n");

    Probe({"log", "4", "newest"});

    const std::vector<std::string> files = LogFiles();
    EXPECT_EQ(11u + 2u, files.size());
    EXPECT_FALSE(FileExists(m_logs + "/KVNLog_" + StampOf(now - 11 * 86400) + "_00000.log"));
    EXPECT_TRUE(FileExists(m_logs + "/KVNLog_" + StampOf(now - 10 * 86400) + "_00000.log"));
    EXPECT_TRUE(FileExists(m_logs + "/notes.txt"));
    EXPECT_TRUE(FileExists(m_logs + "/KVNLog_backup.log"));
    EXPECT_NE(std::string::npos, AllLogText().find("newest"));
}

} // namespace

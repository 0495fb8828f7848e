// A small program that logs as its commands say, so that tests can look at
// what one process leaves behind (logging is set up once per process).
//
//   logprobe [setdir FOLDER] [log LEVEL TEXT] [bulk COUNT SIZE] [threads]
//            [map] [empty] [automation] [assert TEXT] ...
//
// Commands run in order. LEVEL is a number 0..6.

#include "kvnservices/kvnautomation.h"
#include "kvnservices/kvnlogger.h"
#include "kvnservices/toolkitasserts.h"

#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <unistd.h>

namespace
{

struct Probe
{
    static void Run(SeverityLevel level, const std::string& text)
    {
        SetLevelAndGetLogger(level, "C:\\src\\kvn\\Probe.cpp", "Probe::Run", 120) << text;
    }

    static int Execute(int argc, char** argv)
    {
        for (int i = 1; i < argc; ++i)
        {
            const std::string command = argv[i];
            if (command == "setdir" && i + 1 < argc)
            {
                KVNLogger::SetLogDirectory(wxString::FromUTF8(argv[++i]));
            }
            else if (command == "log" && i + 2 < argc)
            {
                const int level = std::atoi(argv[++i]);
                Run(static_cast<SeverityLevel>(level), argv[++i]);
            }
            else if (command == "bulk" && i + 2 < argc)
            {
                const long count = std::atol(argv[++i]);
                const std::string text(static_cast<size_t>(std::atol(argv[++i])), 'x');
                for (long n = 0; n < count; ++n)
                    KVN_LOG_FATAL << text;
            }
            else if (command == "threads")
            {
                std::thread a([] { KVN_LOG_WARNING << "from thread a"; });
                std::thread b([] { KVN_LOG_ERROR << "from thread b"; });
                a.join();
                b.join();
            }
            else if (command == "map")
            {
                const std::map<wxString, wxString> values = {{wxS("b"), wxS("2")},
                                                             {wxS("a"), wxString::FromUTF8("é")}};
                KVN_LOG_ERROR << "values" << values << true << ' ' << 2.5 << wxS(" ") << L"wide";
            }
            else if (command == "empty")
            {
                KVN_LOG_FATAL << std::string();
            }
            else if (command == "automation")
            {
                for (int n = 0; n < 2; ++n)
                {
                    AutomationControl* control =
                        KVNAutomation::GetAutomationControl(AutomationControl::ListControl, nullptr);
                    std::printf("automation %s\n", control ? "present" : "absent");
                }
            }
            else if (command == "assert" && i + 1 < argc)
            {
                // What the program says on standard error is seen with its
                // output.
                std::fflush(stdout);
                ::dup2(STDOUT_FILENO, STDERR_FILENO);
                KVNLogger::LogToolkitAsserts();
                wxFAIL_MSG(wxString::FromUTF8(argv[++i]));
                std::printf("went on\n");
            }
            else
            {
                std::fprintf(stderr, "unknown command %s\n", command.c_str());
                return 2;
            }
        }
        std::fflush(stdout);
        return 0;
    }
};

} // namespace

int main(int argc, char** argv)
{
    wxInitializer init;
    if (!init.IsOk())
        return 3;
    return Probe::Execute(argc, argv);
}

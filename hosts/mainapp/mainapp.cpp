// KavennaApp: a stand-in for the suite's main application, for the tray
// program and its tests. It shows one top-level window with a given title and
// ends when that window is closed or when it receives SIGHUP, SIGINT or
// SIGTERM, which it takes as a polite request to close.
//
// Usage: KavennaApp [--title TEXT] [--refuse-close] [--report FILE]
//   --title TEXT     the window's title (default "Kavenna")
//   --refuse-close   ignore close requests and stop signals (a program with unsaved work)
//   --report FILE    append what happens: "started PID", "closed window",
//                    "closed signal", "refused"

#include "hosts/hostcommandline.h"
#include "platform/stopsignals.h"
#include "platform/stopsignalwatch.h"
#include "kvnservices/toolkitasserts.h"

#include <wx/app.h>
#include <wx/cmdline.h>
#include <wx/frame.h>
#include <wx/stattext.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace
{

const wxCmdLineEntryDesc kOptions[] = {
    HostHelpSwitch(),
    {wxCMD_LINE_OPTION, "t", "title", "the window's title (default \"Kavenna\")", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, "r", "refuse-close",
     "ignore close requests and stop signals (a program with unsaved work)", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, "o", "report",
     "append what happens to this file: \"started PID\", \"closed window\", "
     "\"closed signal\", \"refused\"",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

const char* const kAbout =
    "KavennaApp: a stand-in for the suite's main application. It shows one window and\n"
    "ends when the window is closed or on SIGHUP, SIGINT or SIGTERM (the first one\n"
    "counts; exit status 0).\n";

} // namespace

class MainAppStandIn : public wxApp
{
public:
    bool OnInit() override
    {
        // main() checked the command line.
        wxCmdLineParser parser(kOptions, argc, argv);
        if (parser.Parse(false) != 0)
            return false;
        wxString title = wxS("Kavenna");
        parser.Found(wxS("title"), &title);
        parser.Found(wxS("report"), &m_report);
        m_refuse = parser.Found(wxS("refuse-close"));

        m_frame = new wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(320, 200));
        new wxStaticText(m_frame, wxID_ANY, title);
        m_frame->Bind(wxEVT_CLOSE_WINDOW, &MainAppStandIn::OnClose, this);
        // The first stop signal comes here on the event loop; one ignored at
        // the start stays ignored.
        kvnplatform::CallOnStopFromEventLoop([](int) { OnTerminateSignal(); });
        m_frame->Show();
        Report(wxString::Format(wxS("started %ld"), static_cast<long>(::getpid())));
        return true;
    }

    int OnExit() override
    {
        kvnplatform::StopCallingFromEventLoop();
        return wxApp::OnExit();
    }

private:
    static void OnTerminateSignal()
    {
        auto* app = static_cast<MainAppStandIn*>(wxTheApp);
        if (app->m_refuse)
        {
            app->Report(wxS("refused"));
            return;
        }
        app->m_closeReason = wxS("signal");
        if (app->m_frame)
            app->m_frame->Close(true);
        else
            app->ExitMainLoop();
    }

    void OnClose(wxCloseEvent& event)
    {
        if (m_refuse && event.CanVeto())
        {
            Report(wxS("refused"));
            event.Veto();
            return;
        }
        Report(wxS("closed ") + m_closeReason);
        m_frame->Destroy();
        m_frame = nullptr;
        // Nothing else may wake the loop up after a signal: end it here.
        ExitMainLoop();
    }

    void Report(const wxString& line)
    {
        if (m_report.empty())
            return;
        if (FILE* file = std::fopen(m_report.utf8_str().data(), "a"))
        {
            std::fprintf(file, "%s\n", line.utf8_str().data());
            std::fclose(file);
        }
    }

    wxFrame* m_frame = nullptr;
    wxString m_report;
    wxString m_closeReason = wxS("window");
    bool m_refuse = false;
};

// The command line is read before the toolkit starts: --help and a bad
// option need no display.
int main(int argc, char** argv)
{
    {
        wxCmdLineParser parser(kOptions, argc, argv);
        if (const int rc = CheckHostCommandLine(parser, "KavennaApp", kAbout); rc >= 0)
            return rc;
    }
    // A stop signal from now on is noted; the event loop takes it up.
    stopsignals::Install();
    KVNLogger::LogToolkitAsserts();
    wxApp::SetInstance(new MainAppStandIn);
    return wxEntry(argc, argv);
}

// dirlinkui_bench: how quickly the mapping dialog opens and how long the
// About screen takes per scroll step. Run under a display:
//   xvfb-run -a build/bin/dirlinkui_bench [--runs N]
//
// Dialog: from the call of DoDirlinkUI (the library loaded as the scan user
// interface loads it) until the dialog is shown and the event loop is idle;
// the first call reads the mapping file, the others do not. About screen:
// per scroll step, the timer handler (two rectangles copied into the frame
// image) plus the paint's copy of the text window, and the whole step paced
// by the display (tick until the window has painted). Target: every frame
// under 16 ms.

#include "dirlink/ui/dirlinkuiexports.h"
#include "dirlink/ui/splashscreen.h"
#include "dirlink/ui/uiimages.h"

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

void Pump()
{
    if (wxEventLoopBase* loop = wxEventLoopBase::GetActive())
        if (!loop->IsYielding())
            loop->YieldFor(wxEVT_CATEGORY_ALL);
}

bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 10000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond())
    {
        if (Clock::now() > end)
            return false;
        Pump();
    }
    return true;
}

struct Stats
{
    std::vector<double> values;
    double Median()
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0 : values[values.size() / 2];
    }
    double Percentile(double p)
    {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0
                              : values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
    }
    double Max() { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
};

// Ends each dialog once it is shown and the loop has gone idle, noting when.
class IdleHook : public wxModalDialogHook
{
public:
    Clock::time_point shownIdle;

protected:
    int Enter(wxDialog* dialog) override
    {
        wxWeakRef<wxDialog> ref(dialog);
        dialog->Bind(wxEVT_IDLE,
                     [this, ref](wxIdleEvent& event)
                     {
                         event.Skip();
                         if (ref && ref->IsModal() && ref->IsShownOnScreen())
                         {
                             shownIdle = Clock::now();
                             ref->CallAfter(
                                 [ref]
                                 {
                                     if (ref && ref->IsModal())
                                         ref->EndModal(wxID_CANCEL);
                                 });
                         }
                     });
        return wxID_NONE;
    }
    void Exit(wxDialog*) override {}
};

void BenchDialog(int runs)
{
    void* library = dlopen(DIRLINKUI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        std::printf("cannot load %s: %s\n", DIRLINKUI_LIBRARY, dlerror());
        return;
    }
    auto doDirlinkUI = reinterpret_cast<int (*)(const MailboxIdentity&, const wxString&, wxWindow*)>(
        dlsym(library, "DoDirlinkUI"));
    MailboxIdentity identity;
    identity.serverIP = "127.0.0.1";
    identity.mailbox = "Sales";
    identity.mailboxName = "Sales";
    IdleHook hook;
    hook.Register();
    Stats stats;
    double first = 0;
    for (int i = 0; i <= runs; ++i)
    {
        const auto start = Clock::now();
        doDirlinkUI(identity, "", nullptr);
        const double ms = Ms(hook.shownIdle - start);
        if (i == 0)
            first = ms;
        else
            stats.values.push_back(ms);
    }
    hook.Unregister();
    std::printf(
        "mapping dialog, call to shown and idle: first %.1f ms, median %.1f ms, p90 %.1f ms (%d runs)\n",
        first, stats.Median(), stats.Percentile(0.9), runs);
}

void BenchAbout(int steps)
{
    const wxBitmap background(LoadDirlinkUIImage("about_background_png"));
    wxArrayString lines;
    {
        wxMemoryDC dc;
        dc.SelectObjectAsSource(background);
        dc.SetFont(AboutFont(8));
        lines = BuildAboutLines(dc);
    }
    auto* about = new KVNSplashScreen(nullptr, background, lines, wxPoint(251, 370), wxColour("#4A4A4B"));
    wxWeakRef<wxWindow> ref(about);
    WaitFor([&] { return !ref || about->IsShownOnScreen(); });
    if (!ref)
        return;
    about->GetTimer().Stop();

    bool painted = false;
    about->Bind(wxEVT_PAINT,
                [&painted](wxPaintEvent& event)
                {
                    painted = true;
                    event.Skip();
                });
    const wxRect text = about->GetTextWindow();
    wxBitmap screen(500, 327);
    Stats work, paced;
    for (int i = 0; i < steps && ref; ++i)
    {
        painted = false;
        const auto start = Clock::now();
        wxTimerEvent tick(about->GetTimer());
        about->GetEventHandler()->ProcessEvent(tick);
        // The paint's work: copy the damaged rectangle of the frame image.
        {
            wxMemoryDC target(screen);
            wxMemoryDC frame;
            frame.SelectObjectAsSource(about->GetFrameImage());
            target.Blit(text.x, text.y, text.width, text.height, &frame, text.x, text.y);
        }
        work.values.push_back(Ms(Clock::now() - start));
        WaitFor([&] { return painted || !ref; }, 1000);
        paced.values.push_back(Ms(Clock::now() - start));
    }
    std::printf("About screen, one scroll step's drawing: median %.3f ms, max %.3f ms (%d steps)\n",
                work.Median(), work.Max(), steps);
    std::printf("About screen, step until painted on the display: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                paced.Median(), paced.Percentile(0.99), paced.Max());
    std::printf("target: every frame under 16 ms: %s\n", work.Max() < 16.0 ? "met" : "NOT met");
    if (ref)
        about->Close();
    WaitFor([&] { return !ref; });
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 20;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::max(1, std::atoi(argv[i + 1]));
    // A private configuration directory: the benchmark writes no mapping.
    char root[] = "/tmp/dirlinkui-bench-XXXXXX";
    if (!mkdtemp(root))
        return 1;
    setenv("SYSTEMDRIVE", root, 1);
    setenv("KVN_REGISTRY_FILE", (std::string(root) + "/registry").c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);

    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(argc, argv))
    {
        std::fprintf(stderr, "dirlinkui_bench: no display\n");
        return 2;
    }
    wxTheApp->CallOnInit();
    wxInitAllImageHandlers();
    {
        wxGUIEventLoop loop;
        wxEventLoopActivator activate(&loop);
        BenchDialog(runs);
        BenchAbout(500);
    }
    wxEntryCleanup();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}

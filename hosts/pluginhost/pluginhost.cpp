// A host application of the plug-in library, as an outside application
// uses it: it loads the library by name at run time, runs its own wx
// application, launches the scan panel for a server, writes every image it
// gets back into a folder with a summary, and frees everything.
//
//   kvnpluginhost [--server IP] [--format N] [--pos X,Y] [--out DIR]
//                 [--library PATH] [--acquire JOBNAME | --scan] [--deadline SECONDS]
//                 [--images-outlive-library] [--no-app]
//
// --acquire and --scan drive the panel as a user would (choose the job and
// press Acquire; press SCAN, then Scan) for unattended runs, which end by
// themselves: on an error (a message box is never left waiting: see
// UnattendedDialogs), when the panel shows that it cannot go on (a lost
// server), or at the run's deadline, when the panel is closed as Close
// closes it. The library is looked for beside this program, then in ../lib,
// then by the system's library search. Exit status: 0 when Launch returned,
// 1 when the --out folder cannot be made, 2 for bad arguments (one that is
// not UTF-8 text among them), 3 when the library could not be loaded, 4 when
// an unattended run met an error or an image or the summary could not be
// written whole, 5 when it did not end before its deadline; SIGHUP, SIGINT
// and SIGTERM close the panel, write nothing more and end it by the first of
// them (128+N). Each file is written beside its name and renamed over it when
// whole: a link at the name is replaced, never written through; what a killed
// run left half written in --out goes at the next run there.
// The command line is read before the toolkit starts, so --help and a bad
// option need no display.

#include "hosts/hostcommandline.h"
#include "kvnservices/toolkitasserts.h"
#include "platform/atomicfile.h"
#include "platform/leftovers.h"
#include "platform/stopsignals.h"
#include "platform/stopsignalwatch.h"
#include "platform/textconv.h"
#include "plugin/kvnplugin.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/cmdline.h>
#include <wx/dataview.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include <openssl/evp.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

namespace
{

using CreateFunction = kvn::KVNPlugin* (*)();
using Clock = std::chrono::steady_clock;

// When the driver pressed Acquire or Scan; the summary reports the time from
// there until the host holds every image's bytes.
Clock::time_point s_pressed;
bool s_hasPressed = false;
double s_acquireSeconds = -1.0;
double s_closedSeconds = -1.0;

// Reads every image's bytes now (they stay with the image) and notes the
// time since the press.
void ReadAll(const std::vector<std::shared_ptr<kvn::KVNScannedImage>>& images)
{
    for (const auto& image : images)
        image->GetBuffer();
    if (s_hasPressed)
        s_acquireSeconds = std::chrono::duration<double>(Clock::now() - s_pressed).count();
}
using FreeFunction = void (*)(kvn::KVNPlugin*);

struct Options
{
    wxString server;
    long format = 1;
    bool hasPos = false;
    wxPoint pos;
    wxString out;
    wxString library;
    wxString acquire;
    bool scan = false;
    bool imagesOutliveLibrary = false;
    bool noApp = false;
    long deadlineSeconds = 150;
};

std::string Sha256(const std::vector<std::uint8_t>& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char part[3];
    for (unsigned int i = 0; i < length; ++i)
    {
        std::snprintf(part, sizeof part, "%02x", digest[i]);
        hex += part;
    }
    return hex;
}

const char* SourceName(kvn::KVNScannedImageSourceType source)
{
    switch (source)
    {
    case kvn::KVNScannedImageSourceType::Scan:
        return "Scan";
    case kvn::KVNScannedImageSourceType::Mailbox:
        return "Mailbox";
    default:
        return "Unknown";
    }
}

const char* Extension(kvn::types::FileFormat type)
{
    return type == 0 ? "pdf" : type == 1 ? "tif" : "jpg";
}

std::string JsonText(const std::string& text)
{
    std::string quoted = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
            quoted += '\\';
        if (static_cast<unsigned char>(c) < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
            continue;
        }
        quoted += c;
    }
    return quoted + "\"";
}

const wxCmdLineEntryDesc kOptions[] = {
    HostHelpSwitch(),
    {wxCMD_LINE_OPTION, nullptr, "server", "server address (empty: the stored current server)",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "format",
     "file format: 0 PDF, 1 TIFF (default), 2 JPEG; another number gets JPEG", wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_OPTION, nullptr, "pos", "the dialog's centre, X,Y", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "out", "folder for the images and summary.json", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "library", "the plug-in library's path", wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_OPTION, nullptr, "acquire", "unattended: choose this job and press Acquire",
     wxCMD_LINE_VAL_STRING, 0},
    {wxCMD_LINE_SWITCH, nullptr, "scan", "unattended: press SCAN, then Scan", wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_OPTION, nullptr, "deadline",
     "unattended: seconds the whole run may take (default 150); then the panel is closed as Close closes it",
     wxCMD_LINE_VAL_NUMBER, 0},
    {wxCMD_LINE_SWITCH, nullptr, "images-outlive-library", "unload the library before reading the images",
     wxCMD_LINE_VAL_NONE, 0},
    {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
};

const char* const kAbout =
    "kvnpluginhost: loads the plug-in library, shows its scan panel for a server and writes\n"
    "every image it gets back, with summary.json, into the --out folder.\n"
    "The library is looked for beside this program, then in ../lib, then by name.\n"
    "kvnpluginhost --no-app [LIBRARY] calls the library without an application (it must refuse).\n"
    "--acquire and --scan run unattended: a message or other dialog over the panel is\n"
    "answered at once, its text goes to \"errors\" in the summary, and the panel closes;\n"
    "so it does when the panel says it cannot go on (the server was lost). A run that has\n"
    "not ended by its deadline (--deadline) closes the panel as Close does, cancelling\n"
    "what still runs.\n"
    "Each file is written whole or not at all; a link at its name is replaced, not\n"
    "written through.\n"
    "Half-written files that a killed run left in the --out folder go at the next run\n"
    "there; SIGHUP, SIGINT and SIGTERM close the panel and end the run at once, writing\n"
    "nothing more and leaving no downloaded pages behind.\n"
    "Exit status: 0 when the panel closed, 1 when the --out folder cannot be made, 2 for\n"
    "a bad command line (an argument that is not UTF-8 text included), 3 when the library\n"
    "could not be loaded, 4 when an unattended run met an error or a file could not be\n"
    "written (the summary's \"errors\" name it), 5 when it did not end before its deadline,\n"
    "128+N when stop signal N ended it (the first one that came).\n";

// The library beside this program, then in ../lib, then by name.
// The file the library was loaded from.
std::string s_loadedFrom;

void* LoadLibrary(const wxString& given, std::string& tried)
{
    std::vector<std::string> candidates;
    if (!given.empty())
    {
        candidates.push_back(given.utf8_string());
    }
    else
    {
        char self[4096] = {};
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length > 0)
        {
            const std::string dir = wxFileName(wxString::FromUTF8(self, length)).GetPath().utf8_string();
            candidates.push_back(dir + "/libKVNPlugin.so");
            candidates.push_back(dir + "/../lib/libKVNPlugin.so");
        }
        candidates.push_back("libKVNPlugin.so");
    }
    for (const std::string& candidate : candidates)
    {
        if (candidate.find('/') != std::string::npos &&
            !wxFileName::FileExists(wxString::FromUTF8(candidate)))
            continue;
        if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL))
        {
            s_loadedFrom = candidate;
            return handle;
        }
        tried += candidate + ": " + dlerror() + "\n";
    }
    return nullptr;
}

// What stopped an unattended run; its summary and exit status tell.
std::vector<std::string> s_errors;
// The unattended run is closing the panel: a question whether to cancel
// what runs is answered yes.
bool s_closing = false;
// The run reached its deadline.
bool s_deadlinePassed = false;
// A stop signal came: the panel closes and nothing more is written.
bool s_stopping = false;

void NoteError(const std::string& text)
{
    s_errors.push_back(text);
    std::cerr << "kvnpluginhost: " << text << "\n";
}

// An unattended run never waits for a person: any dialog over the panel (a
// message box, a login) is answered with Cancel at once, its text noted as
// an error, and the panel is then closed.
class UnattendedDialogs : public wxModalDialogHook
{
public:
    // An attended run's dialogs are left to the person until a stop signal.
    explicit UnattendedDialogs(bool unattended) : m_unattended(unattended) {}

protected:
    int Enter(wxDialog* dialog) override
    {
        if (dialog->GetName() == "KVNUIPluginDialog" || (!m_unattended && !s_stopping))
            return wxID_NONE;
        wxString text = dialog->GetTitle();
        auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
        // Closing, the run cancels what still runs, as a person who presses
        // Close and answers the panel's question would.
        if (box && s_closing && (box->GetMessageDialogStyle() & wxYES_NO) != 0)
        {
            std::cerr << "kvnpluginhost: answered yes: " << box->GetMessage().utf8_string() << "\n";
            return wxID_YES;
        }
        if (box)
            text = box->GetMessage();
        else
            text = wxS("a dialog that needs a person: ") + text;
        NoteError(text.utf8_string());
        return wxID_CANCEL;
    }
    void Exit(wxDialog*) override {}

private:
    bool m_unattended;
};

// Presses the panel's controls as a user would, once they are there.
class PanelDriver : public wxTimer
{
public:
    // started: when the run began; its deadline counts from there.
    PanelDriver(const Options& options, Clock::time_point started)
        : m_options(options), m_deadline(started + std::chrono::seconds(options.deadlineSeconds)),
          m_unattended(!options.acquire.empty() || options.scan)
    {
    }

    // How long the driver looks for the job or the Scan button.
    static constexpr auto kFindDeadline = std::chrono::seconds(60);
    // How often a closing run presses Close again (the first press may only
    // have cancelled what ran), and how long it waits for the panel to close
    // before it ends the dialog itself.
    static constexpr auto kCloseAgain = std::chrono::seconds(1);
    static constexpr auto kCloseGrace = std::chrono::seconds(10);

    void Notify() override
    {
        wxDialog* dialog = FindDialog();
        if (!dialog)
            return;
        if (m_closing)
        {
            KeepClosing(dialog);
            return;
        }
        if (s_stopping)
        {
            BeginClosing(dialog);
            return;
        }
        if (!m_unattended)
            return;
        if (Clock::now() >= m_deadline)
        {
            s_deadlinePassed = true;
            NoteError("the run did not end within " + std::to_string(m_options.deadlineSeconds) + " s");
        }
        if (!m_done && Clock::now() - m_started > kFindDeadline)
        {
            NoteError(m_options.acquire.empty() ? std::string("the Scan button did not appear")
                                                : "no job named " + m_options.acquire.utf8_string());
            m_done = true;
        }
        // The panel shows, instead of its pages, why it cannot go on (the
        // server was lost or cannot be reached): nobody will answer it.
        const wxString notice = PanelNotice(dialog);
        if (!notice.empty())
            NoteError(notice.utf8_string());
        if (!s_errors.empty())
        {
            // The run cannot go on: close the panel, as a person would.
            BeginClosing(dialog);
            return;
        }
        if (!m_options.acquire.empty())
            DriveAcquire(dialog);
        else if (m_options.scan)
            DriveScan(dialog);
    }

private:
    void BeginClosing(wxDialog* dialog)
    {
        m_closing = true;
        s_closing = true;
        m_closingSince = Clock::now();
        m_lastClose = m_closingSince;
        dialog->Close();
    }

    // Close asks to cancel a running task and cancels it; the next press
    // closes the panel. A panel that still has not closed is ended.
    void KeepClosing(wxDialog* dialog)
    {
        const auto now = Clock::now();
        if (now - m_closingSince >= kCloseGrace)
        {
            std::cerr << "kvnpluginhost: the panel did not close; ending it\n";
            Stop();
            dialog->EndModal(wxID_CANCEL);
            return;
        }
        if (now - m_lastClose < kCloseAgain)
            return;
        m_lastClose = now;
        dialog->Close();
    }

    // The text the panel shows in place of its pages, empty when it shows
    // its pages.
    static wxString PanelNotice(wxDialog* dialog)
    {
        wxString text;
        Walk(dialog,
             [&](wxWindow* window)
             {
                 if (!text.empty() || window->GetName() != "FunctionNotAvailablePanel" ||
                     !window->IsShownOnScreen())
                     return;
                 for (wxWindow* child : window->GetChildren())
                 {
                     if (dynamic_cast<wxStaticText*>(child) && !child->GetLabel().empty())
                         text = child->GetLabel();
                 }
             });
        return text;
    }

    static wxDialog* FindDialog()
    {
        for (wxWindow* window : wxTopLevelWindows)
        {
            if (window->GetName() == "KVNUIPluginDialog" && window->IsShown())
                return dynamic_cast<wxDialog*>(window);
        }
        return nullptr;
    }

    static void Walk(wxWindow* window, const std::function<void(wxWindow*)>& visit)
    {
        visit(window);
        for (wxWindow* child : window->GetChildren())
            Walk(child, visit);
    }

    static wxWindow* FindLabelled(wxWindow* root, const wxString& label, bool buttonOnly)
    {
        wxWindow* found = nullptr;
        Walk(root,
             [&](wxWindow* window)
             {
                 if (found || window->GetLabel() != label || !window->IsShownOnScreen() ||
                     !window->IsEnabled())
                     return;
                 if (!buttonOnly || dynamic_cast<wxButton*>(window))
                     found = window;
             });
        return found;
    }

    static void Press(wxWindow* control)
    {
        s_pressed = Clock::now();
        s_hasPressed = true;
        wxCommandEvent click(wxEVT_BUTTON, control->GetId());
        click.SetEventObject(control);
        control->GetEventHandler()->ProcessEvent(click);
    }

    void DriveAcquire(wxDialog* dialog)
    {
        if (m_done)
            return;
        wxDataViewListCtrl* list = nullptr;
        Walk(dialog,
             [&](wxWindow* window)
             {
                 if (!list && window->IsShownOnScreen())
                     list = dynamic_cast<wxDataViewListCtrl*>(window);
             });
        if (!list)
            return;
        for (int row = 0; row < list->GetItemCount(); ++row)
        {
            if (list->GetTextValue(static_cast<unsigned>(row), 0) != m_options.acquire)
                continue;
            list->SelectRow(static_cast<unsigned>(row));
            wxDataViewEvent changed(wxEVT_DATAVIEW_SELECTION_CHANGED, list, list->RowToItem(row));
            list->GetEventHandler()->ProcessEvent(changed);
            if (wxWindow* acquire = FindLabelled(dialog, "Acquire", true))
            {
                m_done = true;
                Press(acquire);
            }
            return;
        }
    }

    void DriveScan(wxDialog* dialog)
    {
        if (m_done)
            return;
        if (!m_scanPage)
        {
            if (wxWindow* toggle = FindLabelled(dialog, "SCAN", false))
            {
                Press(toggle);
                m_scanPage = true;
            }
            return;
        }
        if (wxWindow* scan = FindLabelled(dialog, "Scan", true))
        {
            m_done = true;
            Press(scan);
        }
    }

    Options m_options;
    Clock::time_point m_started = Clock::now();
    Clock::time_point m_deadline;
    bool m_unattended;
    bool m_scanPage = false;
    bool m_done = false;
    bool m_closing = false;
    Clock::time_point m_closingSince;
    Clock::time_point m_lastClose;
};

// Whether name is one of the run's files (an image or the summary) followed
// by the suffix a file written beside its name has, ".PID.N.XXXXXXXX.tmp";
// pid is its writer.
bool IsHalfWrittenOutput(const std::string& name, pid_t& pid)
{
    std::size_t at = 0;
    if (name.compare(0, 12, "summary.json") == 0)
    {
        at = 12;
    }
    else if (name.compare(0, 5, "image") == 0)
    {
        at = 5;
        while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])))
            ++at;
        if (at == 5 || (name.compare(at, 4, ".pdf") != 0 && name.compare(at, 4, ".tif") != 0 &&
                        name.compare(at, 4, ".jpg") != 0))
            return false;
        at += 4;
    }
    else
    {
        return false;
    }
    unsigned long long start = 0;
    if (at >= name.size() || name[at] != '.' || !kvnplatform::ReadProcessMark(name, ++at, pid, start) ||
        start != 0 || at >= name.size() || name[at] != '.')
        return false;
    const std::size_t tail = name.find('.', at + 1);
    return tail != std::string::npos && name.size() == tail + 13 && name.compare(tail + 9, 4, ".tmp") == 0;
}

// Removes from the output folder what a run that ended without cleaning up
// (killed) left half written; never a file that a running process writes.
void RemoveHalfWrittenOutput(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir)
    {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    while (const dirent* entry = ::readdir(dir))
    {
        pid_t pid = 0;
        if (entry->d_type == DT_REG && IsHalfWrittenOutput(entry->d_name, pid) && pid != ::getpid() &&
            !kvnplatform::MakerMayRun(pid, 0) && ::unlinkat(::dirfd(dir), entry->d_name, 0) == 0)
            std::cerr << "kvnpluginhost: removed " << entry->d_name
                      << ", left half written by an ended run\n";
    }
    ::closedir(dir);
}

// Every argument is UTF-8 text: a name given otherwise could be shown and
// compared as something else. -1 when they are, else the exit code.
int CheckArgumentsAreText(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (!kvnplatform::IsUtf8(argv[i]))
        {
            std::cerr << "kvnpluginhost: argument " << i << " (" << kvnplatform::Printable(argv[i])
                      << ") is not UTF-8 text\nTry 'kvnpluginhost --help'.\n";
            return 2;
        }
    }
    return -1;
}

// The options from the command line; -1 when they are good, else the exit code.
int ReadOptions(int argc, char** argv, Options& options)
{
    wxCmdLineParser parser(kOptions, argc, argv);
    if (const int rc = CheckHostCommandLine(parser, "kvnpluginhost", kAbout); rc >= 0)
        return rc;
    parser.Found("server", &options.server);
    parser.Found("format", &options.format);
    wxString pos;
    if (parser.Found("pos", &pos))
    {
        long x = 0, y = 0;
        if (!pos.BeforeFirst(',').ToLong(&x) || !pos.AfterFirst(',').ToLong(&y))
        {
            std::cerr << "kvnpluginhost: --pos takes X,Y\n";
            return 2;
        }
        options.hasPos = true;
        options.pos = wxPoint(static_cast<int>(x), static_cast<int>(y));
    }
    parser.Found("out", &options.out);
    parser.Found("library", &options.library);
    parser.Found("acquire", &options.acquire);
    options.scan = parser.Found("scan");
    options.imagesOutliveLibrary = parser.Found("images-outlive-library");
    if (!options.acquire.empty() && options.scan)
    {
        std::cerr << "kvnpluginhost: give --acquire or --scan, not both\n";
        return 2;
    }
    if (parser.Found("deadline", &options.deadlineSeconds))
    {
        if (options.acquire.empty() && !options.scan)
        {
            std::cerr << "kvnpluginhost: --deadline is for unattended runs (--acquire or --scan)\n";
            return 2;
        }
        // Above a day the run is not bounded in any useful sense.
        if (options.deadlineSeconds <= 0 || options.deadlineSeconds > 86400)
        {
            std::cerr << "kvnpluginhost: --deadline takes seconds from 1 to 86400\n";
            return 2;
        }
    }
    if (!options.out.empty() && !wxFileName::DirExists(options.out) &&
        !wxFileName::Mkdir(options.out, 0700, wxPATH_MKDIR_FULL))
    {
        std::cerr << "kvnpluginhost: cannot create " << options.out.utf8_string() << "\n";
        return 1;
    }
    if (!options.out.empty())
        RemoveHalfWrittenOutput(options.out.utf8_string());
    return -1;
}

class PluginHostApp : public wxApp
{
public:
    explicit PluginHostApp(const Options& options) : m_options(options) {}

    bool OnInit() override
    {
        // The first stop signal closes the panel (the driver below sees to
        // it); one that came before the loop ends the run before it starts.
        kvnplatform::CallOnStopFromEventLoop(
            [](int signal)
            {
                std::cerr << "kvnpluginhost: stopping on " << stopsignals::Name(signal) << "\n";
                s_stopping = true;
                if (wxTheApp)
                    wxTheApp->WakeUpIdle();
            });
        CallAfter([this] { RunSession(); });
        return true;
    }

    int OnExit() override
    {
        kvnplatform::StopCallingFromEventLoop();
        return wxApp::OnExit();
    }

    int OnRun() override
    {
        wxApp::OnRun();
        return m_exitCode;
    }

    void RunSession()
    {
        if (!stopsignals::First())
            m_exitCode = RunPlugin(m_options);
        ExitMainLoop();
    }

    static int RunPlugin(const Options& options)
    {
        const Clock::time_point runStarted = Clock::now();
        std::string tried;
        void* library = LoadLibrary(options.library, tried);
        if (!library)
        {
            std::cerr << "kvnpluginhost: cannot load the plug-in library\n" << tried;
            return 3;
        }
        auto create = reinterpret_cast<CreateFunction>(dlsym(library, "CreateKVNPlugin"));
        auto release = reinterpret_cast<FreeFunction>(dlsym(library, "FreeKVNPlugin"));
        if (!create || !release)
        {
            std::cerr << "kvnpluginhost: the library lacks CreateKVNPlugin or FreeKVNPlugin\n";
            dlclose(library);
            return 3;
        }
        kvn::KVNPlugin* plugin = create();
        PanelDriver driver(options, runStarted);
        const bool isUnattended = !options.acquire.empty() || options.scan;
        UnattendedDialogs unattended(isUnattended);
        // Unattended, the driver runs the panel; attended, it only closes it
        // on a stop signal.
        unattended.Register();
        driver.Start(100);
        kvn::KVNPlugin::Parameters params;
        if (options.hasPos)
            params[wxS("pos")] = wxAny(options.pos);
        const auto started = std::chrono::steady_clock::now();
        const int result =
            plugin->Launch(options.server, static_cast<kvn::types::FileFormat>(options.format), params);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        driver.Stop();
        unattended.Unregister();
        if (s_hasPressed)
            s_closedSeconds = std::chrono::duration<double>(Clock::now() - s_pressed).count();
        std::vector<std::shared_ptr<kvn::KVNScannedImage>> images = plugin->GetImages();
        if (!options.imagesOutliveLibrary)
            ReadAll(images);
        release(plugin);
        if (options.imagesOutliveLibrary)
        {
            // A host may unload the library while it still holds images.
            dlclose(library);
            library = nullptr;
        }
        if (options.imagesOutliveLibrary)
            ReadAll(images);
        // Stopped, the run writes nothing more; the images take their pages
        // with them.
        if (!s_stopping)
            WriteImages(options, result, images, seconds);
        images.clear();
        if (library)
            dlclose(library);
        if (s_deadlinePassed)
            return 5;
        return s_errors.empty() ? 0 : 4;
    }

    static void WriteImages(const Options& options, int result,
                            const std::vector<std::shared_ptr<kvn::KVNScannedImage>>& images, double seconds)
    {
        std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers;
        for (const auto& image : images)
            buffers.push_back(image->GetBuffer());
        for (size_t i = 0; i < images.size(); ++i)
        {
            if (buffers[i] && !options.out.empty())
                WriteOutput(options, ImageFileName(i, *images[i]),
                            std::string(buffers[i]->begin(), buffers[i]->end()));
        }
        std::string summary = Summary(result, images, buffers, seconds);
        // A summary that could not be written says so where it is shown.
        if (!options.out.empty() && !WriteOutput(options, "summary.json", summary))
            summary = Summary(result, images, buffers, seconds);
        std::cout << summary << std::flush;
        if (!std::cout)
            NoteError(std::string("cannot write the summary to standard output: ") + std::strerror(errno));
    }

    static std::string ImageFileName(size_t index, const kvn::KVNScannedImage& image)
    {
        return "image" + std::to_string(index + 1) + "." + Extension(image.GetType());
    }

    // Writes the file whole under its name in the output folder: into a new
    // file beside it, renamed over the name once complete, so that a failed
    // write leaves no file cut short under the name and a link there is
    // replaced, never written through. A failure is an error of the run,
    // naming the file and the cause.
    static bool WriteOutput(const Options& options, const std::string& name, const std::string& bytes)
    {
        const std::string path = (options.out + wxFILE_SEP_PATH).utf8_string() + name;
        if (kvnplatform::WriteFileReplacing(path, bytes))
            return true;
        NoteError("cannot write " + path + ": " + std::strerror(errno));
        return false;
    }

    static std::string Summary(int result, const std::vector<std::shared_ptr<kvn::KVNScannedImage>>& images,
                               const std::vector<std::shared_ptr<std::vector<std::uint8_t>>>& buffers,
                               double seconds)
    {
        std::ostringstream summary;
        summary << "{\n  \"result\": " << result << ",\n  \"library\": " << JsonText(s_loadedFrom)
                << ",\n  \"count\": " << images.size() << ",\n  \"seconds\": " << seconds
                << ",\n  \"closedSeconds\": " << s_closedSeconds
                << ",\n  \"acquireSeconds\": " << s_acquireSeconds << ",\n  \"errors\": [";
        for (size_t i = 0; i < s_errors.size(); ++i)
            summary << (i ? ", " : "") << JsonText(s_errors[i]);
        summary << "],\n  \"images\": [";
        for (size_t i = 0; i < images.size(); ++i)
        {
            const auto& image = images[i];
            const std::shared_ptr<std::vector<std::uint8_t>>& bytes = buffers[i];
            summary << (i ? "," : "") << "\n    {\"file\": " << JsonText(ImageFileName(i, *image))
                    << ", \"type\": " << image->GetType()
                    << ", \"source\": " << JsonText(SourceName(image->GetSourceType()))
                    << ", \"size\": " << (bytes ? static_cast<long long>(bytes->size()) : -1)
                    << ", \"sha256\": " << JsonText(bytes ? Sha256(*bytes) : std::string()) << "}";
        }
        summary << (images.empty() ? "]" : "\n  ]") << "\n}\n";
        return summary.str();
    }

private:
    Options m_options;
    int m_exitCode = 0;
};

} // namespace

// Without a wx application (--no-app, first argument): the library is
// called from a bare process, which it must refuse.
int main(int argc, char** argv)
{
    if (const int rc = CheckArgumentsAreText(argc, argv); rc >= 0)
        return rc;
    if (argc > 1 && std::string(argv[1]) == "--no-app")
    {
        std::string tried;
        void* library = LoadLibrary(argc > 2 ? wxString::FromUTF8(argv[2]) : wxString(), tried);
        if (!library)
        {
            std::cerr << "kvnpluginhost: cannot load the plug-in library\n" << tried;
            return 3;
        }
        auto create = reinterpret_cast<CreateFunction>(dlsym(library, "CreateKVNPlugin"));
        auto release = reinterpret_cast<FreeFunction>(dlsym(library, "FreeKVNPlugin"));
        kvn::KVNPlugin* plugin = create();
        const int result = plugin->Launch(wxS("127.0.0.2"), 1);
        release(plugin);
        std::cout << "{\"result\": " << result << ", \"library\": " << JsonText(s_loadedFrom) << "}\n";
        return 0;
    }
    // From here a stop signal is noted; the event loop takes it up.
    stopsignals::Install();
    Options options;
    if (const int rc = ReadOptions(argc, argv, options); rc >= 0)
        return rc;
    KVNLogger::LogToolkitAsserts();
    wxApp::SetInstance(new PluginHostApp(options));
    const int rc = wxEntry(argc, argv);
    // Stopped by a signal: the panel is closed and its pages are gone; end
    // by the first, whatever came after it.
    if (const int signal = stopsignals::First())
        stopsignals::EndBy(signal);
    return rc;
}

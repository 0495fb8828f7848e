// A job of about 64 MiB acquired through the device dialog: from the press
// of Acquire in the extension's dialog until the file is complete (the
// hand-back writes the job's identity, the driver in the service process
// fetches it, and the data crosses the service's socket into the file),
// against the application's own acquisition of the same job without the
// dialog (the same writes and download, made directly on the item); target
// at least 0.8. Medians of several runs each. Needs a display:
//
//   xvfb-run -a bin/wiauiextension_bench [runs]   (3 by default)

#include "hosts/wiaservice/wiaclientitem.h"
#include "hosts/wiaservice/wiadevicedialog.h"
#include "kvndatasource/kvnconfig.h"
#include "kvnui/dvwdataviewlistctrl.h"
#include "kvnui/kvnui.h"
#include "kvnui/mailboxpanel.h"
#include "platform/com/comptr.h"
#include "platform/wia/wiatypes.h"

#include "bench/support/configfolder.h"
#include "bench/support/filesize.h"
#include "bench/support/simulator.h"
#include "bench/support/statistics.h"
#include "bench/support/timing.h"
#include "bench/support/wiaservice.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{

using kvnbench::Clock;
using kvnbench::FileSize;
using kvnbench::Median;
using kvnbench::Seconds;

// 850 x 1100 bytes a page times 72 pages is 67,320,000 bytes, or 64.2 MiB, at one byte per grey
// pixel.
constexpr int kPages = 72; // 850 x 1100 grey pages: about 64 MiB

// Depth-first search that tests parent itself before its children, so the window passed in can be
// the result. parent must not be null, as its children are read when it does not match.
template <class T>
T* Find(wxWindow* parent)
{
    if (auto* found = dynamic_cast<T*>(parent))
        return found;
    for (wxWindow* child : parent->GetChildren())
    {
        if (T* found = Find<T>(child))
            return found;
    }
    return nullptr;
}

// Looks only below parent, depth first, and returns the first match or null. The label is compared
// exactly, so a button whose label carries a mnemonic ampersand is not found.
wxButton* ButtonLabelled(wxWindow* parent, const wxString& label)
{
    for (wxWindow* child : parent->GetChildren())
    {
        if (auto* button = dynamic_cast<wxButton*>(child); button && button->GetLabel() == label)
            return button;
        if (wxButton* found = ButtonLabelled(child, label))
            return found;
    }
    return nullptr;
}

// Writes what the download delivers into one file.
class FileCallback final : public IWiaTransferCallback
{
public:
    // Takes no reference of its own: the creator has to hold the stream for as long as this object
    // is in use.
    explicit FileCallback(IStream* stream) : m_stream(stream) {}
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are fixed because the object lives on the stack of AcquireDirectly; a real count
    // reaching zero would have nothing to delete.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT TransferCallback(LONG, WiaTransferParams*) override { return S_OK; }
    HRESULT GetNextStream(LONG, BSTR, BSTR, IStream** stream) override
    {
        // The receiver gets a reference of its own to release, so the one held by AcquireDirectly
        // stays valid until its own Release.
        m_stream->AddRef();
        *stream = m_stream;
        return S_OK;
    }

private:
    IStream* m_stream;
};

// The application's own acquisition of job 42 into path.
bool AcquireDirectly(IWiaItem2* root, const std::string& path)
{
    ComPtr<IEnumWiaItem2> children;
    if (root->EnumChildItems(&WIA_CATEGORY_FLATBED, children.Receive()) != S_OK)
        return false;
    // Only the first flatbed child is asked for and used.
    IWiaItem2* raw = nullptr;
    ULONG fetched = 0;
    if (children->Next(1, &raw, &fetched) != S_OK)
        return false;
    // Next already handed over a reference; Attach takes it over without adding another, which
    // would leak the item.
    ComPtr<IWiaItem2> item = ComPtr<IWiaItem2>::Attach(raw);
    ComPtr<IWiaPropertyStorage> storage;
    ComPtr<IWiaTransfer> transfer;
    item->QueryInterface(IID_IWiaPropertyStorage, storage.ReceiveVoid());
    item->QueryInterface(IID_IWiaTransfer, transfer.ReceiveVoid());
    PROPSPEC specs[6];
    PROPVARIANT values[6];
    // The order here must match the values filled in below: index 0 is the format, 1 to 3 are the
    // strings, 4 is the job number and 5 is the last number written.
    const PROPID ids[6] = {WIA_IPA_FORMAT, 38915, 38916, 38917, 38918, 38914};
    GUID format = WiaImgFmt_TIFF;
    // The holders own the strings and the variants only borrow them. Clearing the variants with
    // PropVariantClear would free the strings a second time, and would also try to free the
    // format, which is on the stack.
    BstrHolder ip(SysAllocStringUtf8("127.0.0.2"));
    BstrHolder name(SysAllocStringUtf8("Sales"));
    BstrHolder password(SysAllocStringUtf8("1234"));
    for (int i = 0; i < 6; ++i)
    {
        specs[i].ulKind = PRSPEC_PROPID;
        specs[i].propid = ids[i];
        PropVariantInit(&values[i]);
    }
    values[0].vt = VT_CLSID;
    values[0].puuid = &format;
    values[1].vt = values[2].vt = values[3].vt = VT_BSTR;
    values[1].bstrVal = ip.Get();
    values[2].bstrVal = name.Get();
    values[3].bstrVal = password.Get();
    values[4].vt = values[5].vt = VT_I4;
    // The same job number, mailbox and password as in the scenario that main gives the simulator;
    // change them together.
    values[4].lVal = 42;
    values[5].lVal = 1;
    if (storage->WriteMultiple(6, specs, values, 2) != S_OK)
        return false;
    IStream* stream = nullptr;
    if (FAILED(CreateFileStream(path, STGM_READWRITE | STGM_CREATE, &stream)))
        return false;
    // The callback can be a local because Download returns only when the transfer has ended.
    FileCallback callback(stream);
    const HRESULT hr = transfer->Download(0, &callback);
    // Given up on success and failure alike, before the caller measures and deletes the file.
    stream->Release();
    return hr == S_OK;
}

} // namespace

// Outside the unnamed namespace: the application macro defines wxGetApp() for it.
class BenchApp : public wxApp
{
public:
    bool OnInit() override { return true; }
};

// Leaves out the library's main, since the one below starts and ends wxWidgets itself and runs no
// main event loop.
wxIMPLEMENT_APP_NO_MAIN(BenchApp);

int main(int argc, char** argv)
{
    // At least one run is made: "0", a negative number or text that is no number all give 1.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string folder = kvnbench::MakeConfigFolder("wiauibench");
    if (folder.empty())
        return 1;
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit())
    {
        std::fprintf(stderr, "no display\n");
        return 1;
    }

    kvntest::TorvoSim sim;
    // Exactly one job, which the timer below relies on when it waits for a list of one row.
    const std::string scenario =
        "{\"servers\":[{\"address\":\"127.0.0.2\",\"name\":\"Bench\",\"mailboxes\":[{\"id\":"
        "\"Sales\",\"password\":\"1234\"}],\"jobs\":[{\"id\":42,\"mailbox\":\"Sales\",\"name\":"
        "\"Big\",\"pages\":" +
        std::to_string(kPages) +
        ",\"formats\":[\"TIFF\"],\"colorMode\":\"GRAY\",\"width\":850,\"height\":1100}]}]}";
    if (!kvnbench::StartSimulator(sim, scenario, false))
        return 1;
    {
        // Nobody types during the run, so the server and the mailbox login are stored before the
        // dialog opens. The block ends the config object's life before the service is started.
        KVNConfig config(wxS("kvn_config"));
        config.AddToRecentServer({"127.0.0.2", "Bench", "Torvo 4500"});
        config.SetCurrentServer({"127.0.0.2", "Bench", "Torvo 4500"});
        config.SaveMailBoxAutoLogin(wxS("127.0.0.2"), wxS("Sales"), wxS("1234"));
    }
    WiaDeviceRegistration device = kvnbench::BenchDevice(KVN_WIA_DRIVER);
    device.uiExtensionLibrary = KVN_WIA_UI_EXTENSION;
    GuidFromString("{A8E0F37B-6C21-4D9E-B274-0E6D91A5C48F}", device.uiExtensionClsid);
    wiaregistry::WriteDevice(device);

    const std::string socket = folder + "/wia.sock";
    const pid_t service = kvnbench::StartWiaService(KVN_WIA_SERVICE, folder, socket);
    std::string error;
    auto client = std::make_shared<WiaClient>();
    IWiaItem2* root = nullptr;
    if (!client->Connect(socket, error) || CreateWiaRootItem(client, "KVN0000", &root, &error) != S_OK)
    {
        std::fprintf(stderr, "service: %s\n", error.c_str());
        ::kill(service, SIGTERM);
        return 1;
    }

    std::vector<double> direct, dialog;
    long directSize = 0, dialogSize = 0;
    // Each run measures both ways one after the other, so that slow changes in the machine's load
    // touch both medians alike.
    for (int run = 0; run < runs; ++run)
    {
        const std::string path = folder + "/direct" + std::to_string(run) + ".tif";
        auto start = Clock::now();
        if (!AcquireDirectly(root, path))
        {
            std::fprintf(stderr, "the direct acquisition failed\n");
            break;
        }
        // The time is taken before the size is read and the file deleted, so neither counts.
        direct.push_back(Seconds(Clock::now() - start));
        directSize = FileSize(path);
        ::unlink(path.c_str());

        // The dialog: Acquire is pressed once the panel lists the job; the
        // clock runs from that press until DeviceDialog has returned.
        Clock::time_point pressed{};
        // Its events are delivered by the event loop of the modal dialog, which is how code here
        // can press a button while RunWiaDeviceDialog is still blocking.
        wxTimer timer;
        timer.Bind(wxEVT_TIMER,
                   [&](wxTimerEvent&)
                   {
                       for (wxWindow* window : wxTopLevelWindows)
                       {
                           auto* shown = dynamic_cast<wxDialog*>(window);
                           auto* panel = shown && shown->IsModal() ? Find<KVNUI>(shown) : nullptr;
                           auto* mailbox = panel ? Find<MailBoxPanel>(shown) : nullptr;
                           // A tick that comes too early does nothing, and the next one, 20 ms
                           // later, looks again.
                           if (!mailbox || panel->GetUIState() != KVNUI::Ready ||
                               mailbox->GetJobList()->GetItemCount() != 1)
                               continue;
                           // Stopped before the press: handling the click may run events, and
                           // another tick would press Acquire a second time.
                           timer.Stop();
                           mailbox->GetJobList()->SelectRowAndNotify(0);
                           wxButton* acquire = ButtonLabelled(shown, "Acquire");
                           wxCommandEvent click(wxEVT_BUTTON, acquire->GetId());
                           click.SetEventObject(acquire);
                           // Set after the row is selected and the button found, so that only the
                           // handling of the press and what follows is timed.
                           pressed = Clock::now();
                           acquire->GetEventHandler()->ProcessEvent(click);
                           // The window list is not walked any further, as the click may have
                           // closed the dialog and changed the list.
                           return;
                       }
                   });
        timer.Start(20);
        WiaDeviceDialogResult result;
        // Blocks until the dialog has ended. The run number in the name keeps the runs' files
        // apart.
        RunWiaDeviceDialog(device, root, folder, "dialog" + std::to_string(run), result, error);
        const auto ended = Clock::now();
        // A press time still at its initial value means that the dialog ended before the timer
        // ever pressed Acquire, so there is no start to measure from.
        if (result.files.size() != 1 || pressed == Clock::time_point{})
        {
            std::fprintf(stderr, "the dialog's acquisition failed %s\n", error.c_str());
            break;
        }
        dialog.push_back(Seconds(ended - pressed));
        dialogSize = FileSize(result.files[0]);
        ::unlink(result.files[0].c_str());
    }
    // The root item was made on the client's connection, so it is released first, then the client,
    // and only then is the service told to stop and waited for.
    root->Release();
    client.reset();
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
    // A dialog run that failed leaves one direct time without its partner; the medians would then
    // cover different runs, so no ratio is printed.
    if (direct.empty() || dialog.size() != direct.size())
        return 1;
    const double d = Median(direct), g = Median(dialog);
    std::printf("%d-page TIFF job: %.1f MiB direct, %.1f MiB through the dialog\n", kPages,
                directSize / 1048576.0, dialogSize / 1048576.0);
    std::printf("application's own acquisition:       median %.3f s (%.1f MiB/s)\n", d,
                directSize / 1048576.0 / d);
    std::printf("device dialog, Acquire to file done: median %.3f s (%.1f MiB/s)\n", g,
                dialogSize / 1048576.0 / g);
    // Direct time over dialog time, so higher is better: 0.8 s direct against 1.0 s through the
    // dialog gives 0.80, just on target.
    std::printf("ratio %.2f (target at least 0.80)\n", d / g);
    wxEntryCleanup();
    return 0;
}

// Round trips through the imaging service for a property read and for a
// write checked by the access rules and the driver (target: median under
// 1 ms each on loopback), and the time the driver takes to build its item
// tree, alone and with the items' properties through the service.
//
//   wiadriver_bench [folder]

#include "wiadriver/cwiadriver.h"

#include "hosts/wiaservice/wiaclient.h"
#include "hosts/wiaservice/wiadeviceregistry.h"
#include "kvndatasource/kvnconfig.h"
#include "platform/wia/wiaserviceitem.h"

#include "bench/support/configfolder.h"
#include "bench/support/simulator.h"
#include "bench/support/statistics.h"
#include "bench/support/timing.h"
#include "bench/support/wiaservice.h"

#include <wx/app.h>
#include <wx/init.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Sets up a configuration folder, a simulated server and a registered device, then takes four
// series of timings. The first calls the driver directly in this process; the other three send
// JSON requests over a socket to a service started as a child process. Order matters: the server
// choice is stored before either the driver or the service starts, and the service must be up
// before the client connects. Each series fills a vector of milliseconds that ends in one printed
// line.
KVN_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);

namespace
{

using kvnbench::Clock;
using kvnbench::Ms;

// The target is only printed beside the figures, never compared with them, so a slow run still
// exits with 0. The run count comes from the samples, so a series that stopped early shows it
// there.
void Report(const char* what, const std::vector<double>& samples, const char* target)
{
    const double median = kvnbench::Median(samples);
    const double p99 = kvnbench::Percentile(samples, 99);
    std::printf("%-44s median %8.3f ms  p99 %8.3f ms  (%zu runs)  %s\n", what, median, p99, samples.size(),
                target);
}

// Lives on the stack of BenchTreeBuild, so the reference counts are constants and Release deletes
// nothing. It must outlive the driver it is handed to.
class PortControl final : public IStiDeviceControl
{
public:
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetMyDevicePortName(LPWSTR buffer, DWORD chars) override
    {
        // An empty name still needs room for its terminator: with chars at 0 the buffer is left
        // untouched and E_INVALIDARG comes back.
        return chars > 0 ? (buffer[0] = L'\0', S_OK) : E_INVALIDARG;
    }
};

// The driver's own build and destroy of its tree, in-process.
void BenchTreeBuild()
{
    IClassFactory* factory = nullptr;
    DllGetClassObject(CLSID_KVNWiaDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    IWiaMiniDrv* mini = nullptr;
    factory->CreateInstance(nullptr, IID_IWiaMiniDrv, reinterpret_cast<void**>(&mini));
    factory->Release();
    // Valid only because this class factory makes a CWiaDriver; going through the concrete class
    // lets the compiler adjust the pointer from one base interface to the other.
    auto* driver = static_cast<CWiaDriver*>(mini);
    PortControl control;
    int key = 0;
    static_cast<IStiUSD*>(driver)->Initialize(&control, 0, &key);
    BstrHolder name(SysAllocString(L"Context"));
    BstrHolder fullName(SysAllocString(L"KVN0000"));
    IWiaDrvItem* context = nullptr;
    // One context serves all the rounds, so its creation stays out of the samples.
    wiasCreateDrvItem(WiaItemTypeFolder, name.Get(), fullName.Get(), mini, 0, nullptr, &context);
    BstrHolder id(SysAllocString(L"KVN0000"));
    BstrHolder root(SysAllocString(L"KVN0000\\Root"));
    std::vector<double> samples;
    for (int i = 0; i < 2000; ++i)
    {
        IWiaDrvItem* rootItem = nullptr;
        LONG deviceError = 0;
        const auto start = Clock::now();
        mini->drvInitializeWia(static_cast<WiaServiceItem*>(context)->Context(), 0, id.Get(), root.Get(),
                               nullptr, nullptr, &rootItem, nullptr, &deviceError);
        // The sample is taken before the tree is torn down, so it holds the build alone. The
        // teardown still has to follow in each round, so that the next build starts from an
        // uninitialized context.
        samples.push_back(Ms(Clock::now() - start));
        mini->drvUnInitializeWia(static_cast<WiaServiceItem*>(context)->Context());
    }
    Report("item tree build (driver, in-process)", samples, "");
    context->Release();
    mini->Release();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string folder = kvnbench::MakeConfigFolder("wiabench", argc > 1 ? argv[1] : nullptr);
    if (folder.empty())
        return 1;
    wxInitializer init;

    kvntest::TorvoSim sim;
    if (!kvnbench::StartSimulator(sim, R"({"servers": [{"address": "127.0.0.2", "name": "Bench"}]})", false))
        return 1;
    {
        KVNConfig config(wxS("kvn_config"));
        config.SetCurrentServer({"127.0.0.2", "Bench", "Torvo 4500"});
    }
    wiaregistry::WriteDevice(kvnbench::BenchDevice(KVN_WIA_DRIVER));

    BenchTreeBuild();

    const std::string socket = folder + "/wia.sock";
    const pid_t service = kvnbench::StartWiaService(KVN_WIA_SERVICE, folder, socket);
    std::string error;
    WiaClient client;
    if (!client.Connect(socket, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        ::kill(service, SIGKILL);
        return 1;
    }
    Json::Value items(Json::objectValue);
    items["device"] = "KVN0000";
    // An untimed request ahead of the loops, so that what the first use of the device costs does
    // not fall on the first read.
    client.Call("items", items);

    Json::Value read(Json::objectValue);
    read["device"] = "KVN0000";
    read["item"] = "KVN0000\\Root\\Feeder";
    read["ids"].append(4106);
    std::vector<double> samples;
    for (int i = 0; i < 5000; ++i)
    {
        const auto start = Clock::now();
        const Json::Value answer = client.Call("read", read);
        // Recorded before the answer is checked: a failure at i = 10 ends the loop with 11
        // samples, the failed one included.
        samples.push_back(Ms(Clock::now() - start));
        if (!answer["ok"].asBool())
        {
            std::fprintf(stderr, "read failed: %s\n", answer["error"].asCString());
            break;
        }
    }
    Report("property read (service round trip)", samples, "target < 1 ms");

    samples.clear();
    const char* formats[] = {"WiaImgFmt_EXIF", "WiaImgFmt_TIFF"};
    for (int i = 0; i < 5000; ++i)
    {
        // Built afresh in each round, since append would otherwise grow the list by one value per
        // write, and before the clock starts, so that building it is not measured.
        Json::Value write(Json::objectValue);
        write["device"] = "KVN0000";
        write["item"] = "KVN0000\\Root\\Feeder";
        Json::Value value(Json::objectValue);
        value["id"] = 4106;
        value["type"] = "VT_CLSID";
        // Even rounds send EXIF and odd ones TIFF, so each write asks for a different value from
        // the one before.
        value["value"] = formats[i % 2];
        write["values"].append(value);
        const auto start = Clock::now();
        const Json::Value answer = client.Call("write", write);
        samples.push_back(Ms(Clock::now() - start));
        if (!answer["ok"].asBool())
        {
            std::fprintf(stderr, "write failed: %s\n", answer["error"].asCString());
            break;
        }
    }
    Report("validated write (service round trip)", samples, "target < 1 ms");

    samples.clear();
    Json::Value command(Json::objectValue);
    command["device"] = "KVN0000";
    command["item"] = "KVN0000\\Root";
    command["command"] = "WIA_CMD_SYNCHRONIZE";
    for (int i = 0; i < 50; ++i)
    {
        const auto start = Clock::now();
        client.Call("command", command);
        samples.push_back(Ms(Clock::now() - start));
    }
    Report("tree rebuild with item properties (service)", samples, "two server connections per rebuild");

    client.Close();
    ::kill(service, SIGTERM);
    int status = 0;
    ::waitpid(service, &status, 0);
    return 0;
}

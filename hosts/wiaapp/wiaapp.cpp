// The imaging application: a command-line client of the imaging service.
//
//   kvnwiaapp [--socket PATH] [--json] COMMAND ...
//     devices                              list the devices
//     items DEVICE                         the item tree
//     props DEVICE ITEM [ID...]            the properties of an item
//     write DEVICE ITEM ID=TYPE:VALUE...   write properties (TYPE: I4, UI4, BSTR, CLSID)
//     command DEVICE ITEM COMMAND          send a command (WIA_CMD_SYNCHRONIZE, ...)
//     caps DEVICE [all|events|commands]    the device's events and commands
//     formats DEVICE [ITEM]                the transfer formats
//     events                               the events queued since the last call
//     acquire DEVICE ITEM FOLDER [--skip N] [--cancel N] [ID=TYPE:VALUE...]
//                                          write the settings given, then
//                                          acquire the item's image into FOLDER, one
//                                          file per page (ITEM-N.EXT); --skip N asks the
//                                          driver to skip file N, --cancel N cancels at
//                                          file N's first status message
//     dialog DEVICE FOLDER NAME            open the device's own dialog; the file it
//                                          transfers goes to FOLDER/NAME.TIFF (or a free variant)
//     register --driver PATH [--id ID] [--name NAME] [--ui PATH] [--ui-class CLSID] [--port PORT]
//                                          record a device in the machine registry

#include "hosts/wiaservice/wiaclient.h"
#include "hosts/wiaservice/wiaclientitem.h"
#include "hosts/wiaservice/wiadevicedialog.h"
#include "hosts/wiaservice/wiadeviceregistry.h"
#include "hosts/wiaservice/wiaprotocol.h"
#include "hosts/wiaservice/wiatransferchannel.h"

#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace
{

// The driver's class id, as its installation registers it.
const char* const kDriverClassId = "{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}";
// The class id of the suite's user-interface extension, the default for --ui.
const char* const kUIExtensionClassId = "{A8E0F37B-6C21-4D9E-B274-0E6D91A5C48F}";

// Where an acquisition's files go: FOLDER/ITEM-N.EXT, written as the data
// arrives; a file that did not arrive whole is removed again.
class FileSink : public wiatransfer::TransferSink
{
public:
    FileSink(std::string folder, std::set<int> skip, std::set<int> cancel)
        : m_folder(std::move(folder)), m_skip(std::move(skip)), m_cancel(std::move(cancel))
    {
    }
    ~FileSink() override { Finish(); }

    std::string BeginFile(int file, const std::string& item, const std::string& extension) override
    {
        CloseCurrent();
        if (m_skip.count(file))
            return "skip";
        m_path = m_folder + "/" + item + "-" + std::to_string(file) + "." + extension;
        m_out = std::fopen(m_path.c_str(), "wb");
        m_complete = false;
        if (!m_out)
        {
            std::fprintf(stderr, "kvnwiaapp: cannot write %s\n", m_path.c_str());
            return "cancel";
        }
        return "ok";
    }

    bool Data(int, const char* data, std::size_t size) override
    {
        return m_out && std::fwrite(data, 1, size, m_out) == size;
    }

    // The service writes into the open file itself: the bytes do not cross
    // the socket.
    int FileDescriptor(int) override { return m_out && std::fflush(m_out) == 0 ? fileno(m_out) : -1; }

    std::string Status(int file, int percent, std::uint64_t) override
    {
        if (m_cancel.count(file))
            return "cancel";
        if (percent == 100)
            m_complete = true;
        return "ok";
    }

    // Closes the last file; the paths of the whole files.
    void Finish() { CloseCurrent(); }
    const std::vector<std::string>& Files() const { return m_files; }

private:
    void CloseCurrent()
    {
        if (!m_out)
            return;
        const bool written = std::fclose(m_out) == 0;
        m_out = nullptr;
        if (written && m_complete)
            m_files.push_back(m_path);
        else
            std::remove(m_path.c_str());
    }

    std::string m_folder;
    std::set<int> m_skip;
    std::set<int> m_cancel;
    std::FILE* m_out = nullptr;
    std::string m_path;
    bool m_complete = false;
    std::vector<std::string> m_files;
};

int Usage()
{
    std::fprintf(
        stderr,
        "usage: kvnwiaapp [--socket PATH] [--json] COMMAND ...\n"
        "  devices | items DEVICE | props DEVICE ITEM [ID...] | write DEVICE ITEM ID=TYPE:VALUE...\n"
        "  command DEVICE ITEM COMMAND | caps DEVICE [all|events|commands] | formats DEVICE [ITEM]\n"
        "  events | acquire DEVICE ITEM FOLDER [--skip N] [--cancel N] [ID=TYPE:VALUE...]\n"
        "  dialog DEVICE FOLDER NAME\n"
        "  register --driver PATH [--id ID] [--name NAME] [--ui PATH] [--ui-class CLSID] [--port PORT]\n");
    return 2;
}

std::string ValidText(const Json::Value& valid)
{
    const std::string kind = valid["kind"].asString();
    if (kind == "range")
        return "range " + valid["min"].asString() + ".." + valid["max"].asString() + " step " +
               valid["step"].asString() + " nominal " + valid["nominal"].asString();
    if (kind == "list")
    {
        std::string text = "list";
        for (const Json::Value& value : valid["values"])
            text += " " + value.asString();
        return text + " nominal " + valid["nominal"].asString();
    }
    if (kind == "flag")
    {
        char bits[16];
        std::snprintf(bits, sizeof(bits), "0x%X", valid["bits"].asUInt());
        return std::string("flag ") + bits + " nominal " + valid["nominal"].asString();
    }
    return "none";
}

std::string ValueText(const Json::Value& value)
{
    if (value.isArray())
    {
        std::string text = "[";
        for (Json::ArrayIndex i = 0; i < value.size(); ++i)
            text += (i ? " " : "") + value[i].asString();
        return text + "]";
    }
    if (value.isString())
        return "\"" + value.asString() + "\"";
    return value.asString();
}

// "4106=CLSID:WiaImgFmt_TIFF" -> {id, type, value}
bool ParseAssignment(const std::string& text, Json::Value& out)
{
    const std::size_t equals = text.find('=');
    const std::size_t colon = text.find(':', equals);
    if (equals == std::string::npos || colon == std::string::npos)
        return false;
    char* end = nullptr;
    const std::string idText = text.substr(0, equals); // end points into it
    const unsigned long id = std::strtoul(idText.c_str(), &end, 10);
    if (!end || *end)
        return false;
    const std::string type = "VT_" + text.substr(equals + 1, colon - equals - 1);
    const std::string value = text.substr(colon + 1);
    out["id"] = static_cast<Json::UInt>(id);
    out["type"] = type;
    if (type == "VT_I4")
    {
        const long number = std::strtol(value.c_str(), &end, 0);
        if (*end)
            return false;
        out["value"] = static_cast<Json::Int>(number);
    }
    else if (type == "VT_UI4")
    {
        const unsigned long number = std::strtoul(value.c_str(), &end, 0);
        if (*end)
            return false;
        out["value"] = static_cast<Json::UInt>(number);
    }
    else if (type == "VT_BSTR" || type == "VT_CLSID")
    {
        out["value"] = value;
    }
    else
    {
        return false;
    }
    return true;
}

int Register(const std::vector<std::string>& args)
{
    WiaDeviceRegistration device{};
    device.deviceId = "KVN0000";
    device.friendlyName = "Kavenna Scanner";
    device.portName = "kvn://current-server";
    device.uiExtensionClsid = GUID_NULL;
    GuidFromString(kDriverClassId, device.driverClsid);
    for (std::size_t i = 0; i + 1 < args.size(); i += 2)
    {
        if (args[i] == "--driver")
            device.driverLibrary = args[i + 1];
        else if (args[i] == "--id")
            device.deviceId = args[i + 1];
        else if (args[i] == "--name")
            device.friendlyName = args[i + 1];
        else if (args[i] == "--ui")
            device.uiExtensionLibrary = args[i + 1];
        else if (args[i] == "--ui-class" && !GuidFromString(args[i + 1], device.uiExtensionClsid))
            return Usage();
        else if (args[i] == "--port")
            device.portName = args[i + 1];
        else
            return Usage();
    }
    if (device.driverLibrary.empty() || args.size() % 2)
        return Usage();
    if (!device.uiExtensionLibrary.empty() && device.uiExtensionClsid == GUID_NULL)
        GuidFromString(kUIExtensionClassId, device.uiExtensionClsid);
    if (!wiaregistry::WriteDevice(device))
    {
        std::fprintf(stderr, "kvnwiaapp: cannot write the machine registry\n");
        return 1;
    }
    std::printf("registered %s\n", device.deviceId.c_str());
    return 0;
}

// The device's own dialog. wx must not run in this program meanwhile: the
// extension starts it for the dialog and ends it again.
int DeviceDialog(const std::vector<std::string>& args, const std::string& socketPath,
                 std::unique_ptr<wxInitializer>& wx)
{
    if (args.size() != 4)
        return Usage();
    std::string error;
    const std::vector<WiaDeviceRegistration> devices = wiaregistry::ReadDevices(error);
    wx.reset();
    const WiaDeviceRegistration* device = nullptr;
    for (const WiaDeviceRegistration& each : devices)
    {
        if (each.deviceId == args[1])
            device = &each;
    }
    if (!device)
    {
        std::fprintf(stderr, "kvnwiaapp: no such device: %s\n", args[1].c_str());
        return 1;
    }
    auto client = std::make_shared<WiaClient>();
    if (!client->Connect(socketPath, error))
    {
        std::fprintf(stderr, "kvnwiaapp: %s\n", error.c_str());
        return 1;
    }
    IWiaItem2* root = nullptr;
    if (FAILED(CreateWiaRootItem(client, device->deviceId, &root, &error)))
    {
        std::fprintf(stderr, "kvnwiaapp: %s\n", error.c_str());
        return 1;
    }
    WiaDeviceDialogResult result;
    const bool ran = RunWiaDeviceDialog(*device, root, args[2], args[3], result, error);
    root->Release();
    if (!ran)
    {
        std::fprintf(stderr, "kvnwiaapp: %s\n", error.c_str());
        return 1;
    }
    if (FAILED(result.hr))
    {
        std::fprintf(stderr, "kvnwiaapp: the device dialog answered %s\n", HResultText(result.hr).c_str());
        return 1;
    }
    if (result.files.empty())
        std::printf("no file transferred\n");
    for (const std::string& file : result.files)
        std::printf("file\t%s\n", file.c_str());
    if (!result.item.empty())
        std::printf("item\t%s\n", result.item.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    auto wx = std::make_unique<wxInitializer>();
    std::string socketPath;
    bool json = false;
    std::vector<std::string> args;
    std::set<int> skipFiles;
    std::set<int> cancelFiles;
    Json::Value settings(Json::arrayValue); // written before an acquisition, in its session
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc && args.empty())
            socketPath = argv[++i];
        else if (arg == "--json" && args.empty())
            json = true;
        else
            args.push_back(arg);
    }
    if (args.empty())
        return Usage();
    const std::string command = args[0];
    if (command == "register")
        return Register(std::vector<std::string>(args.begin() + 1, args.end()));
    if (command == "dialog")
        return DeviceDialog(args, socketPath, wx);

    Json::Value request(Json::objectValue);
    if (command == "devices" && args.size() == 1)
    {
        request["op"] = "devices";
    }
    else if (command == "items" && args.size() == 2)
    {
        request["op"] = "items";
        request["device"] = args[1];
    }
    else if (command == "props" && args.size() >= 3)
    {
        request["op"] = "read";
        request["device"] = args[1];
        request["item"] = args[2];
        request["ids"] = Json::Value(Json::arrayValue);
        for (std::size_t i = 3; i < args.size(); ++i)
            request["ids"].append(static_cast<Json::UInt>(std::strtoul(args[i].c_str(), nullptr, 10)));
    }
    else if (command == "write" && args.size() >= 4)
    {
        request["op"] = "write";
        request["device"] = args[1];
        request["item"] = args[2];
        request["values"] = Json::Value(Json::arrayValue);
        for (std::size_t i = 3; i < args.size(); ++i)
        {
            Json::Value value(Json::objectValue);
            if (!ParseAssignment(args[i], value))
            {
                std::fprintf(stderr,
                             "kvnwiaapp: cannot read %s (ID=TYPE:VALUE, TYPE I4, UI4, BSTR or CLSID)\n",
                             args[i].c_str());
                return 2;
            }
            request["values"].append(value);
        }
    }
    else if (command == "command" && args.size() == 4)
    {
        request["op"] = "command";
        request["device"] = args[1];
        request["item"] = args[2];
        request["command"] = args[3];
    }
    else if (command == "caps" && (args.size() == 2 || args.size() == 3))
    {
        const std::string which = args.size() == 3 ? args[2] : "all";
        if (which != "all" && which != "events" && which != "commands")
            return Usage();
        request["op"] = "capabilities";
        request["device"] = args[1];
        request["flags"] = which == "all" ? 3 : which == "events" ? 2 : 1;
    }
    else if (command == "formats" && (args.size() == 2 || args.size() == 3))
    {
        request["op"] = "formats";
        request["device"] = args[1];
        request["item"] = args.size() == 3 ? args[2] : std::string();
    }
    else if (command == "events" && args.size() == 1)
    {
        request["op"] = "events";
    }
    else if (command == "acquire" && args.size() >= 4)
    {
        request["op"] = "acquire";
        request["device"] = args[1];
        request["item"] = args[2];
        request["folder"] = args[3];
        for (std::size_t i = 4; i < args.size(); ++i)
        {
            Json::Value value(Json::objectValue);
            if ((args[i] == "--skip" || args[i] == "--cancel") && i + 1 < args.size())
            {
                (args[i] == "--skip" ? skipFiles : cancelFiles).insert(std::atoi(args[i + 1].c_str()));
                ++i;
            }
            else if (ParseAssignment(args[i], value))
            {
                settings.append(value);
            }
            else
            {
                return Usage();
            }
        }
    }
    else
    {
        return Usage();
    }

    WiaClient client;
    std::string error;
    if (!client.Connect(socketPath, error))
    {
        std::fprintf(stderr, "kvnwiaapp: %s\n", error.c_str());
        return 1;
    }
    if (command == "acquire" && !settings.empty())
    {
        // The item's settings last as long as the session: written in it.
        Json::Value write(Json::objectValue);
        write["op"] = "write";
        write["device"] = request["device"];
        write["item"] = request["item"];
        write["values"] = settings;
        const Json::Value written = client.Call(write);
        if (!written["ok"].asBool())
        {
            std::fprintf(stderr, "kvnwiaapp: %s\n", written["error"].asString().c_str());
            return 1;
        }
    }
    FileSink sink(request["folder"].asString(), skipFiles, cancelFiles);
    Json::Value answer = command == "acquire" ? client.Acquire(request, sink) : client.Call(request);
    if (command == "acquire")
    {
        sink.Finish();
        answer["written"] = Json::Value(Json::arrayValue);
        for (const std::string& path : sink.Files())
            answer["written"].append(path);
    }
    if (json)
    {
        std::printf("%s\n", wiaprotocol::ToLine(answer).c_str());
        return answer["ok"].asBool() ? 0 : 1;
    }
    if (!answer["ok"].asBool())
    {
        std::fprintf(stderr, "kvnwiaapp: %s\n", answer["error"].asString().c_str());
        return 1;
    }
    if (command == "devices")
    {
        for (const Json::Value& device : answer["devices"])
            std::printf("%s\t%s\t%s\n", device["id"].asCString(), device["name"].asCString(),
                        device["driver"].asCString());
    }
    else if (command == "items")
    {
        for (const Json::Value& item : answer["items"])
            std::printf("%s\t0x%X\n", item["fullName"].asCString(), item["flags"].asUInt());
    }
    else if (command == "props")
    {
        for (const Json::Value& property : answer["properties"])
            std::printf("%u\t%s\t%s\t%s\t0x%X\t%s\n", property["id"].asUInt(), property["name"].asCString(),
                        property["type"].asCString(), ValueText(property["value"]).c_str(),
                        property["access"].asUInt(), ValidText(property["valid"]).c_str());
    }
    else if (command == "caps")
    {
        for (const Json::Value& capability : answer["capabilities"])
            std::printf("%s\t%u\t%s\t%s\t%s\n", capability["id"].asCString(), capability["flags"].asUInt(),
                        capability["name"].asCString(), capability["description"].asCString(),
                        capability["icon"].asCString());
    }
    else if (command == "formats")
    {
        for (const Json::Value& format : answer["formats"])
            std::printf("%s\t%d\n", format["format"].asCString(), format["tymed"].asInt());
    }
    else if (command == "events")
    {
        for (const Json::Value& event : answer["events"])
            std::printf("%s\t%s\t%s\n", event["event"].asCString(), event["device"].asCString(),
                        event["item"].asCString());
    }
    else if (command == "acquire")
    {
        for (const Json::Value& path : answer["written"])
            std::printf("%s\n", path.asCString());
        if (answer["hr"].asString() == "0x00000001")
            std::printf("cancelled\n");
    }
    else
    {
        std::printf("ok\n");
    }
    return 0;
}

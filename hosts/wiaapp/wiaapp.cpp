// The imaging application: a command-line client of the imaging service.
// The usage text below (kvnwiaapp --help) lists its commands.

#include "hosts/wiaapp/currentserver.h"
#include "hosts/wiaapp/hresultnames.h"
#include "hosts/wiaservice/wiaclient.h"
#include "hosts/wiaservice/wiaclientitem.h"
#include "hosts/wiaservice/wiadevicedialog.h"
#include "hosts/wiaservice/wiadeviceregistry.h"
#include "hosts/wiaservice/wiaprotocol.h"
#include "hosts/wiaservice/wiatransferchannel.h"
#include "kvnservices/toolkitasserts.h"
#include "platform/com/uniquepath.h"
#include "platform/leftovers.h"
#include "platform/stopsignals.h"
#include "platform/textconv.h"

#include <wx/init.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{

// The driver's class id, as its installation registers it.
const char* const kDriverClassId = "{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}";
// The class id of the suite's user-interface extension, the default for --ui.
const char* const kUIExtensionClassId = "{A8E0F37B-6C21-4D9E-B274-0E6D91A5C48F}";

// The part file being written, for the stop signals: a program stopped by
// SIGHUP, SIGINT or SIGTERM removes it, then ends by the first of them. The
// handler only wakes the watch below; the watch takes the lock that makes a
// part file made and recorded, or named or removed and forgotten, one step.
std::mutex g_partLock;
std::string g_partPath;

// The stop signals remove the part file; one ignored at the start stays
// ignored.
void RemovePartFileOnStop()
{
    if (!stopsignals::Install())
        return;
    std::thread(
        []
        {
            while (!stopsignals::Wait(-1))
            {
            }
            const int signal = stopsignals::First();
            std::fprintf(stderr, "kvnwiaapp: stopping on %s\n", stopsignals::Name(signal));
            // Held until the program has ended: no part file starts meanwhile.
            g_partLock.lock();
            if (!g_partPath.empty())
                ::unlink(g_partPath.c_str());
            stopsignals::EndBy(signal);
        })
        .detach();
}

// Holds the part file's record for its length.
class StopSignalsHeld
{
public:
    StopSignalsHeld() : m_lock(g_partLock) {}

private:
    std::lock_guard<std::mutex> m_lock;
};

// A file of its own beside the wanted one, for the bytes until they are
// whole: ".NAME.part-PID-START-N" in the same folder, created exclusively and
// recorded for the stop signals (call with them held). Part files that a
// run which has ended left in the folder (killed) go first.
int OpenPartFile(const std::string& folder, const std::string& name, std::string& path)
{
    static std::atomic<unsigned> counter{0};
    kvnplatform::RemoveFilesOfEndedMakers(folder, kvnplatform::PartFileMarkAt);
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        path = folder + "/" + kvnplatform::PartFileNameFor(name, counter++);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0)
            g_partPath = path;
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

// The part file at path is gone (named or removed): call with the stop
// signals held.
void RemovePartFile(const std::string& path)
{
    ::unlink(path.c_str());
    g_partPath.clear();
}

// Where an acquisition's files go: FOLDER/ITEM-N.EXT, or its next free
// variant. The bytes go to a part file beside it, which takes the name only
// once the file arrived whole; anything else removes it again.
class FileSink : public wiatransfer::TransferSink
{
public:
    FileSink(std::string folder, std::set<int> skip, std::set<int> cancel, bool progress)
        : m_folder(std::move(folder)), m_skip(std::move(skip)), m_cancel(std::move(cancel)),
          m_progress(progress)
    {
    }
    ~FileSink() override { Finish(); }

    std::string BeginFile(int file, const std::string& item, const std::string& extension) override
    {
        CloseCurrent();
        if (m_skip.count(file))
            return "skip";
        m_name = item + "-" + std::to_string(file) + "." + extension;
        m_complete = false;
        StopSignalsHeld held;
        const int fd = OpenPartFile(m_folder, m_name, m_part);
        m_out = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
        if (!m_out)
        {
            Fail("cannot write " + m_folder + "/" + m_name + ": " + std::strerror(errno));
            if (fd >= 0)
            {
                ::close(fd);
                RemovePartFile(m_part);
            }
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

    std::string Status(int file, int percent, std::uint64_t bytes) override
    {
        if (m_cancel.count(file))
            return "cancel";
        if (m_progress && m_out)
        {
            std::fprintf(stderr, "\r%s: %3d %%  %.1f MiB ", m_name.c_str(), percent,
                         static_cast<double>(bytes) / (1024.0 * 1024.0));
            m_progressShown = true;
        }
        if (percent == 100)
            m_complete = true;
        return "ok";
    }

    // Closes the last file; the paths of the whole files.
    void Finish() { CloseCurrent(); }
    const std::vector<std::string>& Files() const { return m_files; }
    // Why a file could not be kept; empty when every file was.
    const std::string& Error() const { return m_error; }

private:
    void Fail(const std::string& error)
    {
        if (m_error.empty())
            m_error = error;
    }

    void CloseCurrent()
    {
        if (m_progressShown)
            std::fputc('\n', stderr);
        m_progressShown = false;
        if (!m_out)
            return;
        // On the disk before it takes the name: after a crash the name holds
        // the whole file or is free, never an empty or cut one.
        bool written = std::fflush(m_out) == 0 && ::fsync(fileno(m_out)) == 0;
        int closeError = errno;
        if (std::fclose(m_out) != 0 && written)
        {
            written = false;
            closeError = errno;
        }
        m_out = nullptr;
        if (!written)
            Fail("cannot write " + m_folder + "/" + m_name + ": " + std::strerror(closeError));
        StopSignalsHeld held;
        if (written && m_complete)
        {
            const std::string path = ClaimFreeName(m_part, m_folder + "/" + m_name);
            if (!path.empty())
            {
                g_partPath.clear();
                m_files.push_back(path);
                return;
            }
            // The whole scan is never thrown away: it stays under the part's
            // name, which the message gives.
            Fail("cannot name " + m_folder + "/" + m_name + ": " + std::strerror(errno) +
                 "; the whole file is kept as " + m_part);
            g_partPath.clear();
            return;
        }
        RemovePartFile(m_part);
    }

    std::string m_folder;
    std::set<int> m_skip;
    std::set<int> m_cancel;
    bool m_progress = false;
    bool m_progressShown = false;
    std::FILE* m_out = nullptr;
    std::string m_name; // ITEM-N.EXT
    std::string m_part;
    bool m_complete = false;
    std::vector<std::string> m_files;
    std::string m_error;
};

// The folder an acquisition writes to must take files before the scan
// starts at the copier: afterwards the scanned job would be lost.
bool CheckFolder(const std::string& folder, std::string& error)
{
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0)
    {
        error = "cannot write into " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode))
    {
        error = "cannot write into " + folder + ": " + std::strerror(ENOTDIR);
        return false;
    }
    std::string probe;
    StopSignalsHeld held;
    const int fd = OpenPartFile(folder, "probe", probe);
    if (fd < 0)
    {
        error = "cannot write into " + folder + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    RemovePartFile(probe);
    return true;
}

// The device is the configuration's current server: without one, or with a
// configuration file that cannot be read, the service's device has no
// scanner behind it. Says which; damaged tells the second. A configuration
// that cannot be looked at counts as having a current server.
void ExplainAMissingCurrentServer(bool& damaged)
{
    wiaapp::CurrentServer current;
    std::string error;
    if (!wiaapp::ReadCurrentServer(current, error, damaged))
    {
        if (damaged)
            std::fprintf(stderr, "kvnwiaapp: %s\n", error.c_str());
        return;
    }
    if (current.ip.empty())
        std::fprintf(stderr,
                     "kvnwiaapp: there is no current server: the device is the configuration's current "
                     "server; set one with 'kvnwiaapp server ADDRESS' before the imaging service starts\n");
}

// An answer's error, with its result code in words where the error gives
// only the code; an error that gives its own reason keeps it, with the
// code's name.
std::string AnswerError(const Json::Value& answer)
{
    std::string error = answer["error"].asString();
    HRESULT hr = S_OK;
    if (!wiaapp::ParseHResult(answer["hr"].asString(), hr) || SUCCEEDED(hr))
        return error;
    const std::string code = HResultText(hr);
    const std::size_t at = error.find(code);
    if (at != std::string::npos)
        return error.replace(at, code.size(), wiaapp::DescribeHResult(hr));
    const std::string name = wiaapp::HResultName(hr);
    return error + " (" + code + (name.empty() ? "" : ", " + name.substr(0, name.find(':'))) + ")";
}

const char* const kUsage =
    "usage: kvnwiaapp [--socket PATH] [--json] COMMAND ...\n"
    "\n"
    "A command-line imaging application: talks to the imaging service (kvnwiaservice) and\n"
    "its scanner driver. The scanner is the configuration's current server.\n"
    "\n"
    "commands:\n"
    "  devices                              list the devices\n"
    "  items DEVICE                         the item tree\n"
    "  props DEVICE ITEM [ID...]            the properties of an item\n"
    "  write DEVICE ITEM ID=TYPE:VALUE...   write properties (TYPE: I4, UI4, BSTR, CLSID)\n"
    "  command DEVICE ITEM COMMAND          send a command (WIA_CMD_SYNCHRONIZE, ...)\n"
    "  caps DEVICE [all|events|commands]    the device's events and commands\n"
    "  formats DEVICE [ITEM]                the transfer formats\n"
    "  events                               the events queued since the last call\n"
    "  acquire DEVICE ITEM FOLDER [--skip N] [--cancel N] [ID=TYPE:VALUE...]\n"
    "                                       write the settings given, then acquire the item\n"
    "                                       into FOLDER (which must exist), one file per page:\n"
    "                                       ITEM-N.EXT, or ITEM-N (2).EXT and so on when that\n"
    "                                       name is taken (no file is overwritten); --skip N\n"
    "                                       skips file N, --cancel N cancels at file N\n"
    "  dialog DEVICE FOLDER NAME            open the device's own dialog; the file it\n"
    "                                       transfers goes to FOLDER/NAME.TIFF (or a free variant)\n"
    "  register --driver PATH [--id ID] [--name NAME] [--ui PATH] [--ui-class CLSID] [--port PORT]\n"
    "                                       record a device in the machine registry\n"
    "                                       (KVN_REGISTRY_FILE, else /etc/Kavenna/registry);\n"
    "                                       each PATH must be a shared library; the ID (default\n"
    "                                       KVN0000) holds no white space, no control character\n"
    "                                       and no '[', ']', '=', ';' or '\\'; every value is UTF-8\n"
    "                                       text without control characters\n"
    "  server [ADDRESS [NAME]]              show, or set, the configuration's current server\n"
    "                                       (ADDRESS: four dotted numbers; set it before the\n"
    "                                       imaging service starts)\n"
    "\n"
    "options:\n"
    "  --socket PATH   the service's socket (default: wiaservice.sock in the configuration\n"
    "                  directory)\n"
    "  --json          print the service's answer as it came\n"
    "  -h, --help      this text\n"
    "\n"
    "Acquisitions print the paths of the whole files, and \"cancelled\" when the transfer was\n"
    "cancelled; progress goes to standard error when it is a terminal.\n"
    "SIGHUP, SIGINT and SIGTERM end it by the first of them (status 128+N); a file\n"
    "being written goes first.\n"
    "Exit status: 0 success, 1 the service refused, cannot be reached or a file cannot be\n"
    "written, 2 a bad command line, 128+N ended by stop signal N.\n";

// A bad command line: what is wrong, then where the usage is.
int BadCommandLine(const std::string& reason)
{
    std::fprintf(stderr, "kvnwiaapp: %s\n(kvnwiaapp --help shows the usage)\n", reason.c_str());
    return 2;
}

bool ParseCount(const std::string& text, int& value)
{
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || !end || *end || errno || number < 1 || number > 1000000)
        return false;
    value = static_cast<int>(number);
    return true;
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

// A whole number from |text| within [least, most]: no sign on an unsigned
// type, no blank, nothing after it; |base| 0 also reads 0x... and 0... .
bool ParseWhole(const std::string& text, int base, long long least, long long most, long long& value)
{
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || (least >= 0 && text[0] == '-') ||
        text[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text.c_str(), &end, base);
    if (!end || end == text.c_str() || *end || errno == ERANGE || number < least || number > most)
        return false;
    value = number;
    return true;
}

bool ParsePropertyId(const std::string& text, Json::UInt& id)
{
    long long number = 0;
    if (!ParseWhole(text, 10, 0, UINT32_MAX, number))
        return false;
    id = static_cast<Json::UInt>(number);
    return true;
}

// "4106=CLSID:WiaImgFmt_TIFF" -> {id, type, value}; false with what is wrong.
bool ParseAssignment(const std::string& text, Json::Value& out, std::string& wrong)
{
    const std::size_t equals = text.find('=');
    const std::size_t colon = text.find(':', equals);
    wrong = "cannot read " + text + " (ID=TYPE:VALUE, TYPE I4, UI4, BSTR or CLSID)";
    if (equals == std::string::npos || colon == std::string::npos)
        return false;
    const std::string idText = text.substr(0, equals);
    Json::UInt id = 0;
    if (!ParsePropertyId(idText, id))
    {
        wrong = text + ": " + idText + " is not a property id (0 to 4294967295)";
        return false;
    }
    const std::string typeName = text.substr(equals + 1, colon - equals - 1);
    const std::string type = "VT_" + typeName;
    const std::string value = text.substr(colon + 1);
    out["id"] = id;
    out["type"] = type;
    if (type == "VT_I4" || type == "VT_UI4")
    {
        const bool isSigned = type == "VT_I4";
        long long number = 0;
        if (!ParseWhole(value, 0, isSigned ? INT32_MIN : 0, isSigned ? INT32_MAX : UINT32_MAX, number))
        {
            wrong = text + ": " + (value.empty() ? "no value" : value) + " is not a value of " + typeName +
                    (isSigned ? " (-2147483648 to 2147483647)" : " (0 to 4294967295)");
            return false;
        }
        if (isSigned)
            out["value"] = static_cast<Json::Int>(number);
        else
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

using kvnplatform::Printable;

// A library the service can load: an existing, readable shared object,
// made an absolute path when it is not one.
bool CheckLibrary(std::string& path, std::string& error)
{
    struct stat info;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        error = "cannot use " + path + ": " + std::strerror(errno);
        return false;
    }
    char magic[4] = {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const bool elf = regular && ::read(fd, magic, sizeof magic) == sizeof magic &&
                     std::memcmp(magic,
                                 "\x7F"
                                 "ELF",
                                 sizeof magic) == 0;
    ::close(fd);
    if (!elf)
    {
        error = "cannot use " + path + ": it is not a shared library";
        return false;
    }
    if (path[0] != '/')
    {
        char folder[PATH_MAX];
        if (!::getcwd(folder, sizeof folder))
        {
            error = "cannot use " + path + ": the current folder is unknown";
            return false;
        }
        path = std::string(folder) + "/" + path;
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
    for (std::size_t i = 0; i < args.size(); i += 2)
    {
        const std::string& option = args[i];
        if (option != "--driver" && option != "--id" && option != "--name" && option != "--ui" &&
            option != "--ui-class" && option != "--port")
            return BadCommandLine("register: unknown option " + option);
        if (i + 1 >= args.size())
            return BadCommandLine("register: " + option + " needs a value");
        const std::string& value = args[i + 1];
        if (option == "--driver")
            device.driverLibrary = value;
        else if (option == "--id")
            device.deviceId = value;
        else if (option == "--name")
            device.friendlyName = value;
        else if (option == "--ui")
            device.uiExtensionLibrary = value;
        else if (option == "--ui-class" && !GuidFromString(value, device.uiExtensionClsid))
            return BadCommandLine("register: --ui-class needs a braced GUID, not " + value);
        else if (option == "--port")
            device.portName = value;
    }
    if (device.driverLibrary.empty())
        return BadCommandLine("register: --driver PATH is missing");
    // Each text becomes a line of the registry file, the id also a part of a
    // key's name and an entry of the device list: refused before anything is
    // written.
    const std::pair<const char*, const std::string*> texts[] = {{"--id", &device.deviceId},
                                                                {"--name", &device.friendlyName},
                                                                {"--driver", &device.driverLibrary},
                                                                {"--ui", &device.uiExtensionLibrary},
                                                                {"--port", &device.portName}};
    for (const auto& [option, text] : texts)
    {
        std::string why;
        if (!kvnplatform::IsOneLineUtf8Text(*text))
            why = "is not UTF-8 text without control characters";
        else if (text == &device.deviceId && !wiaregistry::IsDeviceId(*text))
            why = "is not a device id: an id is not empty and holds no white space, no control character "
                  "and no '[', ']', '=', ';' or '\\'";
        if (!why.empty())
        {
            std::fprintf(stderr, "kvnwiaapp: register: %s \"%s\" %s; nothing was recorded\n", option,
                         Printable(*text).c_str(), why.c_str());
            return 1;
        }
    }
    // The service loads what is recorded, from wherever it runs.
    for (std::string* library : {&device.driverLibrary, &device.uiExtensionLibrary})
    {
        if (library->empty())
            continue;
        std::string error;
        if (!CheckLibrary(*library, error))
        {
            std::fprintf(stderr, "kvnwiaapp: register: %s; nothing was recorded\n", error.c_str());
            return 1;
        }
    }
    if (!device.uiExtensionLibrary.empty() && device.uiExtensionClsid == GUID_NULL)
        GuidFromString(kUIExtensionClassId, device.uiExtensionClsid);
    std::string error;
    if (!wiaregistry::WriteDevice(device, error))
    {
        std::fprintf(stderr, "kvnwiaapp: register: %s; nothing was recorded\n", error.c_str());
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
        return BadCommandLine("dialog needs DEVICE FOLDER NAME");
    // Refused before the dialog opens: the user would scan for nothing.
    if (!IsWiaDialogFileName(args[3]))
        return BadCommandLine("dialog: " + Printable(args[3]) +
                              " is not a plain file name (no '/', '\\', \"..\" or control character)");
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
        std::fprintf(stderr, "kvnwiaapp: the device dialog answered %s\n",
                     wiaapp::DescribeHResult(result.hr).c_str());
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

// The configuration's current server, which the driver presents as the
// scanner: shown, or set (the user interfaces set it when one connects).
int ShowOrSetCurrentServer(const std::vector<std::string>& args)
{
    if (args.size() > 3)
        return BadCommandLine("server takes at most ADDRESS and NAME");
    if (args.size() >= 2 && args[1].empty())
        return BadCommandLine("server: the address is empty");
    std::string error;
    wiaapp::CurrentServer current;
    if (args.size() == 1)
    {
        if (!wiaapp::ReadCurrentServer(current, error))
        {
            std::fprintf(stderr, "kvnwiaapp: %s\n", error.c_str());
            return 1;
        }
        if (current.ip.empty())
        {
            std::printf("no current server\n");
            return 1;
        }
        std::printf("%s\t%s\t%s\n", current.ip.c_str(), current.name.c_str(), current.model.c_str());
        return 0;
    }
    current.ip = args[1];
    current.name = args.size() == 3 ? args[2] : args[1];
    std::string damage;
    if (!wiaapp::WriteCurrentServer(current, error, damage))
    {
        std::fprintf(stderr, "kvnwiaapp: server %s not set, the current server stays as it was: %s\n",
                     Printable(args[1]).c_str(), error.c_str());
        return 1;
    }
    std::printf("current server %s\n", args[1].c_str());
    // Set, but what the file held before is only in the copy kept aside.
    if (!damage.empty())
    {
        std::fprintf(stderr, "kvnwiaapp: %s\n", damage.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int Run(int argc, char** argv)
{
    // Help before anything else is touched.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }

    std::string socketPath;
    bool json = false;
    std::vector<std::string> args;
    std::set<int> skipFiles;
    std::set<int> cancelFiles;
    Json::Value settings(Json::arrayValue); // written before an acquisition, in its session
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (!args.empty())
            args.push_back(arg);
        else if (arg == "--socket")
        {
            if (i + 1 >= argc || !*argv[i + 1])
                return BadCommandLine("--socket needs a PATH");
            socketPath = argv[++i];
        }
        else if (arg == "--json")
            json = true;
        else if (arg.size() > 1 && arg[0] == '-')
            return BadCommandLine("unknown option " + arg);
        else
            args.push_back(arg);
    }
    if (args.empty())
        return BadCommandLine("no command given");
    RemovePartFileOnStop();
    auto wx = std::make_unique<wxInitializer>();
    const std::string command = args[0];
    if (command == "register")
        return Register(std::vector<std::string>(args.begin() + 1, args.end()));
    if (command == "dialog")
        return DeviceDialog(args, socketPath, wx);
    if (command == "server")
        return ShowOrSetCurrentServer(args);

    // What each command needs after its name.
    struct Shape
    {
        const char* name;
        std::size_t least;
        std::size_t most;
        const char* arguments;
    };
    static const Shape kShapes[] = {
        {"devices", 0, 0, ""},
        {"items", 1, 1, "DEVICE"},
        {"props", 2, 1000, "DEVICE ITEM [ID...]"},
        {"write", 3, 1000, "DEVICE ITEM ID=TYPE:VALUE..."},
        {"command", 3, 3, "DEVICE ITEM COMMAND"},
        {"caps", 1, 2, "DEVICE [all|events|commands]"},
        {"formats", 1, 2, "DEVICE [ITEM]"},
        {"events", 0, 0, ""},
        {"acquire", 3, 1000, "DEVICE ITEM FOLDER [--skip N] [--cancel N] [ID=TYPE:VALUE...]"},
    };
    const Shape* shape = nullptr;
    for (const Shape& each : kShapes)
    {
        if (command == each.name)
            shape = &each;
    }
    if (!shape)
        return BadCommandLine("unknown command " + command);
    const std::size_t given = args.size() - 1;
    if (given < shape->least || given > shape->most)
        return BadCommandLine(command + (*shape->arguments ? std::string(" takes ") + shape->arguments
                                                           : std::string(" takes no arguments")));

    Json::Value request(Json::objectValue);
    if (command == "devices" || command == "events")
    {
        request["op"] = command;
    }
    else if (command == "items")
    {
        request["op"] = "items";
        request["device"] = args[1];
    }
    else if (command == "props")
    {
        request["op"] = "read";
        request["device"] = args[1];
        request["item"] = args[2];
        request["ids"] = Json::Value(Json::arrayValue);
        for (std::size_t i = 3; i < args.size(); ++i)
        {
            Json::UInt id = 0;
            if (!ParsePropertyId(args[i], id))
                return BadCommandLine("props: " + args[i] + " is not a property id");
            request["ids"].append(id);
        }
    }
    else if (command == "write")
    {
        request["op"] = "write";
        request["device"] = args[1];
        request["item"] = args[2];
        request["values"] = Json::Value(Json::arrayValue);
        for (std::size_t i = 3; i < args.size(); ++i)
        {
            Json::Value value(Json::objectValue);
            std::string wrong;
            if (!ParseAssignment(args[i], value, wrong))
                return BadCommandLine("write: " + wrong);
            request["values"].append(value);
        }
    }
    else if (command == "command")
    {
        request["op"] = "command";
        request["device"] = args[1];
        request["item"] = args[2];
        request["command"] = args[3];
    }
    else if (command == "caps")
    {
        const std::string which = args.size() == 3 ? args[2] : "all";
        if (which != "all" && which != "events" && which != "commands")
            return BadCommandLine("caps: " + which + " is none of all, events, commands");
        request["op"] = "capabilities";
        request["device"] = args[1];
        request["flags"] = which == "all" ? 3 : which == "events" ? 2 : 1;
    }
    else if (command == "formats")
    {
        request["op"] = "formats";
        request["device"] = args[1];
        request["item"] = args.size() == 3 ? args[2] : std::string();
    }
    else if (command == "acquire")
    {
        request["op"] = "acquire";
        request["device"] = args[1];
        request["item"] = args[2];
        request["folder"] = args[3];
        for (std::size_t i = 4; i < args.size(); ++i)
        {
            Json::Value value(Json::objectValue);
            if (args[i] == "--skip" || args[i] == "--cancel")
            {
                int file = 0;
                if (i + 1 >= args.size() || !ParseCount(args[i + 1], file))
                    return BadCommandLine("acquire: " + args[i] + " needs a file number from 1");
                (args[i] == "--skip" ? skipFiles : cancelFiles).insert(file);
                ++i;
            }
            else if (std::string wrong; ParseAssignment(args[i], value, wrong))
                settings.append(value);
            else
                return BadCommandLine("acquire: " + wrong);
        }
        std::string error;
        if (!CheckFolder(args[3], error))
        {
            std::fprintf(stderr, "kvnwiaapp: %s\n", error.c_str());
            return 1;
        }
    }

    WiaClient client;
    std::string error;
    if (!client.Connect(socketPath, error))
    {
        std::fprintf(stderr, "kvnwiaapp: %s\n", error.c_str());
        return 1;
    }
    // A device's answers without a scanner behind it say why.
    const bool deviceCommand = request.isMember("device");
    auto fail = [&](const Json::Value& answer)
    {
        std::fprintf(stderr, "kvnwiaapp: %s\n", AnswerError(answer).c_str());
        bool damaged = false;
        if (deviceCommand)
            ExplainAMissingCurrentServer(damaged);
        return 1;
    };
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
            return fail(written);
    }
    const bool progress = command == "acquire" && !json && ::isatty(STDERR_FILENO);
    FileSink sink(request["folder"].asString(), skipFiles, cancelFiles, progress);
    if (progress)
        std::fprintf(stderr, "kvnwiaapp: acquiring from %s...\n", request["item"].asCString());
    Json::Value answer = command == "acquire" ? client.Acquire(request, sink) : client.Call(request);
    if (command == "acquire")
    {
        sink.Finish();
        answer["written"] = Json::Value(Json::arrayValue);
        for (const std::string& path : sink.Files())
            answer["written"].append(path);
        // A file that could not be kept fails the acquisition, whatever the
        // driver answered.
        if (!sink.Error().empty())
        {
            answer["ok"] = false;
            answer["error"] = sink.Error();
        }
    }
    if (json)
    {
        std::printf("%s\n", wiaprotocol::ToLine(answer).c_str());
        return answer["ok"].asBool() ? 0 : 1;
    }
    if (!answer["ok"].asBool())
    {
        for (const Json::Value& path : answer["written"])
            std::printf("%s\n", path.asCString());
        return fail(answer);
    }
    // Properties read without a scanner behind the device say little. (Only
    // here and on failures: the configuration's library is large to load.)
    // A configuration file that cannot be read fails the command.
    bool damaged = false;
    if (command == "props")
        ExplainAMissingCurrentServer(damaged);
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
    return damaged ? 1 : 0;
}

int main(int argc, char** argv)
{
    KVNLogger::LogToolkitAsserts();
    // Every answer is checked for its common members; one whose other
    // members have the wrong type (a service of another build) is an error
    // of its own, never an abort.
    try
    {
        return Run(argc, argv);
    }
    catch (const Json::Exception& e)
    {
        std::fprintf(stderr, "kvnwiaapp: the imaging service sent an answer that cannot be read (%s)\n",
                     e.what());
        return 1;
    }
}

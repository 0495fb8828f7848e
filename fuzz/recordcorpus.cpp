// Records the seed corpus of the wire fuzzer from a real exchange: a client
// session against the simulated server's protocol side, through a relay that
// keeps every frame each way. Usage: velkora_corpus_recorder FOLDER
#include "torvosim/apiserver.h"
#include "torvosim/scenario.h"
#include "torvosim/world.h"
#include "velkora/velkora.h"
#include "velkora/wire/frame.h"

#include <kvnbuildsettings.h>

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace wire = velkora::wire;

namespace
{

const char* const kUsage = "Usage: velkora_corpus_recorder FOLDER\n"
                           "Records the seed corpus of the wire fuzzer: runs a client session against\n"
                           "the simulated server's protocol side on loopback (127.0.0.2, through a\n"
                           "relay on 127.0.0.3) and writes every frame that passed each way, and two\n"
                           "discovery datagrams, as files into FOLDER (made when missing).\n"
                           "Options:\n"
                           "  -h, --help  show this text\n"
                           "Exit status: 0 recorded, 1 the session or the files failed, 2 a bad\n"
                           "command line.\n";

// The folder named on the command line; false with a message on a bad one.
bool ReadCommandLine(int argc, char** argv, std::string& folder, int& exitCode)
{
    // Help is looked for across the whole line before anything is judged, so "--bad --help" prints
    // the usage with status 0 instead of complaining about --bad.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            std::fputs(kUsage, stdout);
            exitCode = 0;
            return false;
        }
    }
    // Set once for every refusal below. It stays 2 on success as well, so the caller may use it
    // only when this returns false.
    exitCode = 2;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // A lone "-" is too short to count as an option and is taken as a folder name.
        if (arg.size() > 1 && arg[0] == '-')
        {
            std::fprintf(stderr, "velkora_corpus_recorder: unknown option %s (see --help)\n", arg.c_str());
            return false;
        }
        if (!folder.empty())
        {
            std::fprintf(stderr, "velkora_corpus_recorder: one folder only, not also %s (see --help)\n",
                         arg.c_str());
            return false;
        }
        folder = arg;
    }
    if (folder.empty())
    {
        std::fputs("velkora_corpus_recorder: name the corpus folder (see --help)\n", stderr);
        return false;
    }
    return true;
}

// Binds to port 0, which the zero fill of sa leaves in place, so the system picks an unused port
// and getsockname tells which. The socket is closed before returning, because the caller binds the
// port itself.
unsigned short FreePort(const char* address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

int Listen(const char* address, unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Lets bind take the port even while old connections on it linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 1);
    return fd;
}

int Dial(const char* address, unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, address, &sa.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    return fd;
}

// Copies one direction and keeps what passed.
void Pump(int from, int to, std::string& kept)
{
    char buf[65536];
    for (;;)
    {
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        // 0 means the sender has finished, a negative value an error; either ends this direction
        // only. The shutdown after the loop passes the end on to the receiver while the opposite
        // direction can keep running.
        if (n <= 0)
            break;
        // Kept before it is sent on, so the record does not depend on the send. MSG_NOSIGNAL turns
        // a write to a closed peer into an error instead of a SIGPIPE, which would end the
        // process.
        kept.append(buf, static_cast<std::size_t>(n));
        ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::shutdown(to, SHUT_WR);
}

// Files that could not be written, so that a run that lost some says so.
int g_writeFailures = 0;

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // Closing flushes the buffer, so the test below also catches a write that fails only then, as
    // on a full disk.
    out.close();
    if (!out)
    {
        std::fprintf(stderr, "velkora_corpus_recorder: cannot write %s\n", path.c_str());
        ++g_writeFailures;
    }
}

// Each frame of a stream as a file of its own; small data blocks keep the
// seeds short.
int WriteFrames(const std::string& folder, const char* prefix, std::string stream)
{
    // The application key is a build setting: it stays out of the files.
    const std::string key = KVN_APPLICATION_KEY;
    // The zeros are as many as the key's characters, so nothing after them shifts and the stream
    // still splits into the same frames.
    for (auto at = stream.find(key); at != std::string::npos; at = stream.find(key, at))
        stream.replace(at, key.size(), std::string(key.size(), '0'));
    wire::FrameAssembler frames;
    frames.Feed(stream.data(), stream.size());
    wire::Header h;
    std::string body;
    int n = 0;
    while (frames.Next(h, body))
    {
        // A body of 16384 bytes is kept, one of 16385 dropped. n does not advance here, so the
        // file numbers have no gaps and the result counts the frames passed to WriteFile, not
        // those seen.
        if (body.size() > 16384)
            continue;
        WriteFile(folder + "/" + prefix + "-" + std::to_string(n++) + "-" + wire::OpName(h.op),
                  wire::EncodeFrame(h.op, h.kind, h.id, body));
    }
    return n;
}

// Subscribing takes a callback, but the relay has already kept the frame by the time one is
// called, so there is nothing to do.
void OnEvent(VelkoraScanEventEx*)
{
}
void OnAlert(VelkoraScanAlert*)
{
}

} // namespace

// The server runs on ioThread and the relay on two more threads, while the client calls are made
// here. The files are written only after the session has ended and the relay has been joined.
int main(int argc, char** argv)
{
    std::string folder;
    int exitCode = 0;
    if (!ReadCommandLine(argc, argv, folder, exitCode))
        return exitCode;
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    // A folder that already exists is no error, so a second run writes into it and replaces files
    // of the same name.
    if (made || !std::filesystem::is_directory(folder))
    {
        std::fprintf(stderr, "velkora_corpus_recorder: cannot make the folder %s\n", folder.c_str());
        return 1;
    }
    std::string error;
    torvosim::Scenario scenario;
    if (!torvosim::ScenarioFromText(R"({"servers": [{"address": "127.0.0.2", "name": "Front Desk",
        "texts": {"en": {"PLATEN": "Flatbed"}},
        "mailboxes": [{"id": "sales", "password": "pw"}], "authIds": [{"domain": "CORP", "user": "jo", "authId": "sales"}],
        "engineBox": [{"user": "ann", "password": "pw", "boxes": ["sales"]}],
        "jobs": [{"id": 7, "mailbox": "sales", "name": "contract", "pages": 2},
                 {"id": 8, "mailbox": "sales", "name": "tiny", "formats": ["PDF"], "syntheticSize": 3000}]}]})",
                                    scenario, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    torvosim::World world(scenario);
    boost::asio::io_context io;
    const unsigned short serverPort = FreePort("127.0.0.2");
    torvosim::ApiServer server(io, world, 0, "127.0.0.2", serverPort);
    if (!server.Start(error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Without this guard io.run() would return as soon as nothing was pending, and the server
    // would stop answering.
    auto work = boost::asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });

    const unsigned short relayPort = FreePort("127.0.0.3");
    // Listening starts before the relay thread does, so a client that connects before accept is
    // reached waits in the queue instead of being refused.
    const int relay = Listen("127.0.0.3", relayPort);
    std::string toClient, toServer;
    // Takes a single connection and gives each direction its own thread and its own string, so
    // neither pump waits for the other and no lock is needed. The strings may be read only after
    // this thread is joined.
    std::thread relayThread(
        [&]
        {
            const int client = ::accept(relay, nullptr, nullptr);
            const int upstream = Dial("127.0.0.2", serverPort);
            std::thread up([&] { Pump(client, upstream, toServer); });
            Pump(upstream, client, toClient);
            up.join();
            ::close(client);
            ::close(upstream);
        });
    // The relay's port is handed to the client only through this variable, so it must be set
    // before connecting.
    setenv("VELKORA_PORT", std::to_string(relayPort).c_str(), 1);

    VelkoraConnection c = nullptr;
    if (INIT_connectUTF8("127.0.0.3", "guest", "", "Kavenna", KVN_APPLICATION_KEY, "trpc", -1, -1, 1, 1,
                         false, &c, 0) != 0)
    {
        std::fprintf(stderr, "cannot connect\n");
        return 1;
    }
    // From here on most results are freed unread: the calls are made for the frames they send
    // through the relay, not for their answers.
    VelkoraServerInfo* info = nullptr;
    SERVER_getInfo(c, &info, 0);
    SERVER_freeInfo(c, info, 0);
    VelkoraDeviceInfo* dev = nullptr;
    DEV_getInfo(c, 0, &dev, 0);
    DEV_freeInfo(c, dev, 0);
    char* text = nullptr;
    ZLCM_dictRead(c, "QM5_SYSTEM", "ZLCSYSVERNUM", &text, 0);
    velkora_free(text);
    char **names = nullptr, **values = nullptr;
    int count = 0;
    FEAT_getFeatureList(c, &names, &values, &count, 0);
    freeStringList(names, count);
    freeStringList(values, count);
    AUTH_getAuthIDEx(c, "jo", "CORP", 5, 0, &text, nullptr, 0);
    velkora_free(text);
    VelkoraLocaleSession locale{};
    LOCL_openSession(c, 0, "en", "UTF8", &locale, 0);
    LOCL_getString(&locale, "PLATEN", &text, 0);
    velkora_free(text);
    LOCL_closeSession(&locale, 0);
    VelkoraScanSession session = 0;
    SCAN_openSession(c, &session, 0);
    VelkoraAttributes* attrs = nullptr;
    SCAN_serverAttributes(&session, &attrs, 0);
    // The lists and the struct are freed separately, the struct last because it holds the list
    // pointers and the count.
    freeStringList(attrs->names, attrs->count);
    freeStringList(attrs->values, attrs->count);
    velkora_free(attrs);
    VelkoraJobList* list = nullptr;
    SCAN_getJobListInMailbox(c, "sales", "pw", &list, 0);
    SCAN_freeScanJobList(list, 0);
    // The wrong password is intended and the result ignored, so that the server's answer to it
    // joins the seeds.
    SCAN_getJobListInMailbox(c, "sales", "wrong", &list, 0);
    SCAN_getBoxListInEngineBox(&session, "ann", "pw", nullptr, &list, 0);
    SCAN_freeScanJobList(list, 0);
    const char* dn[] = {"N_DEST", "DEST:1", "DEST_FORMAT:1", "DEST_PAGE:1", "DEST_ERR:1"};
    const char* dv[] = {"1", "CALLER", "PDF", "0", ""};
    // Names and values pair up by position, so the 5 must match the length of both arrays.
    VelkoraAttributes dest{const_cast<char**>(dn), const_cast<char**>(dv), 5};
    unsigned char buffer[1024];
    for (int offset = 0;;)
    {
        // length goes in as the room in buffer and comes back as the bytes received, so it is set
        // afresh each round. With full pieces, 3000 bytes arrive as 1024, 1024 and 952, and the
        // round at offset 3000 ends the loop with 0.
        int length = sizeof buffer;
        if (SCAN_getDataInMailbox(c, "sales", "pw", 8, &dest, offset, buffer, &length, 0) != 0 || length == 0)
            break;
        offset += length;
    }
    bool found = false;
    SCAN_isJobInMailbox(c, "sales", "pw", 7, &found, 0);
    int pages = 0;
    SCAN_getNumPagesInJob(c, 7, &pages, 0);
    VelkoraTicket events{}, alerts{};
    // Both subscriptions come before the events below are pushed, so that there is a client to
    // send them to.
    SCAN_getEventsEx(c, OnEvent, &events);
    SCAN_getAlertEvents(c, OnAlert, &alerts);
    world.PushScanEvent(0, {torvosim::scanevent::Created, 9, {{"MAILBOX", "sales"}}});
    world.PushScanEvent(0, {torvosim::scanevent::Deleted, -1, {}});
    world.PushAlert(0, {1, "Paper jam", 2, 3});
    world.PushServerEvent(0, {7, {}});
    world.Flush();
    // Job 7 is deleted only after the calls above have asked for it by number.
    SCAN_deleteJobInMailbox(c, "sales", "pw", 7, 0);
    world.Flush();
    // No call here waits for the pushed events, so this pause gives them time to pass the relay
    // before the subscriptions are cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    NB_cancel_block_destroy(&events);
    NB_cancel_block_destroy(&alerts);
    SCAN_closeSession(&session, 0);
    // Ending the connection also ends the pumps; until then the join below would wait.
    INIT_disconnect(c, 0);

    relayThread.join();
    ::close(relay);
    const int replies = WriteFrames(folder, "reply", toClient);
    const int requests = WriteFrames(folder, "request", toServer);
    // Raw bytes rather than single frames; the cut at 65536 may fall inside a frame.
    WriteFile(folder + "/stream-replies", toClient.substr(0, 65536));
    // The relay carries only the TCP session, so the discovery datagrams are built here, the
    // answer with the same number as the probe.
    WriteFile(folder + "/discovery-probe", wire::EncodeProbe({0x12345678}));
    WriteFile(folder + "/discovery-answer",
              wire::EncodeAnswer({0x12345678, "127.0.0.2", "Front Desk", "Torvo 4500"}));
    std::printf("%d replies and pushes, %d requests\n", replies, requests);

    // The guard is released and io stopped before the join, or run() might never return. The
    // thread must be joined before main returns, since destroying a joinable std::thread ends the
    // program.
    server.Stop();
    work.reset();
    io.stop();
    ioThread.join();
    return g_writeFailures == 0 ? 0 : 1;
}

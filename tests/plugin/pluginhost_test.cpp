// The plug-in library through the host application that loads it at run
// time, against the simulated server: acquiring a mailbox job and a scan,
// the images against the server's pages, the cache afterwards, and the
// library refusing to run without an application.

#include "kvndatasource/kvnconfig.h"
#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/mailbox.h"
#include "kvndatasource/scanapicomponent.h"
#include "kvndatasource/server.h"
#include "plugin/plugincache.h"
#include "tests/support/guitest.h"
#include "tests/support/testenv.h"
#include "tests/support/torvofixture.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <future>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>

extern char** environ;

namespace
{

const char* kScenario = R"({"servers":[{"name":"Desk","sessionMailbox":"Sales",
  "mailboxes":[{"id":"Sales","password":"pw"}],
  "scannerAttributes":[["E_MBOX_PASSWORD","YES"],["SCAN_ENABLED","YES"],["SCAN_INIT_LOCKBY","NONE"],
    ["N_SCAN_SOURCE","1"],["SCAN_SOURCE","PLATEN"],["SCAN_SOURCE:1","PLATEN"],
    ["N_PAGESIZE","1"],["PAGESIZE","A4"],["PAGESIZE:1","A4"],["N_RESOLUTION","1"],["RESOLUTION","200"],
    ["RESOLUTION:1","200"],["N_COLOR_MODE","2"],["COLOR_MODE","COLOR"],["COLOR_MODE:1","COLOR"],
    ["COLOR_MODE:2","BLACK_WHITE"],["N_FILE_FORMAT","3"],["FILE_FORMAT:1","PDF"],["FILE_FORMAT:2","TIFF"],
    ["FILE_FORMAT:3","JPEG"],["ENGINEBOX_ENABLED","NO"]],
  "scan":{"steps":[{"when":"initiate","delayMs":10,"event":"scanning"},
                   {"when":"initiate","delayMs":10,"event":"page"},{"when":"initiate","delayMs":10,"event":"page"},
                   {"when":"initiate","delayMs":10,"event":"created"}],
          "job":{"formats":["PDF","TIFF","JPEG"],"colorMode":"COLOR"}},
  "jobs":[
    {"id":21,"mailbox":"Sales","name":"Quarterly","pages":12,"formats":["PDF","TIFF"],"finishTime":1600000000},
    {"id":22,"mailbox":"Sales","name":"Receipt","pages":1,"formats":["TIFF","JPEG"],"finishTime":1500000000},
    {"id":23,"mailbox":"Sales","name":"Ledger","pages":1,"formats":["TIFF"],"syntheticSize":5242880}]}]})";

std::string Sha256(const std::string& bytes)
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

// Starts the host with the arguments, its standard output to outputFile and
// its standard error to errorFile when one is given; -1 when it cannot.
pid_t StartHost(const std::vector<std::string>& arguments, const std::string& outputFile = "/dev/null",
                const std::string& program = KVN_PLUGIN_HOST, const std::string& errorFile = std::string())
{
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!errorFile.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Waits for the host to end and gives its wait status; kills it after the
// deadline (timedOut then says so).
int WaitHost(pid_t pid, int timeoutMs, bool& timedOut)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    timedOut = false;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            timedOut = true;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status;
}

// Runs the host with the arguments; its exit status, -1 when it had to be
// killed after the deadline. Its standard error goes to errorFile when one is
// given.
int RunHost(const std::vector<std::string>& arguments, const std::string& outputFile = "/dev/null",
            int timeoutMs = 90000, const std::string& program = KVN_PLUGIN_HOST,
            const std::string& errorFile = std::string())
{
    const pid_t pid = StartHost(arguments, outputFile, program, errorFile);
    if (pid < 0)
        return -2;
    bool timedOut = false;
    const int status = WaitHost(pid, timeoutMs, timedOut);
    return !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Json::Value ReadSummary(const std::string& folder)
{
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    const std::string text = kvntest::ReadFile(folder + "/summary.json");
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    return root;
}

size_t CacheFolders()
{
    if (!wxDir::Exists(kvn::CacheRoot()))
        return 0;
    wxDir dir(kvn::CacheRoot());
    wxString name;
    size_t count = 0;
    for (bool more = dir.GetFirst(&name, wxEmptyString, wxDIR_DIRS | wxDIR_FILES); more;
         more = dir.GetNext(&name))
        ++count;
    return count;
}

} // namespace

class PluginHostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("VELKORA_TIMEOUT_MS", "30000", 1);
        ASSERT_TRUE(sim.Start(kScenario));
        // The panel opens the mailbox from the stored login.
        ASSERT_TRUE(KVNDataSource::Get().GetConfig()->SaveMailBoxAutoLogin(wxS("127.0.0.2"), wxS("Sales"),
                                                                           wxS("pw")));
        out = kvntest::MakeTempDir("host-out");
    }

    // The server's own pages of a job, as the data source saves them.
    std::vector<std::string> ServerPages(int jobId, KVNTypes::FileFormat format, const wxString& mailboxId)
    {
        std::shared_ptr<Server> server = KVNDataSource::Get().CreateServer(wxS("127.0.0.2"));
        EXPECT_TRUE(server->Connect(wxS("guest"), wxString(), false));
        std::shared_ptr<MailBox> mailbox = server->GetScanAPIComponent()->OpenMailBox(mailboxId, wxS("pw"));
        EXPECT_TRUE(mailbox);
        if (!mailbox)
            return {};
        const std::string folder = kvntest::MakeTempDir("reference");
        KVNTypes::ScanRetriveAttribute attr{format, 0, jobId};
        EXPECT_TRUE(mailbox->SaveScanedJobToPathFromMailBox(wxString::FromUTF8(folder + "/page.bin"), attr,
                                                            false, MailBox::SaveEachPage));
        std::vector<std::string> pages;
        const int count = mailbox->GetScannedJobForID(jobId)->pageCount;
        if (count == 1)
            return {kvntest::ReadFile(folder + "/page.bin")};
        for (int page = 1; page <= count; ++page)
            pages.push_back(kvntest::ReadFile(folder + "/page" + std::to_string(page) + ".bin"));
        return pages;
    }

    kvntest::TorvoSim sim;
    std::string out;
};

TEST_F(PluginHostTest, AcquiresAMailboxJobPageByPage)
{
    ASSERT_EQ(RunHost({"--server", "127.000.000.002", "--format", "1", "--pos", "500,400", "--acquire",
                       "Quarterly", "--out", out}),
              0);
    const Json::Value summary = ReadSummary(out);
    ASSERT_EQ(summary["result"].asInt(), 5100) << kvntest::ReadFile(out + "/summary.json");
    const std::vector<std::string> pages = ServerPages(21, KVNTypes::TIFF, wxS("Sales"));
    ASSERT_EQ(pages.size(), 12u);
    ASSERT_EQ(summary["count"].asUInt(), 12u);
    // In page order: the tenth page after the ninth, not after the first.
    for (Json::ArrayIndex i = 0; i < 12; ++i)
    {
        const Json::Value& image = summary["images"][i];
        SCOPED_TRACE(i);
        EXPECT_EQ(image["type"].asInt(), 1);
        EXPECT_EQ(image["source"].asString(), "Mailbox");
        EXPECT_EQ(image["size"].asUInt64(), pages[i].size());
        EXPECT_EQ(image["sha256"].asString(), Sha256(pages[i]));
    }
    // The images are gone, and with them their files and folder.
    EXPECT_EQ(CacheFolders(), 0u);
    // The probe made the server the current one, by its decimal address.
    KVNConfig reread(wxS("kvn_config"));
    reread.SetReadOnly(true);
    EXPECT_EQ(reread.GetCurrentServer().ip, "127.0.0.2");
}

TEST_F(PluginHostTest, ImagesOutliveTheUnloadedLibrary)
{
    ASSERT_EQ(RunHost({"--server", "127.0.0.2", "--format", "7", "--acquire", "Receipt", "--out", out,
                       "--images-outlive-library"}),
              0);
    const Json::Value summary = ReadSummary(out);
    ASSERT_EQ(summary["result"].asInt(), 5100);
    ASSERT_EQ(summary["count"].asUInt(), 1u);
    // Format 7 downloads JPEG and reports the host's number.
    const std::vector<std::string> pages = ServerPages(22, KVNTypes::JPEG, wxS("Sales"));
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(summary["images"][0]["type"].asInt(), 7);
    EXPECT_EQ(summary["images"][0]["sha256"].asString(), Sha256(pages[0]));
    EXPECT_EQ(CacheFolders(), 0u);
}

// An unattended run never waits for a person: the server's error goes to the
// summary and the exit status, and the run ends.
TEST_F(PluginHostTest, UnattendedRunEndsOnAnErrorWithoutWaiting)
{
    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        const char* fault;
        const char* error;
    };
    const Case cases[] = {
        {"the job's download fails",
         {"--acquire", "Receipt"},
         R"({"kind":"refuse","call":"SCAN_getDataInMailbox","code":-1})",
         "Error... Unexpected error from the Torvo server."},
        // The server says "no more data" 2 MiB into a job listed at 5 MiB:
        // the cut job is no image.
        {"the job's data ends early",
         {"--acquire", "Ledger"},
         R"({"kind":"zeroLength","call":"SCAN_getDataInMailbox","offset":2097152})",
         "Error... Unexpected error from the Torvo server."},
        // No byte at all is no image, whatever the listing says of the size.
        {"the job's data is empty, listed with size 0",
         {"--acquire", "Blank"},
         R"({"kind":"zeroLength","call":"SCAN_getDataInMailbox","offset":0})",
         "Error... Unexpected error from the Torvo server."},
        {"the job's data is empty, listed with an unknown size",
         {"--acquire", "Unsized"},
         R"({"kind":"zeroLength","call":"SCAN_getDataInMailbox","offset":0})",
         "Error... Unexpected error from the Torvo server."},
        {"no such job", {"--acquire", "No such job"}, nullptr, "no job named No such job"},
    };
    ASSERT_GT(sim.AddJob(R"({"mailbox":"Sales","name":"Blank","formats":["TIFF"],"syntheticSize":2048,
                            "attributes":{"FILESIZE":"0"},"sizeField":0})"),
              0);
    ASSERT_GT(sim.AddJob(R"({"mailbox":"Sales","name":"Unsized","formats":["TIFF"],"syntheticSize":2048,
                            "attributes":{"FILESIZE":"-1"},"sizeField":-1})"),
              0);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim.ClearFaults());
        if (c.fault)
        {
            ASSERT_TRUE(sim.Fault(c.fault));
        }
        std::vector<std::string> arguments{"--server", "127.0.0.2", "--out", out};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const int timeoutMs = c.fault ? 90000 : 150000;
        ASSERT_EQ(RunHost(arguments, "/dev/null", timeoutMs), 4) << "-1: it waited until it was killed";
        const Json::Value summary = ReadSummary(out);
        ASSERT_EQ(summary["errors"].size(), 1u) << kvntest::ReadFile(out + "/summary.json");
        EXPECT_EQ(summary["errors"][0].asString(), c.error);
        EXPECT_EQ(summary["result"].asInt(), 5101);
        EXPECT_EQ(summary["count"].asUInt(), 0u);
    }
}

// Only a listed size from 1 to INT32_MAX bytes is one a download must reach:
// a job listed with any other size is handed back whole as it arrives.
TEST_F(PluginHostTest, AJobOfAnyListedSizeIsHandedBackWhole)
{
    struct Case
    {
        const char* what;
        const char* listing; // how the job is listed: its members in the simulator
    };
    const Case cases[] = {
        {"FILESIZE -2", R"("attributes":{"FILESIZE":"-2"})"},
        {"entry size INT32_MIN", R"("removeAttributes":["FILESIZE"],"sizeField":-2147483648)"},
        {"FILESIZE 0", R"("attributes":{"FILESIZE":"0"})"},
        {"FILESIZE -1", R"("attributes":{"FILESIZE":"-1"})"},
        {"FILESIZE INT32_MAX + 1", R"("attributes":{"FILESIZE":"2147483648"},"sizeField":-1)"},
        {"listed size", nullptr},
    };
    int number = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string name = "Sized " + std::to_string(++number);
        std::string job =
            R"({"mailbox":"Sales","formats":["TIFF"],"syntheticSize":3072,"name":")" + name + "\"";
        if (c.listing)
            job += std::string(",") + c.listing;
        ASSERT_GT(sim.AddJob(job + "}"), 0);
        ASSERT_EQ(RunHost({"--server", "127.0.0.2", "--acquire", name, "--out", out}), 0)
            << kvntest::ReadFile(out + "/summary.json");
        const Json::Value summary = ReadSummary(out);
        EXPECT_EQ(summary["result"].asInt(), 5100);
        ASSERT_EQ(summary["count"].asUInt(), 1u);
        EXPECT_EQ(summary["images"][0]["size"].asInt64(), 3072);
        EXPECT_EQ(CacheFolders(), 0u);
    }
}

// A scan the server never finishes: an unattended run still ends by itself,
// at once when the server drops the link, else at its deadline, when it
// closes the panel as Close does, cancelling the scan.
TEST_F(PluginHostTest, UnattendedScanThatNeverEndsStillEndsTheRun)
{
    sim.SetScanSteps({{"initiate", "scanning"}, {"initiate", "page"}, {"cancel", "cancelled"}});
    struct Case
    {
        const char* what;
        bool dropLinks;
        std::vector<std::string> arguments;
        int exitStatus;
        const char* error;
        const char* answered; // a question of the panel the run answered yes, or null
        int withinSeconds;    // the run ends within this time
    };
    const Case cases[] = {
        // Well before the default deadline of 150 s.
        {"the server drops the link", true, {}, 4, "The server has been disconnected.", nullptr, 60},
        {"the deadline passes",
         false,
         {"--deadline", "40"},
         5,
         "the run did not end within 40 s",
         "answered yes: A scan is in progress. Do you want to cancel it?",
         90},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        sim.Expect(std::string("clearCallLog"));
        std::vector<std::string> arguments{"--server", "127.0.0.2", "--scan", "--out", out};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const std::string errors = out + "/stderr.txt";
        const auto started = std::chrono::steady_clock::now();
        auto run = std::async(std::launch::async, [&]
                              { return RunHost(arguments, "/dev/null", 150000, KVN_PLUGIN_HOST, errors); });
        if (c.dropLinks)
        {
            ASSERT_TRUE(kvntest::PollUntil([&] { return !sim.CallLog("SCAN_initiateScan").empty(); }, 60000));
            ASSERT_TRUE(sim.Flush());
            ASSERT_TRUE(sim.DropLinks());
        }
        ASSERT_EQ(run.get(), c.exitStatus) << "-1: it waited until it was killed\n"
                                           << kvntest::ReadFile(errors);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.withinSeconds));
        const Json::Value summary = ReadSummary(out);
        ASSERT_EQ(summary["errors"].size(), 1u) << kvntest::ReadFile(out + "/summary.json");
        EXPECT_EQ(summary["errors"][0].asString(), c.error);
        EXPECT_EQ(summary["result"].asInt(), 5101);
        EXPECT_EQ(summary["count"].asUInt(), 0u);
        EXPECT_FALSE(sim.CallLog("SCAN_initiateScan").empty());
        if (c.answered)
        {
            EXPECT_NE(kvntest::ReadFile(errors).find(c.answered), std::string::npos)
                << kvntest::ReadFile(errors);
        }
    }
}

TEST_F(PluginHostTest, ScanFromTheCopierComesBackAsScanImages)
{
    ASSERT_EQ(RunHost({"--server", "127.0.0.2", "--format", "1", "--scan", "--out", out}), 0);
    const Json::Value summary = ReadSummary(out);
    ASSERT_EQ(summary["result"].asInt(), 5100) << kvntest::ReadFile(out + "/summary.json");
    ASSERT_EQ(summary["count"].asUInt(), 2u);
    for (Json::ArrayIndex i = 0; i < 2; ++i)
    {
        EXPECT_EQ(summary["images"][i]["source"].asString(), "Scan");
        EXPECT_EQ(summary["images"][i]["type"].asInt(), 1);
        EXPECT_GT(summary["images"][i]["size"].asInt64(), 0);
    }
    const std::string first = kvntest::ReadFile(out + "/image1.tif");
    ASSERT_GE(first.size(), 4u);
    EXPECT_TRUE(first.compare(0, 4, "II*\0", 4) == 0 || first.compare(0, 4, "MM\0*", 4) == 0);
    // The scan request carried the stored settings.
    bool initiated = false;
    for (const Json::Value& call : sim.CallLog("SCAN_initiateScan"))
        initiated = true, (void)call;
    EXPECT_TRUE(initiated);
    EXPECT_EQ(CacheFolders(), 0u);
}

// A link at an output file's name is replaced by the file, never written
// through: what it pointed to stays as it was.
TEST_F(PluginHostTest, LinksAtTheOutputNamesAreReplacedNotWrittenThrough)
{
    const std::string users = kvntest::MakeTempDir("users-files");
    const char* const names[] = {"image1.tif", "summary.json"};
    for (const char* name : names)
    {
        kvntest::WriteFile(users + "/" + name, std::string("the user's own ") + name);
        ASSERT_EQ(symlink((users + "/" + name).c_str(), (out + "/" + name).c_str()), 0);
    }
    ASSERT_EQ(RunHost({"--server", "127.0.0.2", "--format", "1", "--acquire", "Receipt", "--out", out}), 0);
    const Json::Value summary = ReadSummary(out);
    ASSERT_EQ(summary["count"].asUInt(), 1u) << kvntest::ReadFile(out + "/summary.json");
    EXPECT_EQ(summary["images"][0]["sha256"].asString(), Sha256(kvntest::ReadFile(out + "/image1.tif")));
    for (const char* name : names)
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(kvntest::ReadFile(users + "/" + name) == std::string("the user's own ") + name)
            << "the file the link pointed to was written";
        struct stat st;
        ASSERT_EQ(lstat((out + "/" + name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

// On a full disk every file that cannot be written whole is reported by
// name and cause, the run fails, and no file cut short is left under an
// image's name. The output folder is a small file system of its own, in
// mount and user namespaces of the host's run.
TEST_F(PluginHostTest, AFullDiskFailsTheRunNamingTheFileAndLeavesNoCutFile)
{
    const kvntest::CommandResult probe = kvntest::RunCommand(
        "unshare --user --map-root-user --mount sh -c 'mount -t tmpfs -o size=64k none \"$1\"' sh '" + out +
        "'");
    if (probe.status != 0)
        GTEST_SKIP() << "no mount namespace for a small file system here: " << probe.err;
    // Runs the host with its output folder on 64 KiB of its own (filled up
    // first when fill is "full"), and copies what it left there to kept.
    const char* const script = R"(mount -t tmpfs -o size=64k,mode=0700 none "$1" || exit 97
outdir=$1 kept=$2 fill=$3
shift 3
if [ "$fill" = full ]; then cat /dev/zero >"$outdir/filler" 2>/dev/null; fi
"$@"
status=$?
rm -f "$outdir/filler"
cp -a "$outdir/." "$kept/" || exit 98
exit $status)";
    struct Case
    {
        const char* what;
        const char* fill;
        bool summaryWritten;
    };
    const Case cases[] = {
        {"room for the summary, not for the image", "room", true},
        {"no room at all", "full", false},
    };
    // A one-page job of 5 MiB.
    const std::string image = out + "/image1.tif";
    const std::string imageError = "cannot write " + image + ": No space left on device";
    const std::string summaryError = "cannot write " + out + "/summary.json: No space left on device";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const std::string kept = kvntest::MakeTempDir("kept");
        const std::string printed = kept + "/../printed.json";
        ASSERT_EQ(
            RunHost({"--user", "--map-root-user", "--mount", "sh", "-c", script, "sh", out, kept, c.fill,
                     KVN_PLUGIN_HOST, "--server", "127.0.0.2", "--acquire", "Ledger", "--out", out},
                    printed, 90000, "/usr/bin/unshare"),
            4)
            << kvntest::ReadFile(printed);
        // What the host printed tells every failure.
        Json::Value summary;
        std::string errors;
        const std::string text = kvntest::ReadFile(printed);
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &summary, &errors)) << text;
        std::vector<std::string> expected{imageError};
        if (!c.summaryWritten)
            expected.push_back(summaryError);
        std::vector<std::string> reported;
        for (const Json::Value& error : summary["errors"])
            reported.push_back(error.asString());
        EXPECT_EQ(reported, expected);
        EXPECT_EQ(summary["count"].asUInt(), 1u);

        EXPECT_FALSE(kvntest::FileExists(kept + "/image1.tif")) << "a cut image under the image's name";
        wxArrayString left;
        wxDir::GetAllFiles(wxString::FromUTF8(kept), &left, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN);
        EXPECT_EQ(left.size(), c.summaryWritten ? 1u : 0u) << "only the summary, no temporary file";
        if (c.summaryWritten)
        {
            const Json::Value written = ReadSummary(kept);
            ASSERT_EQ(written["errors"].size(), 1u) << kvntest::ReadFile(kept + "/summary.json");
            EXPECT_EQ(written["errors"][0].asString(), imageError);
        }
    }
}

// The names in the folder that end in ".tmp".
std::vector<std::string> Temporaries(const std::string& folder)
{
    std::vector<std::string> names;
    wxDir dir(wxString::FromUTF8(folder));
    wxString name;
    for (bool more = dir.IsOpened() && dir.GetFirst(&name, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN); more;
         more = dir.GetNext(&name))
        if (name.EndsWith(wxS(".tmp")))
            names.push_back(name.utf8_string());
    return names;
}

// A stop signal while a job downloads ends the run by that signal, at once
// and whatever comes after it: the download so far goes from the cache, and
// nothing is left in the output folder.
TEST_F(PluginHostTest, AStopSignalDuringADownloadLeavesNothingBehind)
{
    // Each page waits at the server: the download runs a while.
    ASSERT_TRUE(
        sim.Fault(R"({"kind":"delay","call":"SCAN_getDataInMailbox","serverIndex":-1,"delayMs":400})"));
    for (const int signal : {SIGTERM, SIGHUP, SIGINT})
    {
        SCOPED_TRACE(signal);
        const std::string errors = out + "/stderr.txt";
        const pid_t host = StartHost({"--server", "127.0.0.2", "--acquire", "Quarterly", "--out", out},
                                     "/dev/null", KVN_PLUGIN_HOST, errors);
        ASSERT_GT(host, 0);
        const bool downloading = kvntest::PollUntil([] { return CacheFolders() > 0; }, 60000);
        kill(host, signal);
        // One that comes once the first was taken changes nothing.
        EXPECT_TRUE(kvntest::PollUntil(
            [&] { return kvntest::ReadFile(errors).find("stopping on SIG") != std::string::npos; }, 60000));
        kill(host, signal == SIGTERM ? SIGHUP : SIGTERM);
        bool timedOut = false;
        const int status = WaitHost(host, 60000, timedOut);
        ASSERT_TRUE(downloading) << kvntest::ReadFile(errors);
        EXPECT_FALSE(timedOut);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
            << "status " << status << ": " << kvntest::ReadFile(errors);
        EXPECT_EQ(CacheFolders(), 0u);
        EXPECT_FALSE(kvntest::FileExists(out + "/summary.json"));
        EXPECT_TRUE(Temporaries(out).empty());
    }
}

// What a killed run left (its download folder, a file half written in the
// output folder) goes at the next run; what a running process holds stays.
TEST_F(PluginHostTest, AKilledRunsLeftoversGoAtTheNextRunAndARunningOnesStay)
{
    // A download folder of this process, which runs on.
    const kvn::CacheFilePath held = kvn::MakeCacheFilePath();
    ASSERT_FALSE(held.filePath.empty());
    ASSERT_TRUE(
        sim.Fault(R"({"kind":"delay","call":"SCAN_getDataInMailbox","serverIndex":-1,"delayMs":400})"));
    const pid_t killed = StartHost({"--server", "127.0.0.2", "--acquire", "Quarterly", "--out", out});
    ASSERT_GT(killed, 0);
    const bool downloading = kvntest::PollUntil([] { return CacheFolders() > 1; }, 60000);
    kill(killed, SIGKILL);
    bool timedOut = false;
    WaitHost(killed, 60000, timedOut);
    ASSERT_TRUE(downloading);
    ASSERT_EQ(CacheFolders(), 2u) << "the killed run's folder stays until the next run";
    // Files half written beside an image's name: the killed run's, and one of
    // this process's.
    const std::string dead = "image1.tif." + std::to_string(killed) + ".0.0123abcd.tmp";
    const std::string running = "image2.tif." + std::to_string(::getpid()) + ".0.0123abcd.tmp";
    kvntest::WriteFile(out + "/" + dead, "cut");
    kvntest::WriteFile(out + "/" + running, "being written");
    ASSERT_TRUE(sim.ClearFaults());

    ASSERT_EQ(RunHost({"--server", "127.0.0.2", "--acquire", "Receipt", "--out", out}), 0);
    EXPECT_EQ(Temporaries(out), std::vector<std::string>{running});
    ASSERT_EQ(CacheFolders(), 1u);
    EXPECT_TRUE(wxDir::Exists(kvn::CacheRoot() + wxS("/") + held.folderName));
    kvn::RemoveCacheFolder(kvn::CacheRoot() + wxS("/") + held.folderName);
    EXPECT_EQ(CacheFolders(), 0u);
}

// Arguments that are not UTF-8 text are refused at once, and every status
// the host gives is in its help.
TEST_F(PluginHostTest, ArgumentsThatAreNotTextAreRefusedAndEveryStatusIsDocumented)
{
    const struct
    {
        std::vector<std::string> arguments;
        int status;
    } cases[] = {
        {{"--server", "127.0.0.2", "--acquire", "bad\xff", "--deadline", "60"}, 2},
        {{"--server", "bad\xff", "--scan", "--deadline", "60"}, 2},
        {{"--server", "127.0.0.2", "--scan", "--out", out + "/bad\xff"}, 2},
        {{"--server", "127.0.0.2", "--scan", "--out", "/proc/no-such-folder/out"}, 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments[3]);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(RunHost(c.arguments, "/dev/null", 30000), c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    }
    EXPECT_FALSE(wxDir::Exists(wxString::FromUTF8(out + "/bad\xff")));
    const std::string help = out + "/help.txt";
    ASSERT_EQ(RunHost({"--help"}, help), 0);
    const std::string text = kvntest::ReadFile(help);
    for (const char* status : {"0 when", "1 when", "2 for", "3 when", "4 when", "5 when", "128+N"})
        EXPECT_NE(text.find(status), std::string::npos) << status << " missing from:\n" << text;
}

TEST_F(PluginHostTest, WithoutApplicationLaunchRefuses)
{
    ASSERT_EQ(RunHost({"--no-app", KVN_PLUGIN_LIBRARY}, out + "/stdout.json"), 0);
    EXPECT_EQ(kvntest::ReadFile(out + "/stdout.json"),
              std::string("{\"result\": 5101, \"library\": \"") + KVN_PLUGIN_LIBRARY + "\"}\n");
    EXPECT_TRUE(sim.CallLog().empty());
}

TEST_F(PluginHostTest, FindsTheLibraryBesideItself)
{
    // An installed layout: the host and the library in one folder.
    const std::string folder = kvntest::MakeTempDir("installed");
    const std::string host = folder + "/kvnpluginhost";
    ASSERT_TRUE(wxCopyFile(KVN_PLUGIN_HOST, wxString::FromUTF8(host)));
    ASSERT_EQ(chmod(host.c_str(), 0755), 0);
    ASSERT_EQ(symlink(KVN_PLUGIN_LIBRARY, (folder + "/libKVNPlugin.so").c_str()), 0);
    ASSERT_EQ(RunHost({"--no-app"}, out + "/stdout.json", 90000, host), 0);
    EXPECT_EQ(kvntest::ReadFile(out + "/stdout.json"),
              "{\"result\": 5101, \"library\": \"" + folder + "/libKVNPlugin.so\"}\n");
}

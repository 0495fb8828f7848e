// Acquisitions end to end: the imaging application asks the imaging service
// process, whose driver scans at the simulated copier or fetches a mailbox
// job, and the files arrive in the application's folder across the socket.

#include "wiaservicefixture.h"

#ifdef KVN_TEST_HAVE_SIMULATOR

#include "hosts/wiaservice/wiaprotocol.h"
#include "kvndatasource/kvnconfig.h"
#include "tests/support/torvofixture.h"
#include "torvosim/pages.h"
#include "torvosim/scenario.h"

#include <map>
#include <sstream>

namespace
{

using wiatest::ServiceProcess;

// The part after the last backslash is also the stem of the delivered file names: this item yields
// Flatbed-1.tif, the feeder item Feeder-1.tif, Feeder-2.tif and so on.
const char* const kFlatbed = "KVN0000\\Root\\Flatbed";
const char* const kFeeder = "KVN0000\\Root\\Feeder";

// A scanner in the driver's own words, a mailbox with a job of three pages,
// and a scan that makes a job of `pages` pages.
std::string Scenario(int pages)
{
    // The first step carries no leading comma and later ones bring their own, so the array stays
    // valid JSON for any count, zero included. Two pages give scanning, page, page, created.
    std::string steps = "[{\"when\":\"initiate\",\"event\":\"scanning\"}";
    for (int i = 0; i < pages; ++i)
        steps += ",{\"when\":\"initiate\",\"event\":\"page\"}";
    steps += ",{\"when\":\"finish\",\"event\":\"created\"}]";
    // Tests depend on these values. A first scan becomes job 500 because of nextJobId, and its
    // pages measure 53 by 40. Job 42 sits in the password-protected Sales mailbox, while the
    // session mailbox is Scans. The resolutions and colour modes listed here come back in the
    // property rows of the last test.
    return "{\"servers\":[{\"address\":\"127.0.0.2\",\"scannerAttributes\":["
           "[\"SCAN_ENABLED\",\"YES\"],[\"SCAN_INIT_LOCKBY\",\"NONE\"],[\"N_SCAN_SOURCE\",\"2\"],"
           "[\"SCAN_SOURCE:1\",\"PLATEN\"],[\"SCAN_SOURCE:2\",\"ADF\"],[\"N_RESOLUTION\",\"3\"],"
           "[\"RESOLUTION:1\",\"200\"],[\"RESOLUTION:2\",\"300\"],[\"RESOLUTION:3\",\"600\"],"
           "[\"SUPPORT_DUPLEX\",\"YES\"],[\"N_COLOR_MODE\",\"3\"],[\"COLOR_MODE:1\",\"COLOR\"],"
           "[\"COLOR_MODE:2\",\"GRAYSCALE\"],[\"COLOR_MODE:3\",\"BLACK_WHITE\"],[\"S_ORIENTATION\",\"YES\"],"
           "[\"E_ORIENTATION\",\"YES\"],[\"N_ORIENTATION\",\"2\"],[\"ORIENTATION:1\",\"PORTRAIT\"],"
           "[\"ORIENTATION:2\",\"LANDSCAPE\"]],"
           "\"mailboxes\":[{\"id\":\"Scans\"},{\"id\":\"Sales\",\"password\":\"1234\"}],\"sessionMailbox\":"
           "\"Scans\","
           "\"nextJobId\":500,\"jobs\":[{\"id\":42,\"mailbox\":\"Sales\",\"pages\":3,\"formats\":[\"TIFF\"],"
           "\"colorMode\":\"GRAY\",\"width\":101,\"height\":70}],"
           "\"scan\":{\"steps\":" +
           steps + ",\"job\":{\"formats\":[\"TIFF\"],\"colorMode\":\"COLOR\",\"width\":53,\"height\":40}}}]}";
}

// The newline that ends the output adds no empty entry, so "a\nb\n" gives two lines and empty
// output gives an empty vector. Tests can therefore compare the whole result with the exact list
// of expected paths.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// GoogleTest builds a new fixture object for each test, so simulator, service and job numbering
// start afresh, and a test can rely on its first scan being job 500.
class Acquisition : public testing::Test
{
protected:
    // Each test calls this first, since the helpers need the simulator running and m_folder set.
    // Simulator, driver registration and current server are all in place before the service
    // process starts. It returns void because the ASSERT macros require that.
    void Start(int pages)
    {
        ASSERT_TRUE(m_sim.Start(Scenario(pages)));
        ServiceProcess::RegisterDriver();
        KVNConfig config(wxS("kvn_config"));
        config.SetCurrentServer({"127.0.0.2", "Front Office", "Torvo 4500"});
        // If the service does not start, its own stderr becomes the failure message.
        ASSERT_TRUE(m_service.Start()) << kvntest::ReadFile(m_service.Folder() + "/stderr");
        m_folder = kvntest::MakeTempDir("acquired");
    }

    // The application's output; fails the test on an unexpected exit code.
    std::string App(const std::vector<std::string>& args, int expected = 0)
    {
        std::string output;
        // A non-fatal check, so the output is still returned after a wrong exit code. The message
        // is cut at 2000 characters to keep failures readable.
        EXPECT_EQ(expected, m_service.App(args, output)) << output.substr(0, 2000);
        return output;
    }

    torvosim::Job Job(int id)
    {
        // The map is held in a local so that the iterator stays valid until the job has been
        // copied out. A missing id is reported as a failure and a default job is returned, as
        // ASSERT cannot be used in a function that returns a value.
        const std::map<int, torvosim::Job> jobs = m_sim.Jobs();
        const auto found = jobs.find(id);
        if (found != jobs.end())
            return found->second;
        ADD_FAILURE() << "no job " << id;
        return torvosim::Job();
    }

    std::string Tool(const std::string& command)
    {
        // Each call overwrites the same file, so the text returned belongs to the latest command
        // only. Both output streams are captured, and a non-zero exit status fails the test.
        const std::string out = m_folder + "/tool.txt";
        EXPECT_EQ(0, std::system((command + " > '" + out + "' 2>&1").c_str())) << command;
        return kvntest::ReadFile(out);
    }

    // Declared before the service, hence destroyed after it: members go in reverse order, so the
    // copier outlives the process that talks to it.
    kvntest::TorvoSim m_sim;
    ServiceProcess m_service;
    std::string m_folder;
};

TEST_F(Acquisition, FlatbedScanAtTheCopier)
{
    Start(1);
    // Properties are passed as id=type:value. Here 6147 at 600 must reach the copier as
    // RAW_X_RES=600, and 4103 at 2 as COLOR_MODE=GRAYSCALE.
    const std::vector<std::string> files =
        Lines(App({"acquire", "KVN0000", kFlatbed, m_folder, "6147=I4:600", "4103=I4:2"}));
    // Fatal on a mismatch, because files[0] is read below.
    ASSERT_EQ(std::vector<std::string>{m_folder + "/Flatbed-1.tif"}, files);
    // Byte-for-byte comparison with the simulator's own rendering of page 1.
    EXPECT_EQ(torvosim::RenderJob(Job(500), "TIFF", 1), kvntest::ReadFile(files[0]));

    const Json::Value calls = m_sim.CallLog("SCAN_initiateScan");
    ASSERT_EQ(1u, calls.size());
    const std::string sent = calls[0]["args"][0].asString();
    for (const char* setting : {"SCAN_SOURCE=PLATEN", "SCAN_DOUBLE_SIDE=NO", "PAGESIZE=AUTO_PAGESIZE",
                                "RAW_X_RES=600", "COLOR_MODE=GRAYSCALE"})
        EXPECT_NE(std::string::npos, sent.find(setting)) << setting << " in " << sent;

    // The outside tools are optional: unless all three are installed, this part is skipped and the
    // byte comparison above stands alone.
    if (std::system("command -v file >/dev/null && command -v tiffinfo >/dev/null && command -v identify "
                    ">/dev/null") == 0)
    {
        EXPECT_NE(std::string::npos, Tool("file -b '" + files[0] + "'").find("TIFF image data"));
        EXPECT_NE(std::string::npos,
                  Tool("tiffinfo '" + files[0] + "'").find("Image Width: 53 Image Length: 40"));
        EXPECT_EQ("TIFF 53x40", Tool("identify -format '%m %wx%h' '" + files[0] + "'"));
    }
}

TEST_F(Acquisition, FeederScanOfSeveralPagesWithSeparatorsAndMultiFeed)
{
    Start(7);
    // Front only with duplex: both sides from the feeder; separators that go on.
    std::vector<std::string> files =
        Lines(App({"acquire", "KVN0000", kFeeder, m_folder, "3088=I4:36", "4165=I4:1", "3096=I4:0"}));
    ASSERT_EQ(7u, files.size());
    const torvosim::Job job = Job(500);
    for (int i = 0; i < 7; ++i)
    {
        // File names and rendered pages count from 1, the vector from 0.
        EXPECT_EQ(m_folder + "/Feeder-" + std::to_string(i + 1) + ".tif", files[static_cast<std::size_t>(i)]);
        EXPECT_EQ(torvosim::RenderJob(job, "TIFF", i + 1),
                  kvntest::ReadFile(files[static_cast<std::size_t>(i)]));
    }
    // Selecting 36, which is 32 plus 4, must turn into a double-sided request; the flatbed scan
    // sends NO.
    EXPECT_NE(std::string::npos,
              m_sim.CallLog("SCAN_initiateScan")[0]["args"][0].asString().find("SCAN_DOUBLE_SIDE=YES"));
    // Counted before the second acquisition starts, so only the first can have contributed. Two
    // separators were seen, yet all seven files arrived.
    EXPECT_EQ(2u, m_service.TraceCount("Job separator detected"));

    // Multi-feed that fails the job after its fifth file: those five stay delivered.
    const std::string second = kvntest::MakeTempDir("multifeed");
    std::string output;
    // A fresh folder is used because the file names repeat; leftovers from the first scan would
    // otherwise satisfy the checks below.
    EXPECT_EQ(1, m_service.App({"acquire", "KVN0000", kFeeder, second, "3088=I4:32", "4168=I4:1"}, output));
    EXPECT_NE(std::string::npos, output.find("0x80210014")) << output;
    for (int i = 1; i <= 5; ++i)
        EXPECT_TRUE(kvntest::FileExists(second + "/Feeder-" + std::to_string(i) + ".tif")) << i;
    // The scenario still offers seven pages, so a missing sixth file shows that delivery stopped
    // at the error.
    EXPECT_FALSE(kvntest::FileExists(second + "/Feeder-6.tif"));
}

TEST_F(Acquisition, TheApplicationSkipsAndCancels)
{
    Start(3);
    const std::vector<std::string> skipped =
        Lines(App({"acquire", "KVN0000", kFeeder, m_folder, "--skip", "2", "3088=I4:32"}));
    // A skipped file keeps its number: the third page is still Feeder-3.tif, not Feeder-2.tif.
    EXPECT_EQ((std::vector<std::string>{m_folder + "/Feeder-1.tif", m_folder + "/Feeder-3.tif"}), skipped);
    const torvosim::Job job = Job(500);
    // Matching page 3 exactly shows that no data of the skipped page ran into the next file.
    EXPECT_EQ(torvosim::RenderJob(job, "TIFF", 3), kvntest::ReadFile(m_folder + "/Feeder-3.tif"));
    EXPECT_TRUE(m_service.TraceHas("Discarding data to skip the current file transfer (2).."));

    const std::string second = kvntest::MakeTempDir("cancelled");
    const std::vector<std::string> cancelled =
        Lines(App({"acquire", "KVN0000", kFeeder, second, "--cancel", "2", "3088=I4:32"}));
    // Cancelling counts as a normal end: the exit code is 0, and the word "cancelled" follows the
    // files already delivered.
    EXPECT_EQ((std::vector<std::string>{second + "/Feeder-1.tif", "cancelled"}), cancelled);
    EXPECT_FALSE(kvntest::FileExists(second + "/Feeder-2.tif"));
    EXPECT_TRUE(m_service.TraceHas("Transfer cancelled from WIA application.."));
}

TEST_F(Acquisition, MailboxJobHandedOverFromTheExtension)
{
    Start(1);
    // Address, mailbox, password and job id match job 42 in the scenario.
    const std::vector<std::string> files =
        Lines(App({"acquire", "KVN0000", kFeeder, m_folder, "38914=I4:1", "38915=BSTR:127.0.0.2",
                   "38916=BSTR:Sales", "38917=BSTR:1234", "38918=I4:42", "3096=I4:3"}));
    // One file holding the whole job.
    ASSERT_EQ(std::vector<std::string>{m_folder + "/Feeder-1.tif"}, files);
    // Page 0 asks for the whole job in one file, whereas 1 and up ask for a single page.
    EXPECT_EQ(torvosim::RenderJob(Job(42), "TIFF", 0), kvntest::ReadFile(files[0]));
    // The job must be fetched, not scanned: the scenario could have produced a scan, but none was
    // requested.
    EXPECT_EQ(0u, m_sim.CallLog("SCAN_initiateScan").size());
    if (std::system("command -v tiffinfo >/dev/null") == 0)
    {
        // Its three pages, as a standard tool reads them.
        const std::string info = Tool("tiffinfo '" + files[0] + "'");
        // Counts the heading that tiffinfo prints for each page; searching from at + 1 steps past
        // the match just found.
        std::size_t pages = 0;
        for (std::size_t at = info.find("TIFF Directory"); at != std::string::npos;
             at = info.find("TIFF Directory", at + 1))
            ++pages;
        EXPECT_EQ(3u, pages);
    }
}

// The property rows that come from the server, as the application reads them:
// id, name, type, access, value and valid values.
TEST_F(Acquisition, PropertySetsReadThroughTheApplication)
{
    Start(1);
    const struct
    {
        const char* item;
        const char* id;
        // Expected text, compared exactly, so keys stand in alphabetical order as JsonCpp writes
        // them. List order matters too: the copier's 200, 300, 600 must appear as 600, 300, 200.
        const char* row;
    } rows[] = {
        {kFlatbed, "4103",
         R"({"access":35,"id":4103,"name":"Data Type","type":"VT_I4","valid":{"kind":"list",)"
         R"("nominal":3,"values":[3,2,0]},"value":3})"},
        {kFlatbed, "6146",
         R"({"access":67,"id":6146,"name":"Current Intent","type":"VT_I4","valid":{"bits":196615,)"
         R"("kind":"flag","nominal":0},"value":0})"},
        {kFlatbed, "6147",
         R"({"access":65571,"id":6147,"name":"Horizontal Resolution","type":"VT_I4","valid":)"
         R"({"kind":"list","nominal":600,"values":[600,300,200]},"value":600})"},
        {kFlatbed, "6157",
         R"({"access":65571,"id":6157,"name":"Rotation","type":"VT_I4","valid":{"kind":"list",)"
         R"("nominal":0,"values":[0,1]},"value":0})"},
        {kFeeder, "3088",
         R"({"access":67,"id":3088,"name":"Document Handling Select","type":"VT_I4","valid":)"
         R"({"bits":36,"kind":"flag","nominal":32},"value":32})"},
        {kFeeder, "38915",
         R"({"access":11,"id":38915,"name":"Server IP Address","type":"VT_BSTR","valid":)"
         R"({"kind":"none"},"value":"127.0.0.2"})"},
        {kFeeder, "38918",
         R"({"access":11,"id":38918,"name":"Job ID","type":"VT_BSTR","valid":{"kind":"none"},)"
         R"("value":"0"})"},
    };
    for (const auto& row : rows)
    {
        Json::Value answer;
        ASSERT_TRUE(wiaprotocol::FromLine(App({"--json", "props", "KVN0000", row.item, row.id}), answer));
        // Asking for one id must give exactly one property; the check is fatal because element 0
        // is read next.
        ASSERT_EQ(1u, answer["properties"].size()) << row.id;
        EXPECT_EQ(row.row, wiaprotocol::ToLine(answer["properties"][0])) << row.id;
    }
}

} // namespace

#endif

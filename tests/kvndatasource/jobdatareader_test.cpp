// The job data reader against the simulated server: block sizes, refusals,
// server errors and the BMP conversion.

#include "kvndatasource/jobdatareader.h"
#include "tests/kvndatasource/scanfixture.h"

#include <wx/image.h>
#include <wx/mstream.h>

#if defined(KVN_TEST_HAVE_SIMULATOR)

namespace
{

using kvntest::ConnectedServerTest;

// Each test starts with a connected simulated server and the Sales mailbox open, so it can go
// straight to creating readers for the jobs set up here.
class JobDataReaderTest : public ConnectedServerTest
{
protected:
    void SetUp() override
    {
        // The jobs are sized for the tests: job 1 has 2,621,440 bytes, two and a half MiB, and so
        // needs several blocks; job 2 has picture dimensions for the BMP conversion to reproduce;
        // job 3 is 1,000 bytes and fits in one block.
        Connect(R"({"servers":[{"mailboxes":[{"id":"Sales","password":"pw"}],"jobs":[
            {"id":1,"mailbox":"Sales","name":"Long","pages":2,"formats":["PDF","TIFF"],"syntheticSize":2621440},
            {"id":2,"mailbox":"Sales","name":"Photo","pages":2,"formats":["JPEG"],"width":160,"height":220},
            {"id":3,"mailbox":"Sales","name":"Paper","formats":["XPS"],"syntheticSize":1000}]}]})");
        // A failed ASSERT inside Connect returns only from Connect; without this check the setup
        // would go on without a connection.
        if (HasFatalFailure())
            return;
        mailbox = component->OpenMailBox(wxS("Sales"), wxS("pw"));
        ASSERT_TRUE(mailbox);
    }

    std::shared_ptr<ScanJobDataRetriever> Reader(KVNTypes::FileFormat format, int page, int job)
    {
        // Page 0 asks for the whole job, a number from 1 on for that single page.
        return mailbox->CreateScanJobDataRetriever(KVNTypes::ScanRetriveAttribute{format, page, job});
    }

    std::shared_ptr<MailBox> mailbox;
};

TEST_F(JobDataReaderTest, ServesAPageInBlocksOfAtMostOneMebibyte)
{
    auto reader = Reader(KVNTypes::TIFF, 1, 1);
    std::vector<unsigned char> buffer;
    int length = -1;
    std::vector<int> lengths;
    while (reader->ReadNextBlock(buffer, length))
        lengths.push_back(length);
    // 2,621,440 bytes split into 1,048,576 + 1,048,576 + 524,288. The read that finds the end
    // answers false and sets length to 0, so it adds no entry of its own.
    EXPECT_EQ(lengths, (std::vector<int>{0x100000, 0x100000, 0x80000}));
    EXPECT_EQ(length, 0);
}

TEST_F(JobDataReaderTest, RequestsThatCannotBeServedDeliverNothing)
{
    struct Case
    {
        const char* what;
        KVNTypes::FileFormat format;
        int page;
        int job;
    };
    const Case cases[] = {
        {"whole job as JPEG", KVNTypes::JPEG, 0, 2},
        {"whole job as BMP", KVNTypes::BMP, 0, 2},
        {"whole job as RAW", KVNTypes::RAW, 0, 2},
        {"negative job id", KVNTypes::PDF, 0, -1},
    };
    const auto reads = sim.CallLog("SCAN_getDataInMailbox").size();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto reader = Reader(c.format, c.page, c.job);
        ASSERT_TRUE(reader);
        std::vector<unsigned char> buffer;
        int length = 0;
        EXPECT_FALSE(reader->ReadNextBlock(buffer, length));
        // The second read must be refused too: the refusal lasts and does not turn into an
        // ordinary end of data.
        EXPECT_FALSE(reader->ReadNextBlock(buffer, length));
        EXPECT_TRUE(reader->Failed());
    }
    // The count has not moved, so these requests were turned down before a data call reached the
    // server.
    EXPECT_EQ(sim.CallLog("SCAN_getDataInMailbox").size(), reads);
}

TEST_F(JobDataReaderTest, EmptyAnswerDeliversNothing)
{
    ASSERT_TRUE(sim.Fault(R"({"kind":"zeroLength","call":"SCAN_getDataInMailbox"})"));
    auto reader = Reader(KVNTypes::PDF, 0, 1);
    std::vector<unsigned char> buffer;
    // Starts at -1 so that the 0 checked below must have been written by the reader.
    int length = -1;
    EXPECT_FALSE(reader->ReadNextBlock(buffer, length));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(reader->Failed()); // the end, not an error
}

// An error is told apart from the end of the data, and lasts until a block
// is read again.
TEST_F(JobDataReaderTest, ServerErrorFailsOneCallAndTheNextAsksAgain)
{
    // Offset 1,048,576 is where the second block starts, so the first read succeeds and the second
    // one meets the error. The fault applies once, which leaves the third read free to succeed.
    ASSERT_TRUE(sim.Fault(
        R"({"kind":"failRead","call":"SCAN_getDataInMailbox","offset":1048576,"code":-17,"once":true})"));
    auto reader = Reader(KVNTypes::PDF, 0, 1);
    std::vector<unsigned char> buffer;
    int length = 0;
    EXPECT_TRUE(reader->ReadNextBlock(buffer, length));
    EXPECT_FALSE(reader->Failed());
    EXPECT_FALSE(reader->ReadNextBlock(buffer, length));
    EXPECT_TRUE(reader->Failed());
    // The failed read must not end the transfer: asking again delivers a full block and clears the
    // error.
    EXPECT_TRUE(reader->ReadNextBlock(buffer, length));
    EXPECT_EQ(length, 0x100000);
    EXPECT_FALSE(reader->Failed());
    // Reading on to the end shows that the last false means the data is finished, as Failed()
    // stays unset.
    while (reader->ReadNextBlock(buffer, length))
    {
    }
    EXPECT_FALSE(reader->Failed());
}

TEST_F(JobDataReaderTest, OtherFormatsAreServedAsTheServerSendsThem)
{
    auto reader = Reader(KVNTypes::XPS, 0, 3);
    std::vector<unsigned char> buffer;
    int length = 0;
    ASSERT_TRUE(reader->ReadNextBlock(buffer, length));
    EXPECT_EQ(length, 1000);
    EXPECT_FALSE(reader->ReadNextBlock(buffer, length));
    EXPECT_FALSE(reader->Failed());
}

TEST_F(JobDataReaderTest, BmpIsThePagesJpegConverted)
{
    auto reader = Reader(KVNTypes::BMP, 2, 2);
    std::vector<unsigned char> bmp;
    std::vector<unsigned char> buffer;
    int length = 0;
    // Only the first length bytes belong to the block, so the copy goes by length and not by the
    // buffer's size.
    while (reader->ReadNextBlock(buffer, length))
        bmp.insert(bmp.end(), buffer.begin(), buffer.begin() + length);
    ASSERT_GT(bmp.size(), 2u);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    wxMemoryInputStream input(bmp.data(), bmp.size());
    wxImage image;
    ASSERT_TRUE(image.LoadFile(input, wxBITMAP_TYPE_BMP));
    EXPECT_EQ(image.GetWidth(), 160);
    EXPECT_EQ(image.GetHeight(), 220);
    // The server was asked for JPEG.
    Json::Value calls = sim.CallLog("SCAN_getDataInMailbox");
    ASSERT_FALSE(calls.empty());
    bool askedJpeg = false;
    // The last data call is searched argument by argument, so the check does not depend on where
    // the format stands among them.
    for (const auto& arg : calls[calls.size() - 1]["args"])
        askedJpeg = askedJpeg || arg.asString().find("DEST_FORMAT:1=JPEG") != std::string::npos;
    EXPECT_TRUE(askedJpeg);
}

TEST_F(JobDataReaderTest, BmpOfDataThatIsNoJpegDeliversNothing)
{
    // Job 1 lists only PDF and TIFF, so there is no JPEG picture behind its page to convert.
    // Length ends at 0 as with an empty answer, but here Failed() is set.
    auto reader = Reader(KVNTypes::BMP, 1, 1);
    std::vector<unsigned char> buffer;
    int length = -1;
    EXPECT_FALSE(reader->ReadNextBlock(buffer, length));
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(reader->Failed());
}

} // namespace

#endif

// The acquisition's events across a socket, both sides in one process: the
// file's bytes unchanged, the answers to each file and message, and a
// cancel sent for a progress message taken at the service's next message.

#include "hosts/wiaservice/wiaprotocol.h"
#include "hosts/wiaservice/wiatransferchannel.h"
#include "platform/com/comptr.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{

// Stands in for the application's side: it records what it is told and answers from two preset
// triggers. File numbers start at 1 and the percentages used here run from 0 to 100, so the
// default of -1 matches nothing and the answer is "ok".
class RecordingSink : public wiatransfer::TransferSink
{
public:
    // The name is recorded before the answer is chosen, so a skipped file shows up in begun too:
    // item "Feeder" with file 2 and "tif" gives "Feeder-2.tif".
    std::string BeginFile(int file, const std::string& item, const std::string& extension) override
    {
        begun.push_back(item + "-" + std::to_string(file) + "." + extension);
        return file == skipFile ? "skip" : "ok";
    }
    // The file number is ignored, so the bytes of several files run together in the order they
    // arrive. A test with two files compares against both contents joined.
    bool Data(int, const char* data, std::size_t size) override
    {
        bytes.append(data, size);
        return true;
    }
    // Cancels only on an exact match with cancelAt; a later, higher percentage gets "ok" again.
    std::string Status(int, int percent, std::uint64_t) override
    {
        percents.push_back(percent);
        return percent == cancelAt ? "cancel" : "ok";
    }

    std::vector<std::string> begun;
    std::string bytes;
    std::vector<int> percents;
    int skipFile = -1;
    int cancelAt = -1;
};

// Builds a progress message with no transferred bytes and S_OK as its status, so the percentage is
// the one value that varies between calls.
WiaTransferParams Status(LONG percent)
{
    return WiaTransferParams{WIA_TRANSFER_MSG_STATUS, percent, 0, 0};
}

// Holds one connected socket pair per test. m_fds[0] is the service's end and m_fds[1] the
// application's; swapping them would leave both sides waiting on the wrong end.
class TransferChannelTest : public testing::Test
{
protected:
    // A Unix socket can carry open file descriptors as well as bytes, which the file hand-over
    // needs. Being a stream it keeps no message boundaries, so lines and sizes must mark them.
    void SetUp() override { ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds)); }
    void TearDown() override
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }

    // Runs the service's side on a thread while the application's side
    // serves it here; the service's side ends with the final answer.
    Json::Value Run(RecordingSink& sink,
                    const std::function<void(wiatransfer::SocketTransferClient&)>& service)
    {
        // Both sides block while waiting for each other, so the service needs a thread of its own.
        // The sink is served by the calling thread.
        std::thread serviceSide(
            [&]
            {
                std::string request;
                // The request has to be taken off the socket first, or the client would meet it
                // where it expects an answer. The same buffer then goes to the client, so both
                // read the stream through it.
                wiaprotocol::ReadLine(m_fds[0], m_serviceBuffer, request);
                Json::Value answer(Json::objectValue);
                answer["ok"] = true;
                {
                    // Gone before the answer, as in the service.
                    wiatransfer::SocketTransferClient client(m_fds[0], m_serviceBuffer, WiaImgFmt_TIFF);
                    service(client);
                    // The count is taken while the client still exists, though the answer that
                    // carries it is sent only after the client is gone.
                    answer["files"] = client.Files();
                }
                wiaprotocol::SendLine(m_fds[0], wiaprotocol::ToLine(answer));
            });
        Json::Value request(Json::objectValue);
        request["op"] = "acquire";
        std::string buffer;
        const Json::Value answer = wiatransfer::RunAcquisition(m_fds[1], buffer, request, sink);
        // Joining before the return lets a test read the variables its service function wrote
        // through references without any locking.
        serviceSide.join();
        return answer;
    }

    int m_fds[2] = {-1, -1};
    std::string m_serviceBuffer;
};

// The 70000 bytes go out as one write of 65536 and one of 4464. The pattern repeats every 251
// bytes, which does not divide 65536, so the second write starts at value 25 and a shifted or
// repeated piece would show.
TEST_F(TransferChannelTest, BytesArriveUnchangedAndAnswersComeBack)
{
    std::string file;
    for (int i = 0; i < 70000; ++i)
        file += static_cast<char>(i % 251); // newlines and zero bytes included
    RecordingSink sink;
    sink.skipFile = 2;
    // Starting from failure codes means a service function that never reaches a call cannot pass
    // the checks on its result.
    HRESULT first = E_FAIL, second = E_FAIL, last = E_FAIL;
    const Json::Value answer =
        Run(sink,
            [&](wiatransfer::SocketTransferClient& client)
            {
                ComPtr<IStream> stream;
                first = client.NextStream("Feeder", "KVN0000\\Root\\Feeder", stream.Receive());
                ULONG written = 0;
                stream->Write(file.data(), 65536, &written);
                client.Message(Status(50));
                stream->Write(file.data() + 65536, static_cast<ULONG>(file.size() - 65536), &written);
                last = client.Message(Status(100));
                ComPtr<IStream> skipped;
                // The sink answers "skip" for file 2, which comes back as a status of its own
                // together with an empty stream. The file is still counted, hence the 2 expected
                // in "files".
                second = client.NextStream("Feeder", "KVN0000\\Root\\Feeder", skipped.Receive());
                EXPECT_FALSE(skipped);
            });
    EXPECT_TRUE(answer["ok"].asBool());
    EXPECT_EQ(2, answer["files"].asInt());
    EXPECT_EQ(S_OK, first);
    EXPECT_EQ(S_OK, last);
    EXPECT_EQ(WIA_STATUS_SKIP_ITEM, second);
    EXPECT_EQ((std::vector<std::string>{"Feeder-1.tif", "Feeder-2.tif"}), sink.begun);
    EXPECT_EQ(file, sink.bytes);
    EXPECT_EQ((std::vector<int>{50, 100}), sink.percents);
}

// Progress waits to leave with the next bytes; it still reaches the
// application in order, and what is held when the driver stops is sent
// before the answer. The frames straddle the application's read buffer.
TEST_F(TransferChannelTest, ProgressLeavesWithTheNextBytesAndArrivesInOrder)
{
    std::string file;
    for (int i = 0; i < 40 * 65536 + 17; ++i)
        file += static_cast<char>(i * 13 % 256);
    RecordingSink sink;
    std::vector<HRESULT> results;
    const Json::Value answer =
        Run(sink,
            [&](wiatransfer::SocketTransferClient& client)
            {
                ComPtr<IStream> stream;
                client.NextStream("Feeder", "F", stream.Receive());
                // Sent before the file has any bytes, so the first progress has to arrive ahead of
                // the first data.
                results.push_back(client.Message(Status(0)));
                LONG percent = 0;
                for (std::size_t at = 0; at < file.size(); at += 65536)
                {
                    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(65536, file.size() - at));
                    ULONG written = 0;
                    stream->Write(file.data() + at, piece, &written);
                    results.push_back(client.Message(Status(++percent)));
                }
                results.push_back(client.Message(Status(100)));
                ComPtr<IStream> second;
                client.NextStream("Feeder", "F", second.Receive());
                ULONG written = 0;
                second->Write("tail", 4, &written);
                // No bytes and no closing 100 follow this message, so it is the one still held
                // when the service function returns. Its 50 must nevertheless be the last value
                // the sink records.
                results.push_back(client.Message(Status(50)));
            });
    EXPECT_TRUE(answer["ok"].asBool());
    EXPECT_EQ(2, answer["files"].asInt());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing more than two megabytes of
    // content.
    EXPECT_TRUE(sink.bytes == file + "tail");
    std::vector<int> expected{0};
    for (int percent = 1; percent <= 41; ++percent)
        expected.push_back(percent);
    expected.push_back(100);
    expected.push_back(50);
    EXPECT_EQ(expected, sink.percents);
    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](HRESULT hr) { return hr == S_OK; }));
}

// A sink that keeps the first file in a file of its own, as the
// application program does: the service writes it there itself.
class FileKeepingSink : public RecordingSink
{
public:
    explicit FileKeepingSink(std::string path) : m_path(std::move(path)) {}
    ~FileKeepingSink() override
    {
        if (m_file >= 0)
            ::close(m_file);
    }
    // The file is opened here so that FileDescriptor has something to return for it. The base
    // class still records the name and gives the answer.
    std::string BeginFile(int file, const std::string& item, const std::string& extension) override
    {
        if (file == 1)
            m_file = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return RecordingSink::BeginFile(file, item, extension);
    }
    // A result of -1 means there is no descriptor to hand over, so the second file's bytes arrive
    // through Data instead.
    int FileDescriptor(int file) override { return file == 1 ? m_file : -1; }

private:
    std::string m_path;
    // Owned by the sink and closed in its destructor; -1 means no file is open.
    int m_file = -1;
};

// The file makes 48 full pieces and one of 5 bytes, so 49 writes. Each write and message result is
// collected, because a failure while the service writes the file itself would otherwise only show
// as wrong content.
TEST_F(TransferChannelTest, AFileHandedOverIsWrittenByTheServiceAndTheNextComesAsData)
{
    const std::string path = kvntest::MakeTempDir("handover") + "/Feeder-1.tif";
    std::string file;
    for (int i = 0; i < 3 * 1048576 + 5; ++i)
        file += static_cast<char>(i * 31 % 256);
    FileKeepingSink sink(path);
    std::vector<HRESULT> results;
    const Json::Value answer =
        Run(sink,
            [&](wiatransfer::SocketTransferClient& client)
            {
                ComPtr<IStream> stream;
                results.push_back(client.NextStream("Feeder", "F", stream.Receive()));
                LONG percent = 0;
                for (std::size_t at = 0; at < file.size(); at += 65536)
                {
                    const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(65536, file.size() - at));
                    ULONG written = 0;
                    results.push_back(stream->Write(file.data() + at, piece, &written));
                    // The increment comes first and the division drops the remainder, so the 49
                    // messages report 1, 2, 2, 3, 3 and so on up to 25. The values repeat but
                    // never fall, which the sorted check below relies on.
                    results.push_back(client.Message(Status(++percent / 2 + 1)));
                }
                results.push_back(client.Message(Status(100)));
                // Lets go of the finished file's stream before the next one is asked for.
                stream.Reset();
                ComPtr<IStream> second;
                results.push_back(client.NextStream("Feeder", "F", second.Receive()));
                ULONG written = 0;
                results.push_back(second->Write("next", 4, &written));
                results.push_back(client.Message(Status(100)));
            });
    EXPECT_TRUE(answer["ok"].asBool());
    EXPECT_TRUE(std::all_of(results.begin(), results.end(), [](HRESULT hr) { return hr == S_OK; }));
    EXPECT_TRUE(kvntest::ReadFile(path) == file);
    // Only the second file's four bytes came through Data, which shows that the first file's
    // content did not also travel over the socket.
    EXPECT_EQ("next", sink.bytes);
    // The count is 49 progress messages plus the two closing ones. It is an ASSERT because the
    // lines below use end() - 1 and back(), which need a vector that is not empty.
    ASSERT_EQ(51u, sink.percents.size()); // every progress message, then both files' last
    EXPECT_TRUE(std::is_sorted(sink.percents.begin(), sink.percents.end() - 1));
    EXPECT_EQ(100, sink.percents.back());
}

// The application is played by hand here: it reads the stream event and promises a descriptor in a
// plain line with none attached. The service must report E_FAIL and hand out no stream, rather
// than fall back to sending data.
TEST_F(TransferChannelTest, ADescriptorPromisedAndNotSentFailsTheFile)
{
    std::thread application(
        [&]
        {
            std::string buffer, line;
            wiaprotocol::ReadLine(m_fds[1], buffer, line);
            wiaprotocol::SendLine(m_fds[1], R"({"answer":"ok","descriptor":true})");
        });
    std::string buffer;
    {
        wiatransfer::SocketTransferClient client(m_fds[0], buffer, WiaImgFmt_TIFF);
        ComPtr<IStream> stream;
        EXPECT_EQ(E_FAIL, client.NextStream("Feeder", "F", stream.Receive()));
        EXPECT_FALSE(stream);
    }
    application.join();
}

// What the application reads is checked before it is used: a frame it
// cannot take ends the acquisition as a failure, never a hang or a crash.
TEST_F(TransferChannelTest, MalformedFramesEndTheAcquisition)
{
    // Each entry is the raw text sent in place of a proper reply. A data line gives file number
    // and size, with the bytes after it; a status line carries four fields. In the nested entry
    // the brackets balance, so depth alone is what it tests.
    const struct
    {
        const char* name;
        std::string sent;
    } cases[] = {
        {"negative size", "D 1 -5\n"},
        {"size over the limit", "D 1 99999999999\n"},
        {"size not a number", "D 1 ten\n"},
        {"status short of its fields", "S 1 50\n"},
        {"status with a trailing field", "S 1 50 10 0 7\n"},
        {"unknown line", "hello\n"},
        {"event an object", "{\"event\":{}}\n"},
        {"file number a text", "{\"event\":\"stream\",\"file\":\"one\"}\n"},
        {"final answer without a yes or no", "{\"ok\":\"yes\"}\n"},
        {"nested too deep", "{\"event\":" + std::string(5000, '[') + std::string(5000, ']') + "}\n"},
        {"bytes cut short", "D 1 10\nabc"},
        {"no answer at all", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        std::thread service(
            [&]
            {
                std::string buffer, request;
                // The request is read first, then the text is sent and the sending direction shut.
                // The application therefore meets the end of the stream after the text and cannot
                // wait for more.
                wiaprotocol::ReadLine(fds[0], buffer, request);
                ::send(fds[0], c.sent.data(), c.sent.size(), MSG_NOSIGNAL);
                ::shutdown(fds[0], SHUT_WR);
            });
        RecordingSink sink;
        std::string buffer;
        Json::Value request(Json::objectValue);
        request["op"] = "acquire";
        const Json::Value answer = wiatransfer::RunAcquisition(fds[1], buffer, request, sink);
        service.join();
        EXPECT_FALSE(answer["ok"].asBool());
        // The same message is expected for a malformed frame as for a connection that simply
        // ended, so callers see one kind of failure.
        EXPECT_EQ("the imaging service closed the connection", answer["error"].asString());
        // Only the cut-short entry carries any file content, the three bytes "abc" out of ten
        // announced, so the sink can never hold more than that.
        EXPECT_LE(sink.bytes.size(), 3u);
        ::close(fds[0]);
        ::close(fds[1]);
    }
}

TEST_F(TransferChannelTest, CancelForProgressIsTakenAtTheNextMessage)
{
    RecordingSink sink;
    sink.cancelAt = 50;
    std::vector<HRESULT> results;
    Run(sink,
        [&](wiatransfer::SocketTransferClient& client)
        {
            ComPtr<IStream> stream;
            client.NextStream("Flatbed", "KVN0000\\Root\\Flatbed", stream.Receive());
            results.push_back(client.Message(Status(0)));
            results.push_back(client.Message(Status(50)));
            // The file's last message waits for its answer, and finds the cancel.
            results.push_back(client.Message(Status(100)));
        });
    // Stops the test here if a result is missing, since the lines below index the vector directly.
    ASSERT_EQ(3u, results.size());
    EXPECT_EQ(S_OK, results[0]);
    // Both results are right: this message does not wait for its answer, so whether the cancel is
    // already there depends on how the two threads are scheduled.
    EXPECT_TRUE(results[1] == S_OK || results[1] == S_FALSE);
    EXPECT_EQ(S_FALSE, results[2]);
}

// An application that stops answering, or stops reading, holds the
// service's side only for the answer time-out.
TEST_F(TransferChannelTest, AnApplicationThatStopsAnsweringOrReadingEndsTheTransfer)
{
    std::string buffer;
    {
        // The stream event is read and never answered.
        wiatransfer::SocketTransferClient client(m_fds[0], buffer, WiaImgFmt_TIFF, 200);
        ComPtr<IStream> stream;
        // Nothing in this test writes to m_fds[1], so the wait for an answer can only end through
        // the 200 ms given to the client. E_ABORT marks the connection as given up, unlike the
        // E_FAIL of a single bad answer.
        EXPECT_EQ(E_ABORT, client.NextStream("Feeder", "F", stream.Receive()));
        EXPECT_FALSE(stream);
        EXPECT_EQ("the application did not answer within 200 ms", client.Error());
        EXPECT_FALSE(client.Connected());
        EXPECT_EQ(E_ABORT, client.Message(Status(0))) << "nothing more is asked";
    }
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    // The answer carries no descriptor, so the file's bytes must go through the socket. The thread
    // ends afterwards but fds[1] stays open: the peer looks connected and just never reads.
    std::thread application(
        [&]
        {
            // Answers the stream event, then reads nothing more.
            std::string appBuffer, line;
            wiaprotocol::ReadLine(fds[1], appBuffer, line);
            wiaprotocol::SendLine(fds[1], R"({"answer":"ok"})");
        });
    std::string serviceBuffer;
    {
        wiatransfer::SocketTransferClient client(fds[0], serviceBuffer, WiaImgFmt_TIFF, 200);
        ComPtr<IStream> stream;
        ASSERT_EQ(S_OK, client.NextStream("Feeder", "F", stream.Receive()));
        application.join();
        const std::string chunk(std::size_t(1) << 20, 'x');
        HRESULT hr = S_OK;
        // Up to 256 writes of 1 MiB are tried, far more than the socket is expected to buffer, and
        // the loop ends at the first failure. The bound keeps the test finite even if no write
        // ever fails.
        for (int i = 0; i < 256 && hr == S_OK; ++i)
        {
            ULONG written = 0;
            hr = stream->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &written);
        }
        EXPECT_EQ(STG_E_WRITEFAULT, hr) << "the socket's buffers filled and the send gave up";
        EXPECT_FALSE(client.Connected());
        EXPECT_EQ(E_ABORT, client.Message(Status(100)));
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

// While the device works before a file the driver sends device status
// messages: nothing goes to the application, and its cancel or its closed
// connection is the answer; a connection reset by an application that ended
// with bytes unread ends a file's progress the same way.
TEST_F(TransferChannelTest, AnApplicationThatCancelsOrLeavesIsNoticedWithoutAQuestion)
{
    // The states the application's end is put into before the service sends its message. They are
    // set up beforehand, so no second thread is needed and the outcome does not depend on timing.
    enum class Peer
    {
        Waits,
        Cancels,
        Closes,
        ClosesWithBytesUnread,
    };
    struct Case
    {
        const char* label;
        Peer peer;
        LONG message;
        HRESULT answer;
    };
    const Case cases[] = {
        {"device status, the application waits", Peer::Waits, WIA_TRANSFER_MSG_DEVICE_STATUS, S_OK},
        {"device status, the application cancels", Peer::Cancels, WIA_TRANSFER_MSG_DEVICE_STATUS, S_FALSE},
        {"device status, the application closes", Peer::Closes, WIA_TRANSFER_MSG_DEVICE_STATUS, E_ABORT},
        {"device status, the application resets", Peer::ClosesWithBytesUnread, WIA_TRANSFER_MSG_DEVICE_STATUS,
         E_ABORT},
        {"progress, the application resets", Peer::ClosesWithBytesUnread, WIA_TRANSFER_MSG_STATUS, E_ABORT},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        // The cancel already lies in the socket when the client is created, and "unasked" marks it
        // as answering no question.
        if (c.peer == Peer::Cancels)
            wiaprotocol::SendLine(fds[1], R"({"answer":"cancel","unasked":true})");
        if (c.peer == Peer::ClosesWithBytesUnread)
        {
            // Closing a Unix stream socket that still has unread bytes gives the other end a
            // connection reset instead of a normal end of stream. This one byte, left unread at
            // fds[1], is what separates the two closing cases.
            ASSERT_EQ(1, ::send(fds[0], "S", 1, MSG_NOSIGNAL)); // what the service sent before
        }
        if (c.peer == Peer::Closes || c.peer == Peer::ClosesWithBytesUnread)
        {
            ::close(fds[1]);
            // Marks the end as closed, so the block after the client neither reads from it nor
            // closes it twice.
            fds[1] = -1;
        }
        std::string buffer;
        {
            wiatransfer::SocketTransferClient client(fds[0], buffer, WiaImgFmt_TIFF, 200);
            EXPECT_EQ(c.answer, client.Message(WiaTransferParams{c.message, 50, 0, S_OK}));
            // A cancel leaves the connection up; only E_ABORT goes with a lost one.
            EXPECT_EQ(c.answer != E_ABORT, client.Connected());
        }
        if (fds[1] >= 0)
        {
            // Nothing was sent to the application for a device status.
            char byte = 0;
            // With fds[0] still open and nothing sent, a read that does not wait returns -1. A
            // stray byte would give 1 and a closed peer 0, so fds[0] must not be closed before
            // this check.
            EXPECT_EQ(-1, ::recv(fds[1], &byte, 1, MSG_DONTWAIT));
            ::close(fds[1]);
        }
        ::close(fds[0]);
    }
}

// Shutting both directions makes the application look gone while its descriptor stays valid for
// TearDown to close. The first call finds the loss, and the later message then fails the same way.
TEST_F(TransferChannelTest, ApplicationGoneIsAFailure)
{
    ::shutdown(m_fds[1], SHUT_RDWR);
    std::string buffer;
    wiatransfer::SocketTransferClient client(m_fds[0], buffer, WiaImgFmt_BMP);
    ComPtr<IStream> stream;
    EXPECT_EQ(E_ABORT, client.NextStream("Flatbed", "x", stream.Receive()));
    EXPECT_FALSE(stream);
    EXPECT_EQ(E_ABORT, client.Message(Status(0)));
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ("bmp", wiatransfer::ExtensionFor(WiaImgFmt_BMP));
    // EXIF images share the "jpg" extension, so the mapping from format to extension cannot be
    // reversed.
    EXPECT_EQ("jpg", wiatransfer::ExtensionFor(WiaImgFmt_EXIF));
    EXPECT_EQ("tif", wiatransfer::ExtensionFor(WiaImgFmt_TIFF));
}

} // namespace

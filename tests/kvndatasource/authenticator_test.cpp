/*
 * Checks which mailbox, AuthID and engine box credentials the authenticator accepts, and when it
 * asks the server at all, against three simulated servers with different settings. A test calls
 * Connect to get a server connection and an authenticator over the rules it passes in, then
 * compares results, where 0 means accepted and 2 refused. The simulator and its call log are
 * shared by the suite, so the log is cleared before each test and again after connecting. What it
 * then holds comes from the authenticator's own calls.
 */
#include "kvndatasource/authenticator.h"

#include "kvndatasource/kvndatasource.h"
#include "kvndatasource/torvoscannercapability.h"
#include "kvndatasource/torvoserver.h"

#include <gtest/gtest.h>

#if defined(KVN_TEST_HAVE_SIMULATOR)
#include "tests/support/torvofixture.h"

namespace
{

using Attributes = std::map<wxString, wxString>;

class AuthenticatorTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_sim = new kvntest::TorvoSim;
        ASSERT_TRUE(s_sim->Start(R"({"servers": [
            {"address": "127.0.0.2",
             "mailboxes": [{"id": "Sales", "password": "1234"}, {"id": "Empty", "password": ""}],
             "authIds": [{"domain": "CORP", "user": "alice", "authId": "Sales"}]},
            {"address": "127.0.0.3",
             "scannerAttributes": [["SCAN_ENABLED", "YES"], ["ENGINEBOX_ENABLED", "YES"],
                                   ["ENGINEBOX_USERAUTH", "INTERNAL"]],
             "mailboxes": [{"id": "BobBox", "password": "b0b"}],
             "engineBox": [{"user": "bob", "password": "secret", "boxes": ["BobBox"]}]},
            {"address": "127.0.0.4",
             "scannerAttributes": [["SCAN_ENABLED", "YES"], ["ENGINEBOX_ENABLED", "YES"]],
             "mailboxes": [{"id": "Open", "password": ""}],
             "engineBox": [{"user": "", "password": "", "boxes": ["Open"]}]}
        ]})"));
    }
    static void TearDownTestSuite()
    {
        delete s_sim;
        s_sim = nullptr;
    }

    void SetUp() override { s_sim->Expect("clearCallLog"); }

    // A connected server and an authenticator over the given server rules.
    void Connect(const char* ip, const Attributes& rules)
    {
        // The cast gives null if the data source creates some other kind of server, which the next
        // line catches.
        m_server = std::dynamic_pointer_cast<TorvoServer>(KVNDataSource::Get().CreateServer(ip));
        ASSERT_TRUE(m_server);
        ASSERT_TRUE(m_server->Connect("guest", "", false));
        // Drops the calls made while connecting, so that a count of 0 or entry 0 of the log refers
        // to the checks that follow.
        s_sim->Expect("clearCallLog");
        // The authenticator gets a bare pointer, so m_server must stay alive while m_auth is used.
        // The rules come from the test, not from the simulator's attributes, so a test has to pass
        // the ones that suit its server.
        m_auth = std::make_shared<TorvoServerAuthenticator>(
            m_server.get(), std::make_shared<TorvoScannerCapability>(nullptr, rules, Attributes{}));
    }

    static int Calls(const std::string& name) { return static_cast<int>(s_sim->CallLog(name).size()); }

    static kvntest::TorvoSim* s_sim;
    std::shared_ptr<TorvoServer> m_server;
    std::shared_ptr<TorvoServerAuthenticator> m_auth;
};

kvntest::TorvoSim* AuthenticatorTest::s_sim = nullptr;

TEST_F(AuthenticatorTest, MailboxCredentials)
{
    Connect("127.0.0.2", {});
    struct Case
    {
        const char* mailbox;
        const char* password;
        int expected;
    };
    // "CORP\alice" is accepted with 1234 because her AuthID is Sales, and that is the password of
    // the Sales mailbox. "CORP\bob" has no AuthID entry, so the same password is refused.
    const Case cases[] = {
        {"Sales", "1234", 0},       {"Sales", "wrong", 2},    {"Sales", "", 2},
        {"Nobody", "1234", 2},      {"Empty", "", 0}, // an empty listing still counts as accepted
        {"CORP\\alice", "1234", 0}, {"CORP\\bob", "1234", 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_auth->CheckMailBox(c.mailbox, c.password), c.expected) << c.mailbox << "/" << c.password;
}

TEST_F(AuthenticatorTest, AuthIds)
{
    Connect("127.0.0.2", {});
    EXPECT_EQ(m_auth->GetAuthID("Sales"), "Sales");
    // A domain with nothing after the backslash counts as having no user part and comes back
    // unchanged.
    EXPECT_EQ(m_auth->GetAuthID("CORP\\"), "CORP\\");
    EXPECT_EQ(Calls("AUTH_getAuthIDEx"), 0) << "names without a user part are not looked up";

    EXPECT_EQ(m_auth->GetAuthID("CORP\\alice"), "Sales");
    const Json::Value lookup = s_sim->CallLog("AUTH_getAuthIDEx")[0]["args"];
    // The typed name is split at the backslash and sent with the user first and the domain second.
    EXPECT_EQ(lookup[0].asString(), "alice");
    EXPECT_EQ(lookup[1].asString(), "CORP");
    EXPECT_EQ(m_auth->GetAuthID("CORP\\nobody"), "CORP\\nobody") << "an unknown user keeps the name as typed";
}

TEST_F(AuthenticatorTest, EngineBoxUsers)
{
    // Disabled engine box: refused without asking.
    Connect("127.0.0.2", {});
    EXPECT_EQ(m_auth->CheckEngineBoxUser("bob", "secret"), 2);
    EXPECT_EQ(Calls("SCAN_getBoxListInEngineBox"), 0);

    // User authentication: an empty user is refused without asking.
    Connect("127.0.0.3", {{"ENGINEBOX_ENABLED", "YES"}, {"ENGINEBOX_USERAUTH", "INTERNAL"}});
    EXPECT_EQ(m_auth->CheckEngineBoxUser("", ""), 2);
    // Connect cleared the log, so 0 means the empty user was turned away before any request went
    // out.
    EXPECT_EQ(Calls("SCAN_getBoxListInEngineBox"), 0);
    EXPECT_EQ(m_auth->CheckEngineBoxUser("bob", "secret"), 0);
    EXPECT_EQ(m_auth->CheckEngineBoxUser("bob", "wrong"), 2);
    EXPECT_EQ(m_auth->CheckEngineBoxMailBox("bob", "secret", "BobBox", "b0b"), 0);
    // The user's password is right here and only the mailbox password is wrong, so the two are
    // checked separately.
    EXPECT_EQ(m_auth->CheckEngineBoxMailBox("bob", "secret", "BobBox", "bad"), 2);

    // Neither authentication nor tracking: the server is asked anonymously,
    // whatever user was given.
    Connect("127.0.0.4", {{"ENGINEBOX_ENABLED", "YES"}});
    EXPECT_EQ(m_auth->CheckEngineBoxUser("anyone", "anything"), 0);
    const Json::Value ask = s_sim->CallLog("SCAN_getBoxListInEngineBox")[0]["args"];
    EXPECT_EQ(ask[0].asString(), "");
}

} // namespace
#endif // KVN_TEST_HAVE_SIMULATOR

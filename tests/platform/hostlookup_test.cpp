// Host names are looked up in the hosts file KVN_HOSTS_FILE names, when it
// names one, and nowhere else.

#include "platform/hostlookup.h"

#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace
{

// Points KVN_HOSTS_FILE at a file of the test's and restores it afterwards.
class HostsFileTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // An unset variable and an empty one both leave m_previous empty, and TearDown then unsets
        // the variable.
        if (const char* previous = std::getenv(kvnplatform::kHostsFileVariable))
            m_previous = previous;
        m_path = kvntest::MakeTempDir("hosts") + "/hosts";
    }
    void TearDown() override
    {
        if (m_previous.empty())
            unsetenv(kvnplatform::kHostsFileVariable);
        else
            setenv(kvnplatform::kHostsFileVariable, m_previous.c_str(), 1);
    }
    void UseHostsFile(const std::string& text)
    {
        kvntest::WriteFile(m_path, text);
        setenv(kvnplatform::kHostsFileVariable, m_path.c_str(), 1);
    }

    std::string m_path;
    std::string m_previous;
};

TEST_F(HostsFileTest, NamesAreAnsweredFromTheFileAsTheSystemReadsIt)
{
    // The odd lines are deliberate: a tab or several blanks as separator, an alias, a comment
    // after the names, an IPv6 address, text that is no address, a name given twice, a blank line
    // and a commented one.
    UseHostsFile("# the test's own names\n"
                 "127.0.0.1\tlocalhost\n"
                 "::1 ip6-only.test\n"
                 "127.0.0.2   front-desk.test  front   # the copier by the door\n"
                 "not-an-address broken.test\n"
                 "127.0.0.3 twice.test\n"
                 "127.0.0.4 twice.test\n"
                 "   \n"
                 "#127.0.0.9 commented.test\n");
    struct Case
    {
        const char* name;
        const char* dotted; // null: no address
    };
    // Matching ignores case but takes the whole name, so front-desk misses front-desk.test. Of two
    // lines for twice.test the first wins, and an IPv6 line gives no IPv4 answer. Dotted addresses
    // come back as they are, without being in the file.
    const Case cases[] = {
        {"localhost", "127.0.0.1"},
        {"front-desk.test", "127.0.0.2"},
        {"front", "127.0.0.2"},
        {"FRONT-Desk.TEST", "127.0.0.2"},
        {"twice.test", "127.0.0.3"},
        {"ip6-only.test", nullptr},
        {"broken.test", nullptr},
        {"commented.test", nullptr},
        {"front-desk", nullptr},
        {"no-such-host.invalid", nullptr},
        {"", nullptr},
        {"127.0.0.77", "127.0.0.77"},
        {"10.1.2.3", "10.1.2.3"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A failed lookup must leave the caller's string alone, which this marker shows.
        std::string dotted = "unchanged";
        EXPECT_EQ(kvnplatform::LookUpHostIPv4(c.name, dotted), c.dotted != nullptr);
        EXPECT_EQ(dotted, c.dotted ? c.dotted : "unchanged");
    }
}

TEST_F(HostsFileTest, AMissingFileKnowsNoNames)
{
    setenv(kvnplatform::kHostsFileVariable, (m_path + ".missing").c_str(), 1);
    std::string dotted;
    EXPECT_FALSE(kvnplatform::LookUpHostIPv4("localhost", dotted))
        << "the system's resolver is not asked instead";
    // A dotted address needs no hosts file, so it resolves even here.
    EXPECT_TRUE(kvnplatform::LookUpHostIPv4("127.0.0.1", dotted));
}

} // namespace

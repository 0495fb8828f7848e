// The machine registry file.

#include "platform/registry.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>

namespace
{

const wxString kKey = wxS("SOFTWARE\\Zellcor\\Kavenna");

class RegistryTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_path = kvntest::MakeTempDir("registry") + "/etc/registry";
        setenv("KVN_REGISTRY_FILE", m_path.c_str(), 1);
    }
    std::string m_path;
};

TEST_F(RegistryTest, FileIsNamedByTheEnvironment)
{
    EXPECT_EQ(wxString::FromUTF8(m_path.c_str()), kvnplatform::MachineRegistryFile());
    unsetenv("KVN_REGISTRY_FILE");
    EXPECT_EQ(wxS("/etc/Kavenna/registry"), kvnplatform::MachineRegistryFile());
}

TEST_F(RegistryTest, MissingFileKeyOrValueIsAbsent)
{
    wxString value = wxS("untouched");
    EXPECT_FALSE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
}

struct ReadCase
{
    const char* label;
    const char* file;
    bool found;
    const char* value;
};

// Readable test names.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.label;
}

class RegistryReadTest : public RegistryTest, public testing::WithParamInterface<ReadCase>
{
};

TEST_P(RegistryReadTest, FindsTheValueOfItsKeyOnly)
{
    ASSERT_EQ(0, system(("mkdir -p \"$(dirname '" + m_path + "')\"").c_str()));
    kvntest::WriteFile(m_path, GetParam().file);
    wxString value = wxS("untouched");
    EXPECT_EQ(GetParam().found, kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    EXPECT_EQ(wxString::FromUTF8(GetParam().value), value);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RegistryReadTest,
    testing::Values(
        ReadCase{"Exact", "[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/k\n", true, "/opt/k"},
        ReadCase{"AnyLetterCaseAndCrLf", "[software\\zellcor\\kavenna]\r\ninstallpath=/opt/k\r\n", true,
                 "/opt/k"},
        ReadCase{"AfterAnotherKey",
                 "[SOFTWARE\\Other]\nInstallPath=/wrong\n[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=/opt/k",
                 true, "/opt/k"},
        ReadCase{"CommentSkippedNonAscii",
                 "[SOFTWARE\\Zellcor\\Kavenna]\n; InstallPath=/comment\nInstallPath=/opt/caf\xC3\xA9 x\n",
                 true, "/opt/caf\xC3\xA9 x"},
        ReadCase{"EmptyValue", "[SOFTWARE\\Zellcor\\Kavenna]\nInstallPath=\n", true, ""},
        ReadCase{"NoKey", "InstallPath=/no/key\n", false, "untouched"},
        ReadCase{"ValueUnderAnotherKey",
                 "[SOFTWARE\\Zellcor\\Kavenna]\nOther=1\n[SOFTWARE\\Other]\nInstallPath=/x\n", false,
                 "untouched"},
        ReadCase{"BrokenKeyLine", "[SOFTWARE\\Zellcor\\Kavenna\nInstallPath=/broken\n", false, "untouched"}));

TEST_F(RegistryTest, WrittenValuesReadBackAndKeepTheRest)
{
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(wxS("SOFTWARE\\Other"), wxS("X"), wxS("1")));
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/b")));
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Second"), wxS("2")));
    wxString value;
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    EXPECT_EQ(wxS("/opt/b"), value);
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(kKey, wxS("Second"), value));
    EXPECT_EQ(wxS("2"), value);
    EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(wxS("SOFTWARE\\Other"), wxS("X"), value));
    EXPECT_EQ(wxS("1"), value);
    // A value cannot smuggle in a line of its own.
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/x\n[Evil]")));
}

// A file far larger than any registry is not read, and a write does not
// replace it with just the one value it sets.
TEST_F(RegistryTest, OversizedFileIsRefusedAndKept)
{
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    std::string big = kvntest::ReadFile(m_path);
    big.append(std::size_t{2} << 20, '#');
    kvntest::WriteFile(m_path, big);
    wxString value;
    EXPECT_FALSE(kvnplatform::ReadMachineRegistryString(kKey, wxS("InstallPath"), value));
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Second"), wxS("2")));
    EXPECT_TRUE(big == kvntest::ReadFile(m_path));
}

} // namespace

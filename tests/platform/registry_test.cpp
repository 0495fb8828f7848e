// The machine registry file.

#include "platform/registry.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <ostream>
#include <tuple>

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
    // The file's syntax inside a value, and spaces around it, are the value's.
    for (const char* text : {"a=b;c [d]", "  padded  ", "caf\xC3\xA9 \xE2\x82\xAC", ""})
    {
        ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Odd"), wxString::FromUTF8(text)));
        EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(kKey, wxS("Odd"), value));
        EXPECT_EQ(wxString::FromUTF8(text), value);
    }
}

// Several values, of several keys, in one write: all of them or none.
TEST_F(RegistryTest, SeveralValuesAreWrittenTogetherOrNotAtAll)
{
    const wxString device = wxS("SYSTEM\\Devices\\D1");
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryStrings({{device, wxS("Name"), wxS("First")},
                                                          {device, wxS("Library"), wxS("/lib/d1.so")},
                                                          {kKey, wxS("InstallPath"), wxS("/opt/b")},
                                                          {kKey, wxS("Devices"), wxS("D1")}}));
    for (const auto& [key, name, expected] :
         {std::make_tuple(device, "Name", "First"), std::make_tuple(device, "Library", "/lib/d1.so"),
          std::make_tuple(kKey, "InstallPath", "/opt/b"), std::make_tuple(kKey, "Devices", "D1")})
    {
        wxString value;
        EXPECT_TRUE(kvnplatform::ReadMachineRegistryString(key, name, value)) << name;
        EXPECT_EQ(wxString(expected), value);
    }

    // A write that fails on the way (the disk full) leaves the file as it was
    // and nothing beside it; this holds for root too.
    const std::string before = kvntest::ReadFile(m_path);
    {
        kvntest::FileSizeLimit full(before.size() + 16);
        EXPECT_FALSE(kvnplatform::WriteMachineRegistryStrings(
            {{device, wxS("Name"), wxS("Second")}, {wxS("SYSTEM\\Devices\\D2"), wxS("Name"), wxS("Third")}}));
    }
    EXPECT_TRUE(before == kvntest::ReadFile(m_path));
    const std::string folder = m_path.substr(0, m_path.rfind('/'));
    EXPECT_EQ("registry\n", kvntest::RunCommand("ls -A '" + folder + "'").out);
}

struct RefusedCase
{
    const char* label;
    // UTF-8; nullptr: a valid key, name or value.
    const char* key;
    const char* name;
    const char* value;
};

void PrintTo(const RefusedCase& c, std::ostream* os)
{
    *os << c.label;
}

class RegistryRefusedTest : public RegistryTest, public testing::WithParamInterface<RefusedCase>
{
};

// A key, name or value that would not read back as written, or would add
// lines of its own, is refused before anything is written, alone or among
// others.
TEST_P(RegistryRefusedTest, IsNotWrittenAndTheFileStaysAsItWas)
{
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    const std::string before = kvntest::ReadFile(m_path);
    const RefusedCase& c = GetParam();
    const kvnplatform::MachineRegistryValue bad{c.key ? wxString::FromUTF8(c.key) : kKey,
                                                c.name ? wxString::FromUTF8(c.name) : wxS("Other"),
                                                c.value ? wxString::FromUTF8(c.value) : wxS("1")};
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryString(bad.key, bad.name, bad.value));
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryStrings({{kKey, wxS("InstallPath"), wxS("/opt/b")}, bad}));
    EXPECT_TRUE(before == kvntest::ReadFile(m_path)) << kvntest::ReadFile(m_path);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, RegistryRefusedTest,
    testing::Values(RefusedCase{"KeyWithLineBreak", "SOFTWARE\\K1]\n[SOFTWARE\\Other", nullptr, nullptr},
                    RefusedCase{"KeyWithCarriageReturn", "SOFTWARE\\K1\r", nullptr, nullptr},
                    RefusedCase{"KeyWithC1Control", "SOFTWARE\\K\xC2\x85", nullptr, nullptr},
                    RefusedCase{"KeyWithBracket", "SOFTWARE\\K[1]", nullptr, nullptr},
                    RefusedCase{"KeyEmpty", "", nullptr, nullptr},
                    RefusedCase{"KeyWithLeadingSpace", " SOFTWARE\\K", nullptr, nullptr},
                    RefusedCase{"NameWithEquals", nullptr, "Install=Path", nullptr},
                    RefusedCase{"NameEmpty", nullptr, "", nullptr},
                    RefusedCase{"NameAComment", nullptr, ";Other", nullptr},
                    RefusedCase{"NameAHashComment", nullptr, "#Other", nullptr},
                    RefusedCase{"NameOpeningAKey", nullptr, "[Other", "x]"},
                    RefusedCase{"NameWithTab", nullptr, "Oth\ter", nullptr},
                    RefusedCase{"NameWithTrailingSpace", nullptr, "Other ", nullptr},
                    RefusedCase{"NameWithLineBreak", nullptr, "Other\n[Evil]\nX", nullptr},
                    RefusedCase{"ValueWithLineBreak", nullptr, nullptr, "/x\n[Evil]"},
                    RefusedCase{"ValueWithCarriageReturn", nullptr, nullptr, "/x\r"},
                    RefusedCase{"ValueWithEscape", nullptr, nullptr, "\x1B[2J"},
                    RefusedCase{"ValueWithDelete", nullptr, nullptr, "a\x7F"},
                    RefusedCase{"ValueWithNextLine", nullptr, nullptr,
                                "a\xC2\x85"
                                "b"},
                    RefusedCase{"ValueWithLastC1", nullptr, nullptr, "a\xC2\x9F"}));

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

// Nor is a file written that would be too large to be read again.
TEST_F(RegistryTest, AWriteThatWouldMakeTheFileTooLargeIsRefused)
{
    ASSERT_TRUE(kvnplatform::WriteMachineRegistryString(kKey, wxS("InstallPath"), wxS("/opt/a")));
    const std::string before = kvntest::ReadFile(m_path);
    EXPECT_FALSE(kvnplatform::WriteMachineRegistryString(kKey, wxS("Big"), wxString(wxS('x'), 1 << 20)));
    EXPECT_TRUE(before == kvntest::ReadFile(m_path));
}

} // namespace

// The whole-file cipher: RC4 as published, files and buffers.

#include "kvnservices/cryptservice.h"
#include "kvnservices/rc4.h"
#include "tests/support/testenv.h"

#include <kvnbuildsettings.h>

#include <gtest/gtest.h>
#include <wx/string.h>

#include <ostream>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace
{

// Checks the RC4 routine against known vectors, then the file and buffer functions built on the
// same cipher. Hex makes raw cipher bytes comparable as text, and WithBuildKey computes
// independently what a file or buffer must hold under the build's key. The file tests write and
// read through CryptService inside a temporary folder, and look at the stored bytes with plain
// file helpers. They also pin what a failed read or write must leave untouched.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char c : bytes)
    {
        // High half first: 0xF3 gives 15 and 3, so "F3". The unsigned loop variable keeps bytes
        // from 0x80 up from becoming negative indexes.
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

struct Rc4Case
{
    const char* key;
    const char* plain;
    const char* cipherHex;
};

// Readable test names.
void PrintTo(const Rc4Case& c, std::ostream* os)
{
    *os << c.key;
}

class Rc4Test : public testing::TestWithParam<Rc4Case>
{
};

TEST_P(Rc4Test, MatchesPublishedVectors)
{
    std::string data = GetParam().plain;
    // Enciphers in place, so data holds the cipher bytes afterwards; the length stays the same.
    kvn::Rc4Apply(reinterpret_cast<const unsigned char*>(GetParam().key), std::strlen(GetParam().key),
                  reinterpret_cast<unsigned char*>(data.data()), data.size());
    EXPECT_EQ(GetParam().cipherHex, Hex(data));
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Rc4Test,
    testing::Values(Rc4Case{"Key", "Plaintext", "BBF316E8D940AF0AD3"}, Rc4Case{"Wiki", "pedia", "1021BF0420"},
                    Rc4Case{"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"}));

// The cipher key of the build, as the files use it.
std::string WithBuildKey(std::string data)
{
    static const char key[] = KVN_CONFIG_CIPHER_KEY;
    // The 1 taken off is the literal's closing null, which is not part of the key; counting it
    // would give another key stream.
    kvn::Rc4Apply(reinterpret_cast<const unsigned char*>(key), sizeof key - 1,
                  reinterpret_cast<unsigned char*>(data.data()), data.size());
    return data;
}

class CryptFileTest : public testing::Test
{
protected:
    void SetUp() override { m_dir = kvntest::MakeTempDir("crypt"); }
    std::wstring Path(const std::string& name) const
    {
        // Names are given as UTF-8 and widened here, because CryptService takes wide paths while
        // the test helpers take bytes.
        return wxString::FromUTF8((m_dir + "/" + name).c_str()).ToStdWstring();
    }
    std::string m_dir;
};

TEST_F(CryptFileTest, FileHoldsExactlyTheEncipheredTextAndReadsBack)
{
    // The explicit length keeps the embedded null: 7 characters of JSON, the null, "zero" and 0xFF
    // make 13 bytes.
    const std::string text("{\"a\":1}\0zero\xFF", 13);
    ASSERT_TRUE(CryptService::Write(Path("kvn_config"), text));
    const std::string stored = kvntest::ReadFile(m_dir + "/kvn_config");
    EXPECT_EQ(WithBuildKey(text), stored);
    EXPECT_EQ(text.size(), stored.size());

    // Filled beforehand to show that Read replaces the text rather than appending to it.
    std::string back = "previous";
    ASSERT_TRUE(CryptService::Read(Path("kvn_config"), back));
    EXPECT_EQ(text, back);
}

TEST_F(CryptFileTest, EmptyTextGivesEmptyFile)
{
    ASSERT_TRUE(CryptService::Write(Path("empty"), std::string()));
    EXPECT_EQ("", kvntest::ReadFile(m_dir + "/empty"));
    std::string back = "previous";
    ASSERT_TRUE(CryptService::Read(Path("empty"), back));
    EXPECT_EQ("", back);
}

TEST_F(CryptFileTest, NonAsciiPathWorks)
{
    ASSERT_TRUE(CryptService::Write(Path("caf\xC3\xA9"), "x"));
    // Looks for the name's UTF-8 bytes on disk, so a lossy conversion of the wide path would show.
    EXPECT_TRUE(kvntest::FileExists(m_dir + "/caf\xC3\xA9"));
}

TEST_F(CryptFileTest, ReadFailuresLeaveTheOutputAlone)
{
    std::string out = "untouched";
    EXPECT_FALSE(CryptService::Read(Path("missing"), out));
    EXPECT_EQ("untouched", out);
    // A folder opens but cannot be read whole.
    ASSERT_EQ(0, mkdir((m_dir + "/folder").c_str(), 0755));
    EXPECT_FALSE(CryptService::Read(Path("folder"), out));
    EXPECT_EQ("untouched", out);
}

TEST_F(CryptFileTest, FailedWriteKeepsThePreviousFileAndLeavesNoTemporary)
{
    ASSERT_TRUE(CryptService::Write(Path("kvn_config"), "old"));
    // A folder in the way of the rename: the write cannot complete.
    ASSERT_EQ(0, mkdir((m_dir + "/blocked").c_str(), 0755));
    // The inner file proves later that the blocked write did not remove or replace the folder.
    kvntest::WriteFile(m_dir + "/blocked/inside", "x");
    EXPECT_FALSE(CryptService::Write(Path("blocked"), "new"));
    EXPECT_EQ("x", kvntest::ReadFile(m_dir + "/blocked/inside"));
    // Nothing but the two entries remains.
    EXPECT_FALSE(CryptService::Write(Path("no/such/folder/file"), "new"));
    std::string back;
    ASSERT_TRUE(CryptService::Read(Path("kvn_config"), back));
    EXPECT_EQ("old", back);
    int entries = 0;
    // Counts the top level only: kvn_config and blocked. A temporary left there by either failed
    // write would make it three.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir))
    {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(2, entries);
}

TEST(CryptBufferTest, EncryptIsDeterministicAndDecryptInvertsIt)
{
    const char plain[] = "line one\0line two";
    std::vector<unsigned char> first, second;
    CryptService::Encrypt(plain, sizeof plain, first);
    CryptService::Encrypt(plain, sizeof plain, second);
    // sizeof takes in the inner null and the closing one, 18 bytes in all, so a routine stopping
    // at a null would fail here.
    ASSERT_EQ(sizeof plain, first.size());
    EXPECT_EQ(first, second);
    EXPECT_EQ(WithBuildKey(std::string(plain, sizeof plain)), std::string(first.begin(), first.end()));

    std::vector<char> back;
    CryptService::Decrypt(first, back);
    EXPECT_EQ(std::string(plain, sizeof plain), std::string(back.begin(), back.end()));

    // first still holds the 18 bytes from above, so this shows that empty input clears the output.
    CryptService::Encrypt(plain, 0, first);
    EXPECT_TRUE(first.empty());
}

} // namespace

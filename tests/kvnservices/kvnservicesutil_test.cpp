// Configuration directory, the IPv4 pattern, UTF-8 and MD5 texts.

#include "kvnservices/kvnservicesutil.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <ostream>
#include <wx/filename.h>

#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Checks the static helpers of KVNServicesUtil by their results alone: address texts are judged,
// folders are really made on disk, and encoded or hashed text is compared with known bytes. The
// folder tests steer the helper through environment variables, which belong to the whole process,
// so they point it at temporary folders and the second puts back what it changed. This struct
// pairs one address text with the verdict expected for it.
struct AddressCase
{
    const char* text;
    bool valid;
};

// Readable test names.
void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.text;
}

class IPv4PatternTest : public testing::TestWithParam<AddressCase>
{
};

TEST_P(IPv4PatternTest, MatchesDottedQuadsOnly)
{
    EXPECT_EQ(GetParam().valid,
              KVNServicesUtil::isValidIPv4AddressFormat(wxString::FromUTF8(GetParam().text)))
        << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Addresses, IPv4PatternTest,
                         testing::Values(AddressCase{"192.168.1.10", true}, AddressCase{"0.0.0.0", true},
                                         AddressCase{"255.255.255.255", true},
                                         AddressCase{"010.001.000.099", true},
                                         AddressCase{"199.249.250.00", true}, AddressCase{"256.1.1.1", false},
                                         AddressCase{"1.2.3.260", false}, AddressCase{"1.2.3", false},
                                         AddressCase{"1.2.3.4.5", false}, AddressCase{" 1.2.3.4", false},
                                         AddressCase{"1.2.3.4 ", false}, AddressCase{"1.2.3.4:80", false},
                                         AddressCase{"", false}, AddressCase{"+1.2.3.4", false},
                                         AddressCase{"1..2.3", false}, AddressCase{"0001.2.3.4", false},
                                         AddressCase{"scanner.local", false}, AddressCase{"1.2.3.4\n", false},
                                         AddressCase{"\xD9\xA1.2.3.4", false}));

TEST(ConfigDirectoryTest, UnderTheSystemDriveWithTrailingSeparatorAndCreated)
{
    const std::string drive = kvntest::MakeTempDir("drive");
    setenv("SYSTEMDRIVE", drive.c_str(), 1);
    const wxString folder = KVNServicesUtil::GetConfigDirectory();
    EXPECT_EQ(wxString::FromUTF8((drive + "/ProgramData/Kavenna/").c_str()), folder);
    EXPECT_TRUE(wxFileName::DirExists(folder));
    // Asked again after the folder went away, it comes back.
    ASSERT_TRUE(wxFileName::Rmdir(folder));
    // The folder is made on every call that finds it missing, not just on the first one in the
    // process.
    EXPECT_EQ(folder, KVNServicesUtil::GetConfigDirectory());
    EXPECT_TRUE(wxFileName::DirExists(folder));
}

// Without SYSTEMDRIVE the folder is the suite's folder in the data folder
// this user may write, made when missing. Root's would be the machine's own
// /var/lib/Kavenna, which no test may make: as root, the check runs as
// another user. The data folder is one of the test's.
TEST(ConfigDirectoryTest, WithoutSystemDriveIsTheSuitesFolderInTheUsersDataFolder)
{
    const std::string data = kvntest::MakeTempDir("data");
    const std::string saved = std::getenv("SYSTEMDRIVE");
    // Gives 0 for success, in the manner of an exit status, so that the same check can serve
    // directly and through RunAsAnotherUser.
    const auto check = [&data]
    {
        unsetenv("SYSTEMDRIVE");
        setenv("XDG_DATA_HOME", data.c_str(), 1);
        const wxString folder = KVNServicesUtil::GetConfigDirectory();
        return folder == wxString::FromUTF8(data + "/Kavenna/") && wxFileName::DirExists(folder) ? 0 : 1;
    };
    if (::geteuid() == 0)
    {
        // The other user reaches the data folder, and writes in it.
        kvntest::LetAnotherUserRead(data);
        // The temporary folder belongs to root, and the other user has to create Kavenna inside
        // it.
        ASSERT_EQ(0, ::chmod(data.c_str(), 0777));
        EXPECT_EQ(0, kvntest::RunAsAnotherUser(check));
    }
    else
    {
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        // The value is copied because setenv may invalidate the pointer from getenv. The pointer
        // itself is used later only to tell whether the variable was set, since unset and empty
        // are different states to restore.
        const std::string savedDataHome = dataHome ? dataHome : "";
        EXPECT_EQ(0, check());
        if (dataHome)
            setenv("XDG_DATA_HOME", savedDataHome.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }
    setenv("SYSTEMDRIVE", saved.c_str(), 1);
    // Looks from this process, so the folder must really be on disk under the test's data folder
    // whichever branch ran.
    EXPECT_TRUE(wxFileName::DirExists(wxString::FromUTF8(data + "/Kavenna/")));
}

TEST(Utf8Test, EncodesEveryPlane)
{
    EXPECT_EQ("", KVNServicesUtil::wstringTostringUTF8(L""));
    EXPECT_EQ("abc", KVNServicesUtil::wstringTostringUTF8(L"abc"));
    // The three characters take two, three and four bytes: U+00E9 becomes C3 A9, U+65E5 becomes E6
    // 97 A5 and U+1F600 becomes F0 9F 98 80. The last fits in one wchar_t because that type has 32
    // bits on Linux.
    EXPECT_EQ("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80",
              KVNServicesUtil::wstringTostringUTF8(std::wstring{L'\u00E9', L'\u65E5', wchar_t(0x1F600)}));
}

TEST(Utf8Test, UnencodableTextThrowsBadConversion)
{
    // A lone surrogate and the first value past U+10FFFF, the end of Unicode; UTF-8 has no valid
    // form for either.
    for (const wchar_t bad : {wchar_t(0xD800), wchar_t(0x110000)})
    {
        try
        {
            KVNServicesUtil::wstringTostringUTF8(std::wstring(1, bad));
            // Reached only when nothing was thrown. An exception of another type passes the
            // handler below and fails the test through GoogleTest.
            ADD_FAILURE() << "no error for " << static_cast<long>(bad);
        }
        catch (const std::range_error& error)
        {
            EXPECT_STREQ("bad conversion", error.what());
        }
    }
}

TEST(MD5Test, IsTheHexDigestOfTheUtf8Text)
{
    EXPECT_EQ(wxS("d41d8cd98f00b204e9800998ecf8427e"), KVNServicesUtil::MD5HashString(wxS("")));
    EXPECT_EQ(wxS("900150983cd24fb0d6963f7d28e17f72"), KVNServicesUtil::MD5HashString(wxS("abc")));
    EXPECT_EQ(wxS("9e107d9d372bb6826bd81d3542a419d6"),
              KVNServicesUtil::MD5HashString(wxS("The quick brown fox jumps over the lazy dog")));
    // "é" as UTF-8 (c3 a9), whatever the C library's locale.
    EXPECT_EQ(KVNServicesUtil::MD5HashString(wxString::FromUTF8("\xC3\xA9")).length(), 32u);
    // A lossy conversion that dropped the accent would hash both texts alike.
    EXPECT_NE(KVNServicesUtil::MD5HashString(wxString::FromUTF8("\xC3\xA9")),
              KVNServicesUtil::MD5HashString(wxS("e")));
}

} // namespace

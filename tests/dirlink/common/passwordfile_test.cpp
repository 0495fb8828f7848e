// The enciphered mailbox password files: their exact bytes, round trips, and
// what happens with missing, empty, damaged or oversized files.

#include "dirlink/commonsources/kvnhelper.h"
#include "tests/support/testenv.h"

#include <kvnbuildsettings.h>

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/provider.h>

#include <memory>
#include <string>
#include <sys/stat.h>

namespace
{

// The expected file content computed independently: RC4 from OpenSSL's
// legacy provider keyed with the MD5 digest of the pass phrase.
bool OpenSslCipher(const std::string& plain, std::string& cipher)
{
    // A library context of its own keeps the legacy provider out of the default one that the rest
    // of the process uses. Each step needs the one before it, and a null from any of them leaves
    // ok false.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = ctx ? OSSL_PROVIDER_load(ctx, "legacy") : nullptr;
    EVP_CIPHER* rc4 = legacy ? EVP_CIPHER_fetch(ctx, "RC4", nullptr) : nullptr;
    bool ok = false;
    if (rc4)
    {
        const std::string phrase = KVN_PASSWORD_PASSPHRASE;
        unsigned char key[16];
        unsigned int keyLength = 0;
        // MD5 comes from the default context: with a provider loaded explicitly, ctx does not load
        // the default provider by itself, and the legacy one has no MD5.
        EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        EVP_Digest(phrase.data(), phrase.size(), key, &keyLength, md5, nullptr);
        EVP_MD_free(md5);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        // RC4 is a stream cipher, so the output is as long as the input and no final call for
        // padding is needed.
        cipher.assign(plain.size(), '\0');
        int n = 0;
        ok = keyLength == 16 && EVP_EncryptInit_ex2(c, rc4, key, nullptr, nullptr) == 1 &&
             EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(cipher.data()), &n,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1 &&
             n == static_cast<int>(plain.size());
        EVP_CIPHER_CTX_free(c);
        EVP_CIPHER_free(rc4);
    }
    // Released in reverse order, the provider before the context it was loaded into.
    // OSSL_LIB_CTX_free accepts null, so a failed OSSL_LIB_CTX_new needs no test here.
    if (legacy)
        OSSL_PROVIDER_unload(legacy);
    OSSL_LIB_CTX_free(ctx);
    return ok;
}

// Each test works in a new temporary folder, so a file left by one test is never read by another.
class PasswordFile : public ::testing::Test
{
protected:
    void SetUp() override { m_dir = kvntest::MakeTempDir("pwd"); }
    std::string File(const char* name) const { return m_dir + "/" + name; }
    static wxString W(const std::string& s) { return wxString::FromUTF8(s); }
    std::string m_dir;
};

TEST_F(PasswordFile, BytesAreTheEncipheredUtf8PasswordAndOneZero)
{
    const char* passwords[] = {"", "secret", "P\xc3\xa4sswort", "\xe3\x83\x91\xe3\x82\xb9",
                               "\xf0\x9f\x94\x91key"};
    for (const char* utf8 : passwords)
    {
        const std::string path = File("p.viz");
        ASSERT_TRUE(KVNHelper::SavePassword(wxString::FromUTF8(utf8), W(path))) << utf8;
        const std::string bytes = kvntest::ReadFile(path);
        // The terminating zero is enciphered with the text: "" makes a file of one byte and
        // "secret" one of seven.
        const std::string plain = std::string(utf8) + '\0';
        ASSERT_EQ(bytes.size(), plain.size()) << utf8;

        std::string expected;
        // The length has been checked by now, but the skip ends the whole test, so the remaining
        // passwords are not tried.
        if (!OpenSslCipher(plain, expected))
            GTEST_SKIP() << "OpenSSL's legacy provider (RC4) is not available";
        EXPECT_EQ(bytes, expected) << utf8;
    }
}

TEST_F(PasswordFile, RoundTripsAndRepeatsByteForByte)
{
    const char* passwords[] = {"",
                               "a",
                               "secret",
                               "Caf\xc3\xa9 \xc3\xb1",
                               "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
                               "\xf0\x9f\x94\x91",
                               "with space and \"quotes\" & <tags>"};
    for (const char* utf8 : passwords)
    {
        const wxString password = wxString::FromUTF8(utf8);
        const std::string path = File("rt.viz");
        ASSERT_TRUE(KVNHelper::SavePassword(password, W(path)));
        const std::string first = kvntest::ReadFile(path);
        ASSERT_TRUE(KVNHelper::SavePassword(password, W(path)));
        // The key comes from a fixed phrase and nothing random goes in, so a second save must give
        // the same bytes.
        EXPECT_EQ(kvntest::ReadFile(path), first) << "same password, same file";

        // Preset so that a read which reports success without setting the text is noticed, above
        // all for the empty password.
        wxString read = wxS("untouched");
        EXPECT_TRUE(KVNHelper::ReadPassword(W(path), read));
        EXPECT_EQ(read, password) << utf8;
        EXPECT_EQ(read.length(), password.length()) << "no terminating zero in the text";
    }
}

TEST_F(PasswordFile, CipherKeepsTheLength)
{
    // Zero and the lengths on both sides of 8 would show a cipher that pads to blocks, where 9
    // bytes would become 16.
    for (uint32_t length : {0u, 1u, 7u, 8u, 9u, 64u})
    {
        std::string plain(length, '\0');
        for (uint32_t i = 0; i < length; ++i)
            plain[i] = static_cast<char>('a' + i % 26);
        unsigned char* cipher = nullptr;
        int32_t cipherLength = -1;
        // The last argument picks the direction: true enciphers, false deciphers. An empty input
        // is valid as long as its pointer is not null.
        ASSERT_TRUE(KVNHelper::CryptPasswordBuffer(reinterpret_cast<const unsigned char*>(plain.data()),
                                                   length, &cipher, &cipherLength, true));
        // The output buffer belongs to the caller and is released with delete[], hence the array
        // form of unique_ptr.
        std::unique_ptr<unsigned char[]> cipherOwner(cipher);
        EXPECT_EQ(cipherLength, static_cast<int32_t>(length));

        unsigned char* back = nullptr;
        int32_t backLength = -1;
        ASSERT_TRUE(KVNHelper::CryptPasswordBuffer(cipher, length, &back, &backLength, false));
        std::unique_ptr<unsigned char[]> backOwner(back);
        EXPECT_EQ(backLength, static_cast<int32_t>(length));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), length), plain);
    }
}

TEST_F(PasswordFile, BadArgumentsLeaveTheOutputsAlone)
{
    // The fixture's own address serves as a recognizable value that is not null; it is only
    // compared, never read through.
    unsigned char* out = reinterpret_cast<unsigned char*>(this);
    int32_t outLength = 77;
    EXPECT_FALSE(KVNHelper::CryptPasswordBuffer(nullptr, 4, &out, &outLength, true));
    EXPECT_EQ(out, reinterpret_cast<unsigned char*>(this));
    EXPECT_EQ(outLength, 77);
}

TEST_F(PasswordFile, NothingStoredReadsAsEmptyWithoutError)
{
    kvntest::WriteFile(File("empty.viz"), "");
    for (const char* name : {"missing.viz", "empty.viz"})
    {
        wxString password = wxS("kept");
        // No file and a file of zero bytes both mean that no password is stored: the call succeeds
        // and the caller's text stays. A saved empty password is different, as its file holds one
        // byte and reading it sets the text to empty.
        EXPECT_TRUE(KVNHelper::ReadPassword(W(File(name)), password)) << name;
        EXPECT_EQ(password, wxS("kept")) << name;

        char* buffer = nullptr;
        int length = -1;
        // The lower-level read reports the same state as length 0 and a null buffer, so there is
        // nothing to free.
        KVNHelper::ReadPasswordFromFile(File(name).c_str(), &buffer, &length);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(buffer, nullptr);
    }
}

TEST_F(PasswordFile, UnreadableFilesAreReportedNotEmptied)
{
    // Too large to be a password file.
    kvntest::WriteFile(File("large.viz"), std::string(KVNHelper::kMaxPasswordFileSize + 1, 'x'));
    // Not UTF-8 once deciphered: the cipher of bytes that are not text, or
    // that only a lenient decoder takes (a code point above U+10FFFF, a
    // surrogate, an overlong form).
    const std::pair<const char*, std::string> notText[] = {
        {"garbage.viz", std::string("\xff\xfe\x80\x00", 4)},
        {"beyond.viz", std::string("Sec-\xf4\xa8\xb6\xbb", 8)},
        {"surrogate.viz", std::string("a\xed\xa0\x80", 4)},
        {"overlong.viz", std::string("\xc0\xaf", 2)},
    };
    // Each text goes through the real cipher, so that reading deciphers it back to exactly these
    // bytes. The lengths in the table are explicit because the first text ends in a zero byte that
    // a plain C string would lose.
    for (const auto& plain : notText)
    {
        unsigned char* cipher = nullptr;
        int32_t cipherLength = 0;
        ASSERT_TRUE(KVNHelper::CryptPasswordBuffer(
            reinterpret_cast<const unsigned char*>(plain.second.data()),
            static_cast<uint32_t>(plain.second.size()), &cipher, &cipherLength, true));
        kvntest::WriteFile(File(plain.first), std::string(reinterpret_cast<char*>(cipher), cipherLength));
        delete[] cipher;
    }
    // A folder where a file should be: it exists but cannot be read.
    ::mkdir(File("folder.viz").c_str(), 0755);

    for (const char* name :
         {"large.viz", "garbage.viz", "beyond.viz", "surrogate.viz", "overlong.viz", "folder.viz"})
    {
        // The text stays as it was here too, so only the return value tells an unreadable file
        // from one that is not there.
        wxString password = wxS("kept");
        EXPECT_FALSE(KVNHelper::ReadPassword(W(File(name)), password)) << name;
        EXPECT_EQ(password, wxS("kept")) << name;
    }
}

TEST_F(PasswordFile, FailedSaveKeepsThePreviousFile)
{
    const std::string path = File("keep.viz");
    ASSERT_TRUE(KVNHelper::SavePassword(wxS("old"), W(path)));
    const std::string before = kvntest::ReadFile(path);

    // The new content is written beside the file first: a write that fails
    // there leaves the file as it was.
    {
        // The limit is confined to this block, so that the checks after it run without it. "new"
        // and its zero take four bytes.
        kvntest::FileSizeLimit full(1);
        EXPECT_FALSE(KVNHelper::SavePassword(wxS("new"), W(path)));
    }
    EXPECT_EQ(kvntest::ReadFile(path), before);

    // A save does not make missing folders; it fails.
    EXPECT_FALSE(KVNHelper::SavePassword(wxS("x"), W(File("no/such/folder/p.viz"))));
}

TEST_F(PasswordFile, WriteNeedsBytesToWrite)
{
    const std::string path = File("w.viz");
    // A null pointer with a length and a pointer with length 0 are both refused before the file is
    // created, as the check for its absence shows.
    EXPECT_FALSE(KVNHelper::WriteToPasswordFile(path.c_str(), nullptr, 4));
    EXPECT_FALSE(KVNHelper::WriteToPasswordFile(path.c_str(), "abc", 0));
    EXPECT_FALSE(kvntest::FileExists(path));
    EXPECT_TRUE(KVNHelper::WriteToPasswordFile(path.c_str(), "abc", 3));
    // WriteToPasswordFile stores the bytes as they are given: it neither enciphers them nor adds a
    // zero.
    EXPECT_EQ(kvntest::ReadFile(path), "abc");
}

TEST_F(PasswordFile, OnlyTheOwnerMayReadThem)
{
    ::umask(022); // a typical mask: new files readable by every local user
    const std::string saved = File("saved.viz");
    const std::string written = File("written.viz");
    // Gives -1 for a file that cannot be examined, which never equals a mode. The mask 07777 keeps
    // the set-id and sticky bits, so a stray one would show as well.
    auto mode = [](const std::string& path)
    {
        struct stat st
        {
        };
        return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    // The first round creates the files. The second replaces files left at 0644, so it fails if
    // the mode is set only on creation or copied from the old file.
    for (int round = 0; round < 2; ++round)
    {
        ASSERT_TRUE(KVNHelper::SavePassword(wxS("secret"), W(saved)));
        ASSERT_TRUE(KVNHelper::WriteToPasswordFile(written.c_str(), "abc", 3));
        EXPECT_EQ(mode(saved), 0600) << "round " << round;
        EXPECT_EQ(mode(written), 0600) << "round " << round;
        // Rewritten after someone opened them up: owner-only again.
        ::chmod(saved.c_str(), 0644);
        ::chmod(written.c_str(), 0644);
    }
}

TEST(PasswordDirectory, NamesAndCreatesBothFolders)
{
    for (bool inDirlink : {true, false})
    {
        wxString folder;
        // The flag picks the last folder of the path, Dirlink for true and VIZ for false. The
        // folder must exist once the call returns, because SavePassword fails in a missing one.
        ASSERT_TRUE(KVNHelper::GetPasswordDirectory(folder, inDirlink));
        EXPECT_TRUE(folder.EndsWith(inDirlink ? wxS("/Kavenna/Dirlink") : wxS("/Kavenna/VIZ"))) << folder;
        EXPECT_TRUE(wxDirExists(folder));
    }
}

} // namespace

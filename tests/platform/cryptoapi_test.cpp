// The cipher primitives of the password files against published vectors.

#include "platform/cryptoapi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

// Writes two lower-case digits for a byte, high half first, as the expected values are spelled:
// 0xd4 becomes "d4".
std::string Hex(const uint8_t* data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i)
    {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0xF];
    }
    return text;
}

TEST(CryptoApi, Md5MatchesPublishedDigests)
{
    struct Case
    {
        std::string input;
        std::string digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const Case& c : cases)
    {
        std::array<uint8_t, 16> digest{};
        // The empty message must succeed too: a length of 0 is valid input with a digest of its
        // own, not an error.
        ASSERT_TRUE(kvnplatform::CryptHashMd5(c.input.data(), c.input.size(), digest));
        EXPECT_EQ(Hex(digest.data(), digest.size()), c.digest) << c.input;
    }
}

TEST(CryptoApi, Rc4MatchesPublishedKeystreams)
{
    // Keystream at offset 0 (zero plain text) for published keys.
    struct Case
    {
        std::vector<uint8_t> key;
        std::string keystream;
    } cases[] = {
        {{0x01, 0x02, 0x03, 0x04, 0x05}, "b2396305f03dc027ccc3524a0a1118a8"},
        {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10},
         "9ac7cc9a609d1ef7b2932899cde41b97"},
    };
    for (const Case& c : cases)
    {
        const kvnplatform::Rc4Key key(c.key.data(), c.key.size());
        // RC4 XORs its keystream into the data in place, so sixteen zero bytes turn into the first
        // sixteen bytes of the keystream.
        std::vector<uint8_t> data(16, 0);
        key.Apply(data.data(), data.size());
        EXPECT_EQ(Hex(data.data(), data.size()), c.keystream);
    }
}

TEST(CryptoApi, EveryApplyStartsTheKeystreamAfresh)
{
    const uint8_t raw[] = {1, 2, 3, 4, 5};
    const kvnplatform::Rc4Key key(raw, sizeof raw);
    std::vector<uint8_t> a(9, 'x');
    std::vector<uint8_t> b(9, 'x');
    // Equal plain texts come out equal only if Apply leaves the key's state as it was; a running
    // keystream would encrypt b with bytes 9 to 17.
    key.Apply(a.data(), a.size());
    key.Apply(b.data(), b.size());
    EXPECT_EQ(a, b);
    // A second pass XORs the same nine keystream bytes again and so restores the text: one call
    // serves for both encrypting and decrypting.
    key.Apply(a.data(), a.size());
    EXPECT_EQ(a, std::vector<uint8_t>(9, 'x'));
}

} // namespace

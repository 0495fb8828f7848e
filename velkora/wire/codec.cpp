/*
 * Packs values into a byte string and unpacks them again, lowest byte first whatever the machine's
 * own byte order. Items of variable size start with a 32-bit length or count. Reads get their
 * bytes through Take, which checks the remaining size and moves the position, so short input gives
 * a failure instead of a read past the end. Values must be read in the order they were written,
 * and a result must not be used after a false return.
 */
#include "velkora/wire/codec.h"

#include <cstring>

namespace velkora::wire
{

void Writer::U16(std::uint16_t v)
{
    // 0x1234 goes out as the bytes 34 12.
    char b[2] = {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
    m_out.append(b, 2);
}

void Writer::U32(std::uint32_t v)
{
    char b[4];
    for (int i = 0; i < 4; ++i)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    m_out.append(b, 4);
}

void Writer::U64(std::uint64_t v)
{
    char b[8];
    for (int i = 0; i < 8; ++i)
        b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    m_out.append(b, 8);
}

void Writer::Bytes(const void* data, std::size_t size)
{
    U32(static_cast<std::uint32_t>(size));
    if (size)
        m_out.append(static_cast<const char*>(data), size);
}

void Writer::StrList(const std::vector<std::string>& list)
{
    U32(static_cast<std::uint32_t>(list.size()));
    for (const auto& s : list)
        Str(s);
}

void Writer::Attrs(const Pairs& pairs)
{
    U32(static_cast<std::uint32_t>(pairs.size()));
    for (const auto& [name, value] : pairs)
    {
        Str(name);
        Str(value);
    }
}

bool Reader::Take(std::size_t n, const unsigned char*& p)
{
    // Comparing n with the bytes left, instead of adding it to the pointer first, cannot overflow
    // for a huge length.
    if (!m_ok || n > m_left)
        return Fail();
    p = m_p;
    m_p += n;
    m_left -= n;
    return true;
}

bool Reader::U8(std::uint8_t& v)
{
    const unsigned char* p;
    if (!Take(1, p))
        return false;
    v = p[0];
    return true;
}

bool Reader::U16(std::uint16_t& v)
{
    const unsigned char* p;
    if (!Take(2, p))
        return false;
    v = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    return true;
}

bool Reader::U32(std::uint32_t& v)
{
    const unsigned char* p;
    if (!Take(4, p))
        return false;
    v = 0;
    // Starts at the highest byte: 78 56 34 12 builds up 0x12, 0x1234, 0x123456, then 0x12345678.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return true;
}

bool Reader::U64(std::uint64_t& v)
{
    const unsigned char* p;
    if (!Take(8, p))
        return false;
    v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return true;
}

bool Reader::I32(std::int32_t& v)
{
    std::uint32_t u;
    if (!U32(u))
        return false;
    v = static_cast<std::int32_t>(u);
    return true;
}

bool Reader::I64(std::int64_t& v)
{
    std::uint64_t u;
    if (!U64(u))
        return false;
    v = static_cast<std::int64_t>(u);
    return true;
}

// Hands out a pointer into the input, not a copy, so it is good only while that buffer lives.
bool Reader::BytesView(const unsigned char*& data, std::uint32_t& size)
{
    std::uint32_t n;
    if (!U32(n))
        return false;
    if (!Take(n, data))
        return false;
    size = n;
    return true;
}

bool Reader::Str(std::string& s)
{
    const unsigned char* p;
    std::uint32_t n;
    if (!BytesView(p, n))
        return false;
    // The length is passed along, so zero bytes inside the text are kept.
    s.assign(reinterpret_cast<const char*>(p), n);
    return true;
}

bool Reader::StrList(std::vector<std::string>& list)
{
    std::uint32_t count;
    if (!U32(count))
        return false;
    // Every text takes at least its 4-byte length: a larger count is a lie.
    if (count > m_left / 4)
        return Fail();
    list.clear();
    // The check above bounds this allocation: with 20 bytes left, a count of 5 passes and 6 does
    // not.
    list.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::string s;
        if (!Str(s))
            return false;
        list.push_back(std::move(s));
    }
    return true;
}

bool Reader::Attrs(Pairs& pairs)
{
    std::uint32_t count;
    if (!U32(count))
        return false;
    // A pair holds at least two 4-byte lengths, so 20 bytes left allow 2 pairs at most.
    if (count > m_left / 8)
        return Fail();
    pairs.clear();
    pairs.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
    {
        std::string name, value;
        // On failure the pairs read so far stay in the list.
        if (!Str(name) || !Str(value))
            return false;
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

} // namespace velkora::wire

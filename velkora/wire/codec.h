// Encoding and decoding of message bodies: little-endian integers, texts and
// byte strings with a 32-bit length, and lists of name/value pairs.
//
// The reader never trusts what it reads: every length and count is checked
// against the bytes that are left, so a hostile body can neither make it read
// past its end nor make it allocate more than the body's own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velkora::wire
{

using Pairs = std::vector<std::pair<std::string, std::string>>;

class Writer
{
public:
    void U8(std::uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    void U16(std::uint16_t v);
    void U32(std::uint32_t v);
    void U64(std::uint64_t v);
    void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
    void I64(std::int64_t v) { U64(static_cast<std::uint64_t>(v)); }
    void Str(const std::string& s) { Bytes(s.data(), s.size()); }
    void Bytes(const void* data, std::size_t size);
    void StrList(const std::vector<std::string>& list);
    void Attrs(const Pairs& pairs);

    const std::string& Data() const { return m_out; }
    std::string Take() { return std::move(m_out); }

private:
    std::string m_out;
};

class Reader
{
public:
    Reader(const void* data, std::size_t size) : m_p(static_cast<const unsigned char*>(data)), m_left(size) {}
    explicit Reader(const std::string& s) : Reader(s.data(), s.size()) {}

    // Each returns false (and leaves the reader failed) when the body is too
    // short or a length does not fit; later calls then fail too.
    bool U8(std::uint8_t& v);
    bool U16(std::uint16_t& v);
    bool U32(std::uint32_t& v);
    bool U64(std::uint64_t& v);
    bool I32(std::int32_t& v);
    bool I64(std::int64_t& v);
    bool Str(std::string& s);
    // A byte string without copying: points into the body.
    bool BytesView(const unsigned char*& data, std::uint32_t& size);
    bool StrList(std::vector<std::string>& list);
    bool Attrs(Pairs& pairs);

    // Marks the body as malformed (for checks made outside the reader).
    bool Fail()
    {
        m_ok = false;
        m_left = 0;
        return false;
    }
    bool Ok() const { return m_ok; }
    std::size_t Left() const { return m_left; }
    // True when the body was read without error and nothing is left over.
    bool Done() const { return m_ok && m_left == 0; }

private:
    bool Take(std::size_t n, const unsigned char*& p);

    const unsigned char* m_p;
    std::size_t m_left;
    bool m_ok = true;
};

} // namespace velkora::wire

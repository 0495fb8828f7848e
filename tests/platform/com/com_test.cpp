/*
 * Checks the Windows-style helpers in platform/com against exact results: trace text, BSTRs, GUID
 * text, PROPVARIANT copies, bounded wide strings, module string tables, streams and unique files.
 * Calls that fill a buffer are judged twice, by the code they return and by the text they leave,
 * since cut text must still be terminated. The tests build their own input and share no fixture.
 * State kept outside a test, such as the forced allocation failure and the registered string
 * table, is used up or withdrawn before that test ends.
 */
#include "platform/com/bstr.h"
#include "platform/com/guid.h"
#include "platform/com/propvariant.h"
#include "platform/com/stream.h"
#include "platform/com/stringcopy.h"
#include "platform/com/stringtable.h"
#include "platform/com/taskmemory.h"
#include "platform/com/traceformat.h"
#include "platform/com/uniquefile.h"
#include "tests/support/testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace
{

TEST(TraceFormat, ReadsTheDriverFormatTexts)
{
    EXPECT_EQ(FormatTrace("%s..", "CWiaDriver::drvInitializeWia"), "CWiaDriver::drvInitializeWia..");
    EXPECT_EQ(FormatTrace("Error in %s (%u):", "X::Y", 42u), "Error in X::Y (42):");
    EXPECT_EQ(FormatTrace("hr = 0x%08X", 0x80070057u), "hr = 0x80070057");
    // The wide argument comes out as UTF-8: U+00E4 turns into the two bytes C3 A4.
    EXPECT_EQ(FormatTrace("Unsupported item (item name: %ws), hr = 0x%08X", L"Sc\u00e4n", 0x80070057u),
              "Unsupported item (item name: Sc\xc3\xa4n), hr = 0x80070057");
    EXPECT_EQ(FormatTrace("(%ls|%S)", L"a", L"b"), "(a|b)");
    EXPECT_EQ(FormatTrace("%d client(s)", -1), "-1 client(s)");
    // 1536 / 1024 is 1.5, printed as 1.50; the minimum width of 2 adds nothing to four characters.
    EXPECT_EQ(FormatTrace("%u bytes, %02.2f KB total (%u)", 65536u, 1536.0 / 1024.0, 99u),
              "65536 bytes, 1.50 KB total (99)");
    EXPECT_EQ(FormatTrace("in %0.2f seconds, %g", 0.126, 2.5), "in 0.13 seconds, 2.5");
    EXPECT_EQ(FormatTrace("(0x%08X, 0x%04X, 0x%02X)", 0x7C2D94A1u, 0x3E6Fu, 0x8Au),
              "(0x7C2D94A1, 0x3E6F, 0x8A)");
    EXPECT_EQ(FormatTrace("flags: 0x%X", 0x82003u), "flags: 0x82003");
    EXPECT_EQ(FormatTrace("%ws", static_cast<const wchar_t*>(nullptr)), "(null)");
    // The gap before "ab" is four spaces: one literal, then three that pad "ab" to width 5. The
    // minus flag pads 7 on the right instead.
    EXPECT_EQ(FormatTrace("100%% %5s|%-3d|", "ab", 7), "100%    ab|7  |");
    // I64 is the Microsoft length prefix for 64-bit integers; 1 << 40 would lose its value if it
    // were read as 32 bits.
    EXPECT_EQ(FormatTrace("%I64u %lld", 1ull << 40, -5ll), "1099511627776 -5");
    // A percent sign with nothing after it is kept as plain text.
    EXPECT_EQ(FormatTrace("tail %"), "tail %");
}

TEST(Bstr, KeepsLengthAndTerminator)
{
    BstrHolder text(SysAllocString(L"Flatbed"));
    ASSERT_NE(text.Get(), nullptr);
    EXPECT_EQ(SysStringLen(text.Get()), 7u);
    EXPECT_EQ(std::wcscmp(text.Get(), L"Flatbed"), 0);

    // A null source reserves three characters without giving them a value, so only the length and
    // the terminator at index 3 are checked.
    BstrHolder empty(SysAllocStringLen(nullptr, 3));
    EXPECT_EQ(SysStringLen(empty.Get()), 3u);
    EXPECT_EQ(empty.Get()[3], L'\0');
    // A null BSTR counts as an empty string when measured, but allocating from a null source gives
    // null, not an empty string.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(BstrToUtf8(text.Get()), "Flatbed");
}

TEST(Bstr, AllocationFailureGivesNull)
{
    // With this setting the next allocation fails and the one after it succeeds, so the failure
    // does not carry over into later tests.
    SetTaskMemoryFailures(0, 1);
    EXPECT_EQ(SysAllocString(L"x"), nullptr);
    BstrHolder after(SysAllocString(L"y"));
    EXPECT_NE(after.Get(), nullptr);
}

TEST(Guid, TextRoundTrip)
{
    GUID guid{};
    // Lower-case digits are accepted, while the text written back is upper case and in braces.
    ASSERT_TRUE(GuidFromString("{7c2d94a1-3e6f-4b50-8a1d-5f09c6e2b7d4}", guid));
    EXPECT_EQ(GuidToString(guid), "{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4}");
    GUID bare{};
    ASSERT_TRUE(GuidFromString("7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D4", bare));
    EXPECT_EQ(guid, bare);
    // In order: no text, a last group of 11 digits instead of 12, a letter where the first dash
    // belongs, and a G among the hexadecimal digits.
    for (const char* bad : {"", "{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7D}",
                            "7C2D94A1X3E6F-4B50-8A1D-5F09C6E2B7D4", "{7C2D94A1-3E6F-4B50-8A1D-5F09C6E2B7DG}"})
        EXPECT_FALSE(GuidFromString(bad, guid)) << bad;
}

TEST(PropVariant, CopyIsDeepAndClearFreesIt)
{
    LONG longs[] = {1, 2, 3};
    GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // The null element shows that a vector may hold null strings: the copy must succeed and still
    // compare equal.
    BSTR words[] = {SysAllocString(L"a"), nullptr};
    struct Case
    {
        const char* name;
        PROPVARIANT value;
    } cases[4];
    for (auto& c : cases)
        PropVariantInit(&c.value);
    cases[0].name = "string";
    cases[0].value.vt = VT_BSTR;
    cases[0].value.bstrVal = SysAllocString(L"Server IP Address");
    cases[1].name = "guid";
    cases[1].value.vt = VT_CLSID;
    cases[1].value.puuid = &guid;
    cases[2].name = "long vector";
    cases[2].value.vt = VT_VECTOR | VT_I4;
    cases[2].value.cal = {3, longs};
    cases[3].name = "string vector";
    cases[3].value.vt = VT_VECTOR | VT_BSTR;
    cases[3].value.cabstr = {2, words};

    for (auto& c : cases)
    {
        // The copy goes in uninitialised, so PropVariantCopy must treat it as output only;
        // clearing it first would free a stray pointer.
        PROPVARIANT copy;
        ASSERT_EQ(PropVariantCopy(&copy, &c.value), S_OK) << c.name;
        EXPECT_TRUE(PropVariantEqual(copy, c.value)) << c.name;
        // The value is a union. A vector holds a count followed by a pointer, which caub reads for
        // either element type; a single string or GUID holds just the pointer, which puuid reads.
        const bool vector = (c.value.vt & VT_VECTOR) != 0;
        EXPECT_NE(vector ? static_cast<void*>(copy.caub.pElems) : static_cast<void*>(copy.puuid),
                  vector ? static_cast<void*>(c.value.caub.pElems) : static_cast<void*>(c.value.puuid))
            << c.name; // storage of its own
        PropVariantClear(&copy);
        EXPECT_EQ(copy.vt, VT_EMPTY);
    }
    // The sources are freed by hand. PropVariantClear on them would try to free guid, longs and
    // words, which live on the stack.
    SysFreeString(cases[0].value.bstrVal);
    SysFreeString(words[0]);
}

TEST(PropVariant, CopyRefusesUnknownTypes)
{
    PROPVARIANT value;
    PropVariantInit(&value);
    value.vt = 999;
    PROPVARIANT copy;
    EXPECT_EQ(PropVariantCopy(&copy, &value), E_INVALIDARG);
    // After a refusal the copy is VT_EMPTY rather than half filled, so a caller can still clear
    // it.
    EXPECT_EQ(copy.vt, VT_EMPTY);
}

TEST(StringCopy, CutsAndReportsShortBuffers)
{
    wchar_t buffer[4];
    // Four places hold three characters and the terminator: "abc" just fits, while "abcd" is cut
    // to "abc" and reported.
    EXPECT_EQ(StringCchCopyW(buffer, 4, L"abc"), S_OK);
    EXPECT_EQ(std::wcscmp(buffer, L"abc"), 0);
    EXPECT_EQ(StringCchCopyW(buffer, 4, L"abcd"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wcscmp(buffer, L"abc"), 0);
    // With a capacity of 0 there is no room even for a terminator, so this is a bad parameter and
    // not a short buffer.
    EXPECT_EQ(StringCchCopyW(buffer, 0, L"a"), STRSAFE_E_INVALID_PARAMETER);

    wchar_t name[8];
    // The full text "0000\Flat" has 9 characters; 8 places leave 7 of them, "0000\Fl", plus the
    // terminator.
    EXPECT_EQ(StringCchPrintfW(name, 8, "%ws\\%ws", L"0000", L"Flat"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::wcscmp(name, L"0000\\Fl"), 0);
    EXPECT_EQ(StringCchPrintfW(name, 8, "%ws\\%ws", L"0", L"Feed"), S_OK);
    EXPECT_EQ(std::wcscmp(name, L"0\\Feed"), 0);
}

TEST(StringTable, LoadsAndCutsToTheBuffer)
{
    static const StringResource table[] = {{200, L"Device connected"}, {201, L"Device disconnected"}};
    // The address of a local variable serves as a module handle that no other live object shares;
    // its value is never used.
    int marker = 0;
    HINSTANCE module = &marker;
    RegisterModuleStrings(module, table, 2);
    wchar_t buffer[260];
    EXPECT_EQ(LoadStringW(module, 201, buffer, 260), 19);
    EXPECT_EQ(std::wcscmp(buffer, L"Device disconnected"), 0);
    // The size counts the terminator but the result does not: 7 places give the 6 characters of
    // "Device".
    EXPECT_EQ(LoadStringW(module, 200, buffer, 7), 6);
    EXPECT_EQ(std::wcscmp(buffer, L"Device"), 0);
    // An unknown id, a null module and a module already unregistered all answer 0, the same as no
    // text.
    EXPECT_EQ(LoadStringW(module, 999, buffer, 260), 0);
    EXPECT_EQ(LoadStringW(nullptr, 200, buffer, 260), 0);
    UnregisterModuleStrings(module);
    EXPECT_EQ(LoadStringW(module, 200, buffer, 260), 0);
    EXPECT_NE(ModuleHandleOf(reinterpret_cast<const void*>(&LoadStringW)), nullptr);
}

TEST(Streams, MemoryAndFileStreamsReadBackWhatWasWritten)
{
    const std::string folder = kvntest::MakeTempDir("streams");
    IStream* memory = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &memory), S_OK);
    IStream* file = nullptr;
    ASSERT_EQ(CreateFileStream(folder + "/data.bin", STGM_CREATE | STGM_READWRITE, &file), S_OK);
    // Both kinds of stream go through the same steps, so a caller can use either one through
    // IStream.
    for (IStream* stream : {memory, file})
    {
        ULONG written = 0;
        ASSERT_EQ(stream->Write("0123456789", 10, &written), S_OK);
        EXPECT_EQ(written, 10u);
        ULONGLONG position = 0;
        // Four back from the end of 10 bytes is position 6, which leaves "6789" to read.
        ASSERT_EQ(stream->Seek(-4, STREAM_SEEK_END, &position), S_OK);
        EXPECT_EQ(position, 6u);
        char buffer[8] = {};
        ULONG read = 0;
        // Only 4 of the 8 bytes asked for are left. That is still S_OK, so callers must go by the
        // count.
        ASSERT_EQ(stream->Read(buffer, 8, &read), S_OK);
        EXPECT_EQ(std::string(buffer, read), "6789");
        EXPECT_EQ(stream->Seek(-1, STREAM_SEEK_SET, nullptr), STG_E_INVALIDFUNCTION);
        STATSTG stat{};
        ASSERT_EQ(stream->Stat(&stat, 0), S_OK);
        EXPECT_EQ(stat.cbSize, 10u);
    }
    std::vector<BYTE> bytes;
    ASSERT_EQ(GetMemoryStreamBytes(memory, bytes), S_OK);
    EXPECT_EQ(bytes.size(), 10u);
    // Only a memory stream can hand out its bytes this way; a file stream is refused.
    EXPECT_EQ(GetMemoryStreamBytes(file, bytes), E_INVALIDARG);
    // Both streams are released before the file is read by name, so the check sees what stays on
    // disk.
    memory->Release();
    file->Release();
    EXPECT_EQ(kvntest::ReadFile(folder + "/data.bin"), "0123456789");

    IStream* missing = nullptr;
    EXPECT_EQ(CreateFileStream(folder + "/none.bin", STGM_READ, &missing), STG_E_FILENOTFOUND);
    EXPECT_EQ(missing, nullptr);
}

// A memory stream grows without clearing what it never handed out, so the
// bytes it must show as zero are the ones written before a shrink or
// skipped by a seek past the end.
TEST(Streams, MemoryStreamShowsZeroWhereNothingWasWrittenSinceItGrew)
{
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    // Takes the stream's whole content whatever its position. The string is built from a range, so
    // zero bytes do not end it.
    auto contents = [stream]
    {
        std::vector<BYTE> bytes;
        EXPECT_EQ(GetMemoryStreamBytes(stream, bytes), S_OK);
        return std::string(bytes.begin(), bytes.end());
    };
    ULONG written = 0;
    ASSERT_EQ(stream->Write("abcdef", 6, &written), S_OK);
    // Shrinking to 2 and growing to 5 would bring "cde" back if the old bytes were not cleared.
    ASSERT_EQ(stream->SetSize(2), S_OK);
    ASSERT_EQ(stream->SetSize(5), S_OK);
    EXPECT_EQ(contents(), std::string("ab\0\0\0", 5));
    // The size is 5, so writing at 8 skips bytes 5 to 7. They must read as zero, and the size
    // becomes 10.
    ASSERT_EQ(stream->Seek(8, STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(stream->Write("xy", 2, &written), S_OK);
    EXPECT_EQ(contents(), std::string("ab\0\0\0\0\0\0xy", 10));

    // Large enough to be moved and regrown several times: every byte kept.
    std::string large;
    // The pattern repeats every 251 bytes, which does not divide the 65536-byte pieces, so a piece
    // that lands in the wrong place shows up.
    for (int i = 0; i < (5 << 20) + 333; ++i)
        large.push_back(static_cast<char>(i * 7 % 251));
    ASSERT_EQ(stream->SetSize(0), S_OK);
    // The position stood at 10 after the last write; without this seek the data could start there,
    // behind a gap.
    ASSERT_EQ(stream->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
    for (std::size_t at = 0; at < large.size(); at += 65536)
    {
        // The size is 80 full pieces and 333 bytes, so the last write is a short one.
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(65536, large.size() - at));
        ASSERT_EQ(stream->Write(large.data() + at, piece, &written), S_OK);
        ASSERT_EQ(written, piece);
    }
    // EXPECT_TRUE keeps a failure from printing two strings of five megabytes.
    EXPECT_TRUE(contents() == large);
    ASSERT_EQ(stream->SetSize(100), S_OK);
    ASSERT_EQ(stream->SetSize(200), S_OK);
    EXPECT_TRUE(contents() == large.substr(0, 100) + std::string(100, '\0'));
    // From 150 to the size of 200 there are 50 bytes, so a request for 60 comes back short, and
    // with zeros only.
    ASSERT_EQ(stream->Seek(150, STREAM_SEEK_SET, nullptr), S_OK);
    char back[60] = {};
    ULONG read = 0;
    ASSERT_EQ(stream->Read(back, sizeof back, &read), S_OK);
    EXPECT_EQ(read, 50u);
    EXPECT_EQ(std::string(back, read), std::string(50, '\0'));
    stream->Release();
}

TEST(UniqueFile, CreatesDistinctOwnerOnlyFiles)
{
    const std::string folder = kvntest::MakeTempDir("unique");
    const std::string first = MakeUniqueFile(folder, "KVNscan");
    const std::string second = MakeUniqueFile(folder, "KVN");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(first.substr(folder.size() + 1, 3), "KVN");
    struct stat info;
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    // The mode must be exactly 0600: the owner may read and write, group and others may do
    // nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(MakeUniqueFile(folder + "/missing", "KVN").empty());

    wchar_t name[MAX_PATH];
    const std::wstring wideFolder = Utf8ToWide(folder);
    // With 0 the function picks a number and returns it; a number given by the caller is used as
    // it is, so 0x1A becomes "001A" in the name.
    EXPECT_NE(GetTempFileNameW(wideFolder.c_str(), L"KVN", 0, name), 0u);
    EXPECT_EQ(GetTempFileNameW(wideFolder.c_str(), L"KVN", 0x1A, name), 0x1Au);
    EXPECT_EQ(WideToUtf8(name), folder + "/KVN001A.tmp");
}

} // namespace

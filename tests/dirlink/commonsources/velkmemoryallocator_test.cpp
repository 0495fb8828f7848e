// The allocator of the server-access API's records: every record it builds is
// zero-filled, every free releases all the blocks the matching allocation and
// its filling took, and an allocation that runs out of memory half-way leaves
// nothing behind.

#include "dirlink/commonsources/velkmemoryallocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace
{

// Counts the blocks alive and where each was asked for; can refuse the n-th
// block to stand for an exhausted heap.
class TrackingAllocator : public VelkMemoryAllocator
{
public:
    // Relies on the base class building its records through this virtual call; that is how the
    // tests can see and refuse blocks the allocator asks for itself.
    void* AllocateBlock(size_t size, const char* file, int line) override
    {
        // The count moves only while a refusal is armed, and the test is for equality, so one
        // block fails and later ones succeed. After RefuseBlock(2) the calls count 1, 2, 3 and
        // just the second returns null. A refused block enters neither m_live nor m_sources.
        if (m_refuseAt > 0 && ++m_count == m_refuseAt)
            return nullptr;
        void* block = VelkMemoryAllocator::AllocateBlock(size, file, line);
        m_live.insert(block);
        // A null file becomes an empty text, since std::string must not be built from a null
        // pointer.
        m_sources.push_back(std::string(file ? file : "") + ":" + std::to_string(line));
        return block;
    }
    void FreeBlock(void* block) override
    {
        // Null leaves before the lookup, so freeing a pointer that was never filled does not count
        // as a stray free.
        if (!block)
            return;
        // erase returns 1 for a live block and 0 for an unknown one. The entry goes before the
        // memory does, because the heap may hand out the same address again.
        EXPECT_EQ(m_live.erase(block), 1u) << "a block freed twice or never allocated here";
        VelkMemoryAllocator::FreeBlock(block);
    }

    size_t Live() const { return m_live.size(); }
    const std::vector<std::string>& Sources() const { return m_sources; }
    // The n-th block from now on fails (1: the next one).
    void RefuseBlock(int n)
    {
        // Restarting the count makes n relative to this call, so one allocator can be armed
        // several times in a test. 0 disarms it.
        m_refuseAt = n;
        m_count = 0;
    }

private:
    std::set<void*> m_live;
    // Grows in allocation order and is not trimmed by frees, so back() is the latest block
    // granted.
    std::vector<std::string> m_sources;
    int m_refuseAt = 0;
    int m_count = 0;
};

// Reads size bytes from the block, which must be at least that long; a size of 0 gives true.
bool AllZero(const void* block, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Each record built, filled as its users fill it, and freed again: nothing
// stays allocated.
TEST(VelkMemoryAllocator, EveryFreeReleasesWhatTheRecordHolds)
{
    struct Case
    {
        const char* name;
        // An ASSERT that fails inside the function ends that function alone; the loop below still
        // checks the allocator and goes on to the next case.
        std::function<void(TrackingAllocator&)> buildAndFree;
    };
    const Case cases[] = {
        {"string list with texts",
         [](TrackingAllocator& a)
         {
             VelkStringList* list = a.AllocateStringList(3, VELK_HERE);
             ASSERT_TRUE(list);
             ASSERT_EQ(list->count, 3);
             // The texts must come from the same allocator, as the list's free releases them
             // through FreeBlock. Slot 1 stays null, so the free also meets a gap.
             list->items[0] = a.DuplicateString("one", VELK_HERE);
             list->items[2] = a.DuplicateString("three", VELK_HERE);
             a.FreeStringList(list);
             EXPECT_EQ(list, nullptr);
         }},
        {"empty string list",
         [](TrackingAllocator& a)
         {
             // A count of 0 still yields a record, which has to be freed although it has no items.
             VelkStringList* list = a.AllocateStringList(0, VELK_HERE);
             ASSERT_TRUE(list);
             EXPECT_EQ(list->items, nullptr);
             a.FreeStringList(list);
         }},
        {"small value",
         [](TrackingAllocator& a)
         {
             VelkValue* value = a.AllocateValue(1, VELK_HERE);
             ASSERT_TRUE(value);
             EXPECT_TRUE(value->small && !value->large);
             a.FreeValue(value);
         }},
        {"large value",
         [](TrackingAllocator& a)
         {
             VelkValue* value = a.AllocateValue(2, VELK_HERE);
             ASSERT_TRUE(value);
             EXPECT_TRUE(!value->small && value->large);
             a.FreeValue(value);
         }},
        {"pointer array with blocks",
         [](TrackingAllocator& a)
         {
             VelkPointerArray* array = a.AllocatePointerArray(2, VELK_HERE);
             ASSERT_TRUE(array);
             ASSERT_EQ(array->count, 2);
             array->pointers[0] = a.AllocateSmallRecord(VELK_HERE);
             array->pointers[1] = a.AllocateRecord24(VELK_HERE);
             a.FreePointerArray(array);
         }},
        {"pointer array of a negative count",
         [](TrackingAllocator& a)
         {
             // A negative count is taken as 0 instead of failing, and the record still needs its
             // free.
             VelkPointerArray* array = a.AllocatePointerArray(-4, VELK_HERE);
             ASSERT_TRUE(array);
             EXPECT_EQ(array->count, 0);
             a.FreePointerArray(array);
         }},
        {"pointer array only if any",
         [](TrackingAllocator& a)
         {
             VelkPointerArray* none = a.AllocatePointerArrayIfAny(0, VELK_HERE);
             ASSERT_TRUE(none);
             EXPECT_EQ(none->pointers, nullptr);
             a.FreePointerArray(none);
             VelkPointerArray* some = a.AllocatePointerArrayIfAny(3, VELK_HERE);
             ASSERT_TRUE(some);
             EXPECT_EQ(some->count, 3);
             a.FreePointerArray(some);
         }},
        {"record array with item data",
         [](TrackingAllocator& a)
         {
             // The array itself lives on the stack: the Init call fills it in place, and the free
             // releases what it points to and resets it, without freeing the struct.
             VelkRecordArray array{};
             ASSERT_TRUE(a.InitRecordArray(array, 2, VELK_HERE));
             array.items[1].data = a.DuplicateString("data", VELK_HERE);
             array.reserved = a.AllocateRecord24(VELK_HERE);
             a.FreeRecordArray(array);
             EXPECT_EQ(array.items, nullptr);
             EXPECT_EQ(array.count, 0);
         }},
        {"list of record lists, each with items and extras",
         [](TrackingAllocator& a)
         {
             VelkPointerArray* lists = a.AllocatePointerArray(2, VELK_HERE);
             ASSERT_TRUE(lists);
             for (int i = 0; i < 2; ++i)
             {
                 VelkRecordList* list = a.AllocateRecordList(2, VELK_HERE);
                 ASSERT_TRUE(list);
                 list->reserved = a.AllocateSmallRecord2(VELK_HERE);
                 // A scratch holder: its items and count pass to the list's first item below,
                 // which then owns them. Freeing inner as well would release the same blocks
                 // twice.
                 VelkRecordArray inner{};
                 ASSERT_TRUE(a.InitRecordArray(inner, 1, VELK_HERE));
                 inner.items[0].data = a.DuplicateString("x", VELK_HERE);
                 list->items[0].items = inner.items;
                 list->items[0].count = inner.count;
                 // The second item gets an extra but no items, so the free meets both kinds of
                 // half-filled item.
                 list->items[1].extra = a.AllocateRecord24(VELK_HERE);
                 lists->pointers[i] = list;
             }
             a.FreeListOfRecordLists(lists);
         }},
        {"name and value list",
         [](TrackingAllocator& a)
         {
             VelkoraAttributes* list = a.AllocateNameValueList(2, VELK_HERE);
             ASSERT_TRUE(list);
             ASSERT_EQ(list->count, 2);
             list->names[0] = a.DuplicateString("N_PAGES", VELK_HERE);
             list->values[0] = a.DuplicateString("3", VELK_HERE);
             list->names[1] = a.DuplicateString("FILENAME", VELK_HERE);
             // With false the names, values and texts go and the record is left empty; the second
             // call, with true, shows that an emptied record can be freed again.
             a.FreeNameValueList(list, false);
             ASSERT_TRUE(list) << "the record stays unless asked";
             EXPECT_EQ(list->count, 0);
             EXPECT_EQ(list->names, nullptr);
             a.FreeNameValueList(list, true);
             EXPECT_EQ(list, nullptr);
         }},
        {"job records with their attributes",
         [](TrackingAllocator& a)
         {
             VelkoraJobList* jobs = a.AllocateJobRecordArray(2, VELK_HERE);
             ASSERT_TRUE(jobs);
             ASSERT_EQ(jobs->count, 2);
             // The attributes are part of the entry, so they are filled in place. Entry 0 keeps
             // its zeroed attributes, which the free must accept.
             ASSERT_TRUE(a.InitNameValueList(jobs->entries[1].attributes, 1, VELK_HERE));
             jobs->entries[1].attributes.names[0] = a.DuplicateString("FILENAME", VELK_HERE);
             jobs->entries[1].attributes.values[0] = a.DuplicateString("scan.pdf", VELK_HERE);
             a.FreeJobRecordArray(jobs);
             EXPECT_EQ(jobs, nullptr);
         }},
    };
    for (const Case& c : cases)
    {
        // A new allocator per case keeps one case's leak from being counted against the next.
        TrackingAllocator allocator;
        c.buildAndFree(allocator);
        EXPECT_EQ(allocator.Live(), 0u) << c.name;
    }
}

TEST(VelkMemoryAllocator, RecordsAreZeroFilledAndTextsCopied)
{
    TrackingAllocator a;
    void* small = a.AllocateSmallRecord(VELK_HERE);
    void* record = a.AllocateRecord24(VELK_HERE);
    EXPECT_TRUE(AllZero(small, 32));
    EXPECT_TRUE(AllZero(record, 24));
    VelkoraJobList* jobs = a.AllocateJobRecordArray(3, VELK_HERE);
    ASSERT_TRUE(jobs);
    EXPECT_TRUE(AllZero(jobs->entries, 3 * sizeof(VelkoraJobEntry)));

    const char* text = "Invoice";
    char* copy = a.DuplicateString(text, VELK_HERE);
    ASSERT_TRUE(copy);
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, text);
    // "Invoice" has 7 characters: the comparison above covers the zero at index 7, and this one
    // checks index 8.
    EXPECT_EQ(copy[std::strlen(text) + 1], '\0') << "two terminating bytes";
    EXPECT_EQ(a.DuplicateString(nullptr, VELK_HERE), nullptr);

    // Each block names the line that asked for it.
    const std::string here = std::string(__FILE__) + ":" + std::to_string(__LINE__ + 1);
    void* traced = a.AllocateRecord24(VELK_HERE);
    // The allocation above must stay on the line directly after the one that builds the expected
    // text, which uses __LINE__ + 1; even a comment between them would break this match.
    EXPECT_EQ(a.Sources().back(), here);

    a.FreeIfSet(nullptr);
    // No record owns these blocks, so they are freed one by one. The cast gives the list a single
    // element type.
    for (void* block : {small, record, traced, static_cast<void*>(copy)})
        a.FreeIfSet(block);
    a.FreeJobRecordArray(jobs);
    EXPECT_EQ(a.Live(), 0u);
}

// An allocation that fails part-way hands back nothing and keeps nothing.
TEST(VelkMemoryAllocator, AFailedAllocationLeavesNothingBehind)
{
    // The list takes at least three blocks: if it took two, the third refusal would never strike
    // and the result would not be null.
    for (int refused = 1; refused <= 3; ++refused)
    {
        TrackingAllocator a;
        a.RefuseBlock(refused);
        VelkoraAttributes* list = a.AllocateNameValueList(4, VELK_HERE);
        EXPECT_EQ(list, nullptr) << "block " << refused << " refused";
        EXPECT_EQ(a.Live(), 0u) << "block " << refused << " refused";
    }
    TrackingAllocator a;
    VelkoraAttributes attributes{};
    // The first block is granted and the second refused, so the call has to give back the first
    // and leave the caller's struct empty.
    a.RefuseBlock(2);
    EXPECT_FALSE(a.InitNameValueList(attributes, 2, VELK_HERE));
    EXPECT_EQ(attributes.count, 0);
    EXPECT_EQ(attributes.names, nullptr);
    EXPECT_EQ(attributes.values, nullptr);
    EXPECT_EQ(a.Live(), 0u);

    a.RefuseBlock(1);
    VelkRecordArray array{};
    EXPECT_FALSE(a.InitRecordArray(array, 2, VELK_HERE));
    EXPECT_EQ(array.count, 0);
    // Unlike the name and value list, a string list whose item block is refused still comes back,
    // with a count of 0 instead of 2, and the caller must free it.
    a.RefuseBlock(2);
    VelkStringList* strings = a.AllocateStringList(2, VELK_HERE);
    ASSERT_TRUE(strings);
    EXPECT_EQ(strings->count, 0) << "no items: no count";
    a.FreeStringList(strings);
    EXPECT_EQ(a.Live(), 0u);
}

} // namespace

#pragma once

// Builds and frees the server-access API's data structures. Every allocating
// member passes the caller's source position on to Allocate, so that an
// allocator over the API's own heap can report where a block came from.
// All records are zero-filled when allocated.

#include <velkora/velkora.h>

#include <cstddef>
#include <cstdint>

// A counted list of texts.
struct VelkStringList
{
    char** items;
    int32_t count;
};

// A value of one of two kinds: kind 1 fills `small` (16 bytes), any other
// kind fills `large` (32 bytes).
struct VelkValue
{
    void* small;
    void* large;
};

// A counted array of pointers to blocks.
struct VelkPointerArray
{
    void** pointers;
    int32_t count;
};

// A 16-byte item of a record array; `data` is owned by the item.
struct VelkRecordItem
{
    void* data;
    int64_t size;
};

struct VelkRecordArray
{
    void* reserved;
    VelkRecordItem* items;
    int32_t count;
};

// A 24-byte item of a record list; each holds a record array of its own.
struct VelkRecordListItem
{
    VelkRecordItem* items;
    int32_t count;
    int32_t reserved;
    void* extra;
};

struct VelkRecordList
{
    void* reserved;
    VelkRecordListItem* items;
    int32_t count;
};

static_assert(sizeof(VelkRecordItem) == 16, "record items are 16 bytes");
static_assert(sizeof(VelkRecordListItem) == 24, "record list items are 24 bytes");

#define VELK_HERE __FILE__, __LINE__

class VelkMemoryAllocator
{
public:
    virtual ~VelkMemoryAllocator() = default;

    // The heap behind every other member; the base uses the general heap.
    virtual void* AllocateBlock(size_t size, const char* file, int line);
    virtual void FreeBlock(void* block);

    // A copy of a text in a block of its length plus 2 bytes (null for null).
    virtual char* DuplicateString(const char* text, const char* file, int line);

    virtual VelkStringList* AllocateStringList(int32_t count, const char* file, int line);
    virtual void FreeStringList(VelkStringList*& list);

    virtual VelkValue* AllocateValue(int kind, const char* file, int line);
    virtual void FreeValue(VelkValue* value);

    virtual void* AllocateSmallRecord(const char* file, int line);  // 32 zero bytes
    virtual void* AllocateSmallRecord2(const char* file, int line); // 32 zero bytes

    // Slot 9 always allocates the array; slot 17 only for a positive count.
    virtual VelkPointerArray* AllocatePointerArray(int32_t count, const char* file, int line);
    virtual void FreePointerArray(VelkPointerArray* array);

    virtual void* AllocateRecord24(const char* file, int line); // 24 zero bytes
    virtual void FreeIfSet(void* block);

    virtual bool InitRecordArray(VelkRecordArray& array, int32_t count, const char* file, int line);
    virtual void FreeRecordArray(VelkRecordArray& array);

    virtual VelkRecordList* AllocateRecordList(int32_t count, const char* file, int line);
    virtual void FreeRecordList(VelkRecordList* list);

    virtual VelkPointerArray* AllocatePointerArrayIfAny(int32_t count, const char* file, int line);

    // An array of record lists: each element is freed with FreeRecordList.
    virtual void FreeListOfRecordLists(VelkPointerArray* lists);

    // Name/value lists as the API's data calls take them.
    virtual VelkoraAttributes* AllocateNameValueList(int32_t count, const char* file, int line);
    virtual bool InitNameValueList(VelkoraAttributes& list, int32_t count, const char* file, int line);
    // Clears the list; with freeRecord also frees the record and nulls the pointer.
    virtual void FreeNameValueList(VelkoraAttributes*& list, bool freeRecord);
    virtual void ClearNameValueList(VelkoraAttributes& list);

    // Job records of 128 bytes, as listings hold them.
    virtual VelkoraJobList* AllocateJobRecordArray(int32_t count, const char* file, int line);
    virtual void FreeJobRecordArray(VelkoraJobList*& list);

protected:
    void* Zeroed(size_t size, const char* file, int line);
};

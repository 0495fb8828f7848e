/*
 * Allocates and frees the counted records of the API: string lists, pointer arrays, record lists,
 * name/value lists and job lists. Requests for memory run through Zeroed to the virtual
 * AllocateBlock and releases end in the virtual FreeBlock, so a derived class moves the whole
 * family to another heap by overriding those two. A list is built header first, then its item
 * array, and its count turns nonzero only once that array exists, so the matching free method can
 * walk a half-built list. Array slots start out null; whatever a caller stores in them belongs to
 * the list and has to come from the same heap.
 */
#include "dirlink/commonsources/velkmemoryallocator.h"

#include <cstdlib>
#include <cstring>

void* VelkMemoryAllocator::AllocateBlock(size_t size, const char*, int)
{
    // malloc(0) may return null, which the callers would take for a failure, so an empty request
    // asks for one byte.
    return std::malloc(size == 0 ? 1 : size);
}

void VelkMemoryAllocator::FreeBlock(void* block)
{
    // Null is accepted here, and the free methods below pass it for fields that were not filled;
    // an override has to accept it too.
    std::free(block);
}

void* VelkMemoryAllocator::Zeroed(size_t size, const char* file, int line)
{
    void* block = AllocateBlock(size, file, line);
    if (block)
        std::memset(block, 0, size);
    return block;
}

char* VelkMemoryAllocator::DuplicateString(const char* text, const char* file, int line)
{
    if (!text)
        return nullptr;
    const size_t length = std::strlen(text);
    // The zero fill supplies the terminator, since only the text's own bytes are copied: "abc"
    // gets a 5-byte block, 3 bytes copied and 2 left zero.
    char* copy = static_cast<char*>(Zeroed(length + 2, file, line));
    if (copy)
        std::memcpy(copy, text, length);
    return copy;
}

VelkStringList* VelkMemoryAllocator::AllocateStringList(int32_t count, const char* file, int line)
{
    auto* list = static_cast<VelkStringList*>(Zeroed(sizeof(VelkStringList), file, line));
    if (list && count > 0)
    {
        list->items = static_cast<char**>(Zeroed(sizeof(char*) * static_cast<size_t>(count), file, line));
        // If the item array can't be had, the caller still gets a list, but with count 0, so
        // compare count with the number asked for.
        list->count = list->items ? count : 0;
    }
    return list;
}

void VelkMemoryAllocator::FreeStringList(VelkStringList*& list)
{
    if (!list)
        return;
    for (int32_t i = 0; list->items && i < list->count; ++i)
        FreeBlock(list->items[i]);
    FreeBlock(list->items);
    FreeBlock(list);
    list = nullptr;
}

VelkValue* VelkMemoryAllocator::AllocateValue(int kind, const char* file, int line)
{
    auto* value = static_cast<VelkValue*>(Zeroed(sizeof(VelkValue), file, line));
    if (!value)
        return nullptr;
    // Just one of the two payloads is allocated; the other pointer stays null from the zero fill,
    // which lets FreeValue release both without knowing the kind.
    if (kind == 1)
        value->small = Zeroed(16, file, line);
    else
        value->large = Zeroed(32, file, line);
    return value;
}

void VelkMemoryAllocator::FreeValue(VelkValue* value)
{
    if (!value)
        return;
    FreeBlock(value->small);
    FreeBlock(value->large);
    FreeBlock(value);
}

void* VelkMemoryAllocator::AllocateSmallRecord(const char* file, int line)
{
    return Zeroed(32, file, line);
}
void* VelkMemoryAllocator::AllocateSmallRecord2(const char* file, int line)
{
    return Zeroed(32, file, line);
}

VelkPointerArray* VelkMemoryAllocator::AllocatePointerArray(int32_t count, const char* file, int line)
{
    auto* array = static_cast<VelkPointerArray*>(Zeroed(sizeof(VelkPointerArray), file, line));
    if (!array)
        return nullptr;
    // A negative count is treated as 0. For -3 the array still gets a non-null one-byte block from
    // AllocateBlock, whereas AllocatePointerArrayIfAny would leave pointers null.
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    array->pointers = static_cast<void**>(Zeroed(sizeof(void*) * n, file, line));
    array->count = array->pointers ? static_cast<int32_t>(n) : 0;
    return array;
}

VelkPointerArray* VelkMemoryAllocator::AllocatePointerArrayIfAny(int32_t count, const char* file, int line)
{
    auto* array = static_cast<VelkPointerArray*>(Zeroed(sizeof(VelkPointerArray), file, line));
    if (array && count > 0)
    {
        array->pointers = static_cast<void**>(Zeroed(sizeof(void*) * static_cast<size_t>(count), file, line));
        array->count = array->pointers ? count : 0;
    }
    return array;
}

void VelkMemoryAllocator::FreePointerArray(VelkPointerArray* array)
{
    if (!array)
        return;
    for (int32_t i = 0; array->pointers && i < array->count; ++i)
        FreeBlock(array->pointers[i]);
    FreeBlock(array->pointers);
    FreeBlock(array);
}

void* VelkMemoryAllocator::AllocateRecord24(const char* file, int line)
{
    return Zeroed(24, file, line);
}

void VelkMemoryAllocator::FreeIfSet(void* block)
{
    if (block)
        FreeBlock(block);
}

bool VelkMemoryAllocator::InitRecordArray(VelkRecordArray& array, int32_t count, const char* file, int line)
{
    // The old contents are overwritten, not freed, so an array in use must go through
    // FreeRecordArray first.
    array.reserved = nullptr;
    array.items = nullptr;
    array.count = 0;
    if (count <= 0)
        return true;
    array.items =
        static_cast<VelkRecordItem*>(Zeroed(sizeof(VelkRecordItem) * static_cast<size_t>(count), file, line));
    if (!array.items)
        return false;
    array.count = count;
    return true;
}

void VelkMemoryAllocator::FreeRecordArray(VelkRecordArray& array)
{
    for (int32_t i = 0; array.items && i < array.count; ++i)
        FreeBlock(array.items[i].data);
    FreeBlock(array.items);
    FreeBlock(array.reserved);
    // The struct itself belongs to the caller; resetting it makes a second call harmless, as there
    // is nothing left to walk.
    array = VelkRecordArray{};
}

VelkRecordList* VelkMemoryAllocator::AllocateRecordList(int32_t count, const char* file, int line)
{
    auto* list = static_cast<VelkRecordList*>(Zeroed(sizeof(VelkRecordList), file, line));
    if (list && count > 0)
    {
        list->items = static_cast<VelkRecordListItem*>(
            Zeroed(sizeof(VelkRecordListItem) * static_cast<size_t>(count), file, line));
        list->count = list->items ? count : 0;
    }
    return list;
}

void VelkMemoryAllocator::FreeRecordList(VelkRecordList* list)
{
    if (!list)
        return;
    FreeBlock(list->reserved);
    for (int32_t i = 0; list->items && i < list->count; ++i)
    {
        // A list item holds its items and count without the reserved pointer of VelkRecordArray,
        // so a temporary with a null there lets FreeRecordArray do the work. The temporary is what
        // gets reset, not the list item.
        VelkRecordArray inner{nullptr, list->items[i].items, list->items[i].count};
        FreeRecordArray(inner);
        FreeBlock(list->items[i].extra);
    }
    FreeBlock(list->items);
    FreeBlock(list);
}

void VelkMemoryAllocator::FreeListOfRecordLists(VelkPointerArray* lists)
{
    if (!lists)
        return;
    for (int32_t i = 0; lists->pointers && i < lists->count; ++i)
        FreeRecordList(static_cast<VelkRecordList*>(lists->pointers[i]));
    FreeBlock(lists->pointers);
    FreeBlock(lists);
}

VelkoraAttributes* VelkMemoryAllocator::AllocateNameValueList(int32_t count, const char* file, int line)
{
    auto* list = static_cast<VelkoraAttributes*>(Zeroed(sizeof(VelkoraAttributes), file, line));
    if (list && !InitNameValueList(*list, count, file, line))
    {
        // InitNameValueList has already released its arrays on failure, so only the record
        // remains.
        FreeBlock(list);
        return nullptr;
    }
    return list;
}

bool VelkMemoryAllocator::InitNameValueList(VelkoraAttributes& list, int32_t count, const char* file,
                                            int line)
{
    list.names = nullptr;
    list.values = nullptr;
    list.count = 0;
    if (count <= 0)
        return true;
    list.names = static_cast<char**>(Zeroed(sizeof(char*) * static_cast<size_t>(count), file, line));
    list.values = static_cast<char**>(Zeroed(sizeof(char*) * static_cast<size_t>(count), file, line));
    if (!list.names || !list.values)
    {
        // One of the two arrays may exist here. count is still 0, so clearing skips the slots and
        // frees just the arrays.
        ClearNameValueList(list);
        return false;
    }
    list.count = count;
    return true;
}

void VelkMemoryAllocator::ClearNameValueList(VelkoraAttributes& list)
{
    for (int32_t i = 0; i < list.count; ++i)
    {
        if (list.names)
            FreeBlock(list.names[i]);
        if (list.values)
            FreeBlock(list.values[i]);
    }
    FreeBlock(list.names);
    FreeBlock(list.values);
    list.names = nullptr;
    list.values = nullptr;
    list.count = 0;
}

void VelkMemoryAllocator::FreeNameValueList(VelkoraAttributes*& list, bool freeRecord)
{
    if (!list)
        return;
    ClearNameValueList(*list);
    if (freeRecord)
    {
        FreeBlock(list);
        list = nullptr;
    }
}

VelkoraJobList* VelkMemoryAllocator::AllocateJobRecordArray(int32_t count, const char* file, int line)
{
    auto* list = static_cast<VelkoraJobList*>(Zeroed(sizeof(VelkoraJobList), file, line));
    if (list && count > 0)
    {
        list->entries = static_cast<VelkoraJobEntry*>(
            Zeroed(sizeof(VelkoraJobEntry) * static_cast<size_t>(count), file, line));
        list->count = list->entries ? count : 0;
    }
    return list;
}

void VelkMemoryAllocator::FreeJobRecordArray(VelkoraJobList*& list)
{
    if (!list)
        return;
    for (int32_t i = 0; list->entries && i < list->count; ++i)
    {
        VelkoraAttributes* attributes = &list->entries[i].attributes;
        // The attributes are embedded in the entry rather than allocated alone, so the record must
        // not be freed: false clears the contents, and the entries block goes as a whole below.
        FreeNameValueList(attributes, false);
    }
    FreeBlock(list->entries);
    FreeBlock(list);
    list = nullptr;
}

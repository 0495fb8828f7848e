#pragma once

// A growable array of plain records, copied by value: a count, a capacity
// that grows in whole steps (10 elements unless told otherwise) and one
// block of contiguous storage. Emptying keeps the storage, so pointers
// handed out stay valid while the array is refilled; Destroy frees it.

#include "platform/com/taskmemory.h"

#include <cstring>
#include <type_traits>

template <class T>
class GrowableArray
{
    static_assert(std::is_trivially_copyable<T>::value, "plain records only");

public:
    explicit GrowableArray(int step = 10) : m_step(step > 0 ? step : 10) {}
    ~GrowableArray() { Destroy(); }
    GrowableArray(const GrowableArray&) = delete;
    GrowableArray& operator=(const GrowableArray&) = delete;

    int Size() const { return m_count; }
    int Capacity() const { return m_capacity; }
    T* Data() { return m_data; }
    const T* Data() const { return m_data; }
    T& operator[](int index) { return m_data[index]; }
    const T& operator[](int index) const { return m_data[index]; }

    // The new element's index, or -1 when storage could not be had.
    int Append(const T& element) { return Insert(m_count, element); }
    int Insert(int index, const T& element)
    {
        if (index < 0 || index > m_count)
            return -1;
        if (!Grow(m_count + 1))
            return -1;
        if (index < m_count)
            std::memmove(static_cast<void*>(m_data + index + 1), m_data + index,
                         sizeof(T) * (m_count - index));
        m_data[index] = element;
        ++m_count;
        return index;
    }
    bool RemoveAt(int index)
    {
        if (index < 0 || index >= m_count)
            return false;
        std::memmove(static_cast<void*>(m_data + index), m_data + index + 1,
                     sizeof(T) * (m_count - index - 1));
        --m_count;
        return true;
    }
    // Count to 0; the storage stays.
    void RemoveAll() { m_count = 0; }
    void Destroy()
    {
        CoTaskMemFree(m_data);
        m_data = nullptr;
        m_count = 0;
        m_capacity = 0;
    }
    int Find(const T& element) const
    {
        for (int i = 0; i < m_count; ++i)
        {
            if (std::memcmp(&m_data[i], &element, sizeof(T)) == 0)
                return i;
        }
        return -1;
    }

private:
    bool Grow(int needed)
    {
        if (needed <= m_capacity)
            return true;
        const int oldCapacity = m_capacity;
        int capacity = m_capacity;
        while (capacity < needed)
            capacity += m_step;
        T* data = static_cast<T*>(CoTaskMemAlloc(sizeof(T) * static_cast<std::size_t>(capacity)));
        if (!data)
        {
            m_capacity = oldCapacity;
            return false;
        }
        if (m_count > 0)
            std::memcpy(static_cast<void*>(data), m_data, sizeof(T) * m_count);
        CoTaskMemFree(m_data);
        m_data = data;
        m_capacity = capacity;
        return true;
    }

    int m_step;
    int m_count = 0;
    int m_capacity = 0;
    T* m_data = nullptr;
};

// What component objects share of their IUnknown: reference counting (the
// counts AddRef and Release answer, deletion at the last release - once,
// through any interface, with the object's own destructor - and counts
// shared by threads) and QueryInterface answered from a table.

#include "platform/com/refcounted.h"
#include "platform/com/unknown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace
{

const IID IID_IFirst = {0x1E000001, 0x0001, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};
const IID IID_ISecond = {0x1E000002, 0x0001, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};
const IID IID_IOther = {0x1E000003, 0x0001, 0x0001, {1, 2, 3, 4, 5, 6, 7, 8}};

class IFirst : public IUnknown
{
public:
    virtual int First() = 0;

protected:
    ~IFirst() = default;
};

class ISecond : public IUnknown
{
public:
    virtual int Second() = 0;

protected:
    ~ISecond() = default;
};

// Counts its destructions; its destructor is private, as a component
// object's is, so only its last Release can delete it.
class Probe final : public RefCounted<IFirst, ISecond>
{
public:
    explicit Probe(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    int First() override { return 1; }
    int Second() override { return 2; }

private:
    ~Probe() override { ++m_destroyed; }
    std::atomic<int>& m_destroyed;
    // Something for AddressSanitizer to see freed with the object.
    std::vector<int> m_payload = std::vector<int>(64, 7);
};

// Lives on the stack; a Release that deleted it would be caught. Its
// second interface does not start the object: a table that handed out the
// object's address instead of the interface's would be seen.
class StackProbe final : public ScopedRefCounted<IFirst, ISecond>
{
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        return QueryInterfaceFromTable(
            riid, ppv,
            {{IID_IFirst, static_cast<IFirst*>(this)}, {IID_ISecond, static_cast<ISecond*>(this)}});
    }
    int First() override { return 1; }
    int Second() override { return 2; }
};

TEST(RefCounted, CountsThroughEveryInterfaceAndDeletesOnceAtTheLastRelease)
{
    // Every step: through which interface, add or release, the count answered.
    const struct Step
    {
        bool second;
        bool add;
        ULONG expected;
    } steps[] = {
        {false, true, 2},  // one more through the first interface
        {true, true, 3},   // and through the second: one count for both
        {true, false, 2},  // the second gives back what the first took
        {false, false, 1}, // the creator's reference is the one left
        {true, true, 2},   // a reference taken through the second
        {true, false, 1},  // and given back
        {true, false, 0},  // the creator's, through the second interface
    };
    std::atomic<int> destroyed{0};
    auto* probe = new Probe(destroyed);
    IFirst* first = probe;
    ISecond* second = probe;
    EXPECT_EQ(1u, probe->References()) << "the creator's reference";
    for (std::size_t i = 0; i < std::size(steps); ++i)
    {
        const Step& step = steps[i];
        IUnknown* through = step.second ? static_cast<IUnknown*>(second) : static_cast<IUnknown*>(first);
        EXPECT_EQ(step.expected, step.add ? through->AddRef() : through->Release()) << "step " << i;
        EXPECT_EQ(step.expected == 0 ? 1 : 0, destroyed.load()) << "step " << i;
    }
}

TEST(RefCounted, ScopedObjectCountsButIsNeverDeleted)
{
    StackProbe probe;
    IFirst* first = static_cast<IFirst*>(&probe);
    EXPECT_EQ(2u, first->AddRef());
    EXPECT_EQ(1u, first->Release());
    EXPECT_EQ(0u, first->Release());
    EXPECT_EQ(0u, probe.References());
    EXPECT_EQ(1u, first->AddRef()) << "still usable: its owner decides when it goes";
    EXPECT_EQ(1, probe.First());
}

TEST(QueryInterfaceTable, HandsOutTheAskedInterfaceWithAReference)
{
    StackProbe object;
    void* const first = static_cast<IFirst*>(&object);
    void* const second = static_cast<ISecond*>(&object);
    ASSERT_NE(first, second);
    const struct Case
    {
        const char* what;
        const IID* iid;
        HRESULT expected;
        void* pointer;
    } cases[] = {
        {"the first interface", &IID_IFirst, S_OK, first},
        {"the second interface, at its own address", &IID_ISecond, S_OK, second},
        {"the unknown is the first interface", &IID_IUnknown, S_OK, first},
        {"an interface it does not have", &IID_IOther, E_NOINTERFACE, nullptr},
    };
    for (const Case& c : cases)
    {
        void* out = reinterpret_cast<void*>(0x1);
        const ULONG before = object.References();
        EXPECT_EQ(c.expected, object.QueryInterface(*c.iid, &out)) << c.what;
        EXPECT_EQ(c.pointer, out) << c.what;
        EXPECT_EQ(before + (c.expected == S_OK ? 1 : 0), object.References()) << c.what;
    }
    EXPECT_EQ(2, static_cast<ISecond*>(second)->Second());
    EXPECT_EQ(E_POINTER, object.QueryInterface(IID_IFirst, nullptr));
}

TEST(RefCount, RunsTheLastReleaseOnlyForTheLastReference)
{
    RefCount count(2);
    int last = 0;
    const auto onLast = [&last] { ++last; };
    EXPECT_EQ(3u, count.Add());
    EXPECT_EQ(2u, count.Release(onLast));
    EXPECT_EQ(1u, count.Release(onLast));
    EXPECT_EQ(0, last);
    EXPECT_EQ(0u, count.Release(onLast));
    EXPECT_EQ(1, last);
    EXPECT_EQ(0u, count.Value());
}

TEST(RefCount, AddsUnlessTheLastReferenceIsGone)
{
    RefCount count;
    EXPECT_EQ(2u, count.AddUnlessZero());
    count.Drop();
    count.Drop();
    EXPECT_EQ(0u, count.AddUnlessZero()) << "the object is going: no reference";
    EXPECT_EQ(0u, count.Value());
}

constexpr int kThreads = 8;

// Threads that add and drop references of their own while the creator's
// holds the object: no count is lost, and nothing is deleted until the
// creator lets go.
TEST(RefCountedThreads, AddAndReleaseFromManyThreadsLoseNoCount)
{
    std::atomic<int> destroyed{0};
    auto* probe = new Probe(destroyed);
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&start, probe, t]
            {
                while (!start.load())
                    std::this_thread::yield();
                IUnknown* through = t % 2 ? static_cast<IUnknown*>(static_cast<ISecond*>(probe))
                                          : static_cast<IUnknown*>(static_cast<IFirst*>(probe));
                for (int i = 0; i < 2000; ++i)
                {
                    through->AddRef();
                    through->AddRef();
                    through->Release();
                    through->Release();
                }
            });
    }
    start = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, destroyed.load());
    EXPECT_EQ(1u, probe->References());
    EXPECT_EQ(0u, static_cast<IFirst*>(probe)->Release());
    EXPECT_EQ(1, destroyed.load());
}

// Every thread holds one reference and drops it at once: each count from
// 0 to kThreads - 1 is answered exactly once, and exactly the one thread
// that answered 0 deleted the object.
TEST(RefCountedThreads, TheLastOfManyConcurrentReleasesDeletesOnce)
{
    for (int round = 0; round < 50; ++round)
    {
        std::atomic<int> destroyed{0};
        auto* probe = new Probe(destroyed);
        for (int t = 1; t < kThreads; ++t)
            probe->AddRef();
        std::atomic<int> ready{0};
        std::vector<ULONG> answers(kThreads, 99);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&ready, &answers, probe, t]
                {
                    IUnknown* through = t % 2 ? static_cast<IUnknown*>(static_cast<ISecond*>(probe))
                                              : static_cast<IUnknown*>(static_cast<IFirst*>(probe));
                    ++ready;
                    while (ready.load() < kThreads)
                        std::this_thread::yield();
                    answers[t] = through->Release();
                });
        }
        for (std::thread& thread : threads)
            thread.join();
        std::sort(answers.begin(), answers.end());
        std::vector<ULONG> expected(kThreads);
        std::iota(expected.begin(), expected.end(), 0u);
        ASSERT_EQ(expected, answers) << "round " << round;
        ASSERT_EQ(1, destroyed.load()) << "round " << round;
    }
}

} // namespace

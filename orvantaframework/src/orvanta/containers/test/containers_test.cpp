/*
 * Checks the fixed-capacity containers at their limits: what a full list, ring or slice does with
 * one more element, what an empty ring does on a pop, and what holds after a removal, a wrap or a
 * copy. Each test builds its own small container, so no state passes between tests and a handful
 * of pushes reaches the edge. Contents are mostly compared as std::vector copies, which checks
 * order and length together.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "orvanta/containers/array_list.h"
#include "orvanta/containers/ring_buffer.h"
#include "orvanta/containers/slice.h"

namespace {

using orvanta::ArrayListAlloc;
using orvanta::ConstSlice;
using orvanta::RingBufferAlloc;
using orvanta::SliceAlloc;

template <typename List>
std::vector<int> items_of(const List& list) {
    return std::vector<int>(list.begin(), list.end());
}

struct RemoveCase {
    size_t index;
    std::vector<int> want;
};
// The list holds four elements, so index 3 is the last valid one, 4 is the first past the end and
// 100 lies beyond the storage of 5 as well; the last two must change nothing.
const RemoveCase kRemoveCases[] = {
    {0, {2, 3, 4}},
    {1, {1, 3, 4}},
    {3, {1, 2, 3}},
    {4, {1, 2, 3, 4}},
    {100, {1, 2, 3, 4}},
};

TEST(ArrayList, RemoveKeepsOrderAndIgnoresIndexPastEnd) {
    for (const auto& c : kRemoveCases) {
        SCOPED_TRACE(c.index);
        ArrayListAlloc<int, 5> list;
        for (int v : {1, 2, 3, 4}) {
            ASSERT_TRUE(list.push_back(v));
        }
        list.items[4] = 99;  // beyond size: must not move into view
        list.remove(c.index);
        EXPECT_EQ(list.size, c.want.size());
        EXPECT_EQ(items_of(list), c.want);
    }
}

TEST(ArrayList, PushOnFullDropsAndSetsOverflowUntilReset) {
    ArrayListAlloc<int, 2> list;
    EXPECT_TRUE(list.push_back(1));
    EXPECT_TRUE(list.push_back(2));
    EXPECT_FALSE(list.overflow);
    EXPECT_FALSE(list.push_back(3));
    EXPECT_TRUE(list.overflow);
    EXPECT_EQ(items_of(list), (std::vector<int>{1, 2}));
    list.remove(0);
    EXPECT_TRUE(list.overflow) << "only reset clears the overflow";
    list.reset();
    EXPECT_EQ(list.size, 0u);
    EXPECT_FALSE(list.overflow);
}

TEST(RingBuffer, PushOnFullReplacesOldest) {
    RingBufferAlloc<int, 3> ring;
    // After 5 pushes into 3 slots the write position is 5 % 3 = 2, and front() reads (2 + 3 - 3) %
    // 3 = 2, the slot where 3 was stored.
    for (int v = 1; v <= 5; ++v) {
        ring.push(v);
    }
    EXPECT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring.room(), 0u);
    std::vector<int> out;
    int v = 0;
    while (ring.pop(v)) {
        out.push_back(v);
    }
    EXPECT_EQ(out, (std::vector<int>{3, 4, 5}));
}

TEST(RingBuffer, PopOnEmptyIsRefusedAndLeavesTarget) {
    RingBufferAlloc<int, 2> ring;
    int v = 42;
    EXPECT_FALSE(ring.pop(v));
    EXPECT_EQ(v, 42);
    EXPECT_FALSE(ring.pop());
    ring.push(7);
    EXPECT_EQ(ring.front(), 7);
    EXPECT_TRUE(ring.pop());
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.room(), 2u);
}

TEST(RingBuffer, WrapsAroundKeepingFifoOrder) {
    RingBufferAlloc<int, 3> ring;
    std::vector<int> out;
    int next = 0;
    // Each round moves the start by 2 modulo 3, so the pairs begin at slots 0, 2 and 1 in turn;
    // the pair that begins at slot 2 crosses the end of the storage.
    for (int round = 0; round < 10; ++round) {
        ring.push(next++);
        ring.push(next++);
        int v = 0;
        ASSERT_TRUE(ring.pop(v));
        out.push_back(v);
        ASSERT_TRUE(ring.pop(v));
        out.push_back(v);
    }
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(out[static_cast<size_t>(i)], i);
    }
}

TEST(Slice, AppendRefusedUnlessItFitsWhole) {
    SliceAlloc<uint8_t, 4> s;
    const uint8_t src[] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(s.append(src, 3));
    EXPECT_FALSE(s.append(src, 2)) << "3 + 2 > 4 must write nothing";
    EXPECT_EQ(s.len, 3u);
    EXPECT_TRUE(s.push_back(9));
    EXPECT_FALSE(s.push_back(10));
    EXPECT_EQ(std::vector<uint8_t>(s.begin(), s.end()), (std::vector<uint8_t>{1, 2, 3, 9}));
    // Appending nothing to a full slice succeeds, because 0 > 4 - 4 is false.
    EXPECT_TRUE(s.append(src, 0));
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.room(), 4u);
}

TEST(Slice, CopyOfSliceAllocPointsAtItsOwnStorage) {
    SliceAlloc<uint8_t, 8> a;
    const uint8_t src[] = {1, 2, 3};
    ASSERT_TRUE(a.append(src, 3));
    // Slice holds a raw pointer, so a memberwise copy would leave b writing into the storage of a,
    // and the write through b below would show up in a[0].
    SliceAlloc<uint8_t, 8> b = a;
    EXPECT_EQ(b.data, b.storage);
    EXPECT_EQ(b.len, 3u);
    b[0] = 50;
    EXPECT_EQ(a[0], 1);
    ConstSlice<uint8_t> view = b;
    EXPECT_EQ(view.len, 3u);
    EXPECT_EQ(view[0], 50);
}

}  // namespace

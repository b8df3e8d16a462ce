// The record of accepted nonces against a plain model (a queue of the last
// `capacity` nonces and a set of them), with many collisions in a small
// table, and at its full size with counted nonces.

#include "orvanta/ornet/accepted_nonces.h"

#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <set>

#include <gtest/gtest.h>

namespace orvanta::ornet {
namespace {

using NonceBytes = std::array<uint8_t, PACKET_NONCE_SIZE>;

NonceBytes counted(uint64_t n) {
    NonceBytes out{};
    memcpy(out.data() + 4, &n, sizeof(n));
    return out;
}

TEST(AcceptedNonces, CapacityIsAPowerOfTwo) {
    EXPECT_EQ(AcceptedNonces(0).capacity(), 2u);
    EXPECT_EQ(AcceptedNonces(5).capacity(), 8u);
    EXPECT_EQ(AcceptedNonces(8).capacity(), 8u);
    EXPECT_EQ(AcceptedNonces().capacity(), size_t{1} << 17);
}

// Random nonces from a pool small enough that many come again, some while
// still recorded and some after they were pushed out: every answer matches
// the model, and so does every look-up of the pool afterwards.
TEST(AcceptedNonces, MatchesTheModelWithManyCollisions) {
    for (size_t capacity : {2u, 8u, 64u}) {
        SCOPED_TRACE(capacity);
        AcceptedNonces nonces(capacity);
        std::deque<NonceBytes> order;
        std::set<NonceBytes> held;
        std::mt19937_64 random(capacity);
        std::vector<NonceBytes> pool(3 * capacity);
        for (NonceBytes& n : pool) {
            for (uint8_t& b : n) {
                b = static_cast<uint8_t>(random());
            }
        }
        for (int i = 0; i < 20000; ++i) {
            const NonceBytes& n = pool[random() % pool.size()];
            const bool fresh = held.count(n) == 0;
            ASSERT_EQ(nonces.accept(n.data()), fresh) << i;
            if (fresh) {
                if (order.size() == capacity) {
                    held.erase(order.front());
                    order.pop_front();
                }
                order.push_back(n);
                held.insert(n);
            }
            ASSERT_EQ(nonces.size(), order.size());
        }
        for (const NonceBytes& n : pool) {
            EXPECT_EQ(nonces.contains(n.data()), held.count(n) == 1);
        }
    }
}

// At the full size: a nonce is refused while fewer than 2^17 newer ones came
// after it, and taken again once that many did; the oldest goes first.
TEST(AcceptedNonces, FullSizeDropsTheOldestFirst) {
    AcceptedNonces nonces;
    const uint64_t capacity = nonces.capacity();
    for (uint64_t i = 0; i < capacity; ++i) {
        ASSERT_TRUE(nonces.accept(counted(i).data())) << i;
    }
    EXPECT_EQ(nonces.size(), capacity);
    EXPECT_FALSE(nonces.accept(counted(0).data()));
    EXPECT_FALSE(nonces.accept(counted(capacity - 1).data()));

    ASSERT_TRUE(nonces.accept(counted(capacity).data()));
    EXPECT_FALSE(nonces.contains(counted(0).data()));
    EXPECT_TRUE(nonces.contains(counted(1).data()));
    EXPECT_EQ(nonces.size(), capacity);
    // The one pushed out is new again, and pushes out the next oldest.
    EXPECT_TRUE(nonces.accept(counted(0).data()));
    EXPECT_FALSE(nonces.contains(counted(1).data()));
    EXPECT_TRUE(nonces.contains(counted(2).data()));
}

TEST(AcceptedNonces, ClearForgetsEverything) {
    AcceptedNonces nonces(4);
    ASSERT_TRUE(nonces.accept(counted(7).data()));
    nonces.clear();
    EXPECT_EQ(nonces.size(), 0u);
    EXPECT_FALSE(nonces.contains(counted(7).data()));
    EXPECT_TRUE(nonces.accept(counted(7).data()));
}

}  // namespace
}  // namespace orvanta::ornet

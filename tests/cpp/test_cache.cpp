// The byte-bounded least-recently-used tile cache.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "cache/lru_cache.h"

namespace {

using cache::BytesBoundLruCache;
using cache::SharedBytes;
using TileCache = BytesBoundLruCache<uint64_t>;

// The length n is what the cache charges against its bound; the fill byte lets a test tell which
// value it got back.
SharedBytes bytes(size_t n, uint8_t fill = 0xAB) { return std::make_shared<const cache::Bytes>(n, fill); }

// Reads the epoch at the moment of the call, so in single-threaded tests these puts are never
// stale. Tests of stale puts call c.put directly with a saved epoch.
void put(TileCache& c, uint64_t key, size_t n, uint8_t fill = 0xAB) { c.put(key, bytes(n, fill), c.epoch()); }

TEST(Cache, DefaultCapacityIs32MiB) {
    TileCache c;
    EXPECT_EQ(c.capacity(), 33554432u);
    EXPECT_EQ(c.used_bytes(), 0u);
}

TEST(Cache, EvictsLeastRecentlyUsedUnderByteBound) {
    TileCache c(100);
    put(c, 1, 60);
    // 60 + 60 exceeds 100, so key 1 has to go before key 2 fits.
    put(c, 2, 60);
    EXPECT_EQ(c.get(1), nullptr);
    ASSERT_NE(c.get(2), nullptr);
    EXPECT_EQ(c.used_bytes(), 60u);
}

TEST(Cache, EvictsOnlyAsMuchAsNeeded) {
    TileCache c(100);
    put(c, 1, 30);
    put(c, 2, 30);
    put(c, 3, 30);
    put(c, 4, 40);  // 90 + 40 > 100, but 60 + 40 fits: only key 1 goes
    EXPECT_EQ(c.get(1), nullptr);
    EXPECT_NE(c.get(2), nullptr);
    EXPECT_NE(c.get(3), nullptr);
    EXPECT_NE(c.get(4), nullptr);
    EXPECT_EQ(c.used_bytes(), 100u);
}

TEST(Cache, EntryOfExactlyCapacityEvictsEverythingElse) {
    TileCache c(100);
    put(c, 1, 10);
    put(c, 2, 20);
    // The bound is inclusive: 100 bytes are accepted, but only once the other 30 have been
    // evicted.
    put(c, 3, 100);
    EXPECT_EQ(c.get(1), nullptr);
    EXPECT_EQ(c.get(2), nullptr);
    EXPECT_NE(c.get(3), nullptr);
    EXPECT_EQ(c.used_bytes(), 100u);
}

TEST(Cache, EntryLargerThanCapacityIsDroppedAndEvictsNothing) {
    TileCache c(100);
    put(c, 1, 10);
    put(c, 2, 20);
    // One byte over the bound. The size must be checked before evicting, or keys 1 and 2 would be
    // lost for an entry that cannot be stored.
    put(c, 3, 101);
    EXPECT_EQ(c.get(3), nullptr);
    EXPECT_NE(c.get(1), nullptr);
    EXPECT_NE(c.get(2), nullptr);
    EXPECT_EQ(c.used_bytes(), 30u);
    // A larger value under a present key is dropped too; the old one stays.
    put(c, 1, 101);
    ASSERT_NE(c.get(1), nullptr);
    EXPECT_EQ(c.get(1)->size(), 10u);
}

TEST(Cache, ReplacingAKeyKeepsOthersWhenSizeUnchanged) {
    TileCache c(100);
    put(c, 1, 50, 0x01);
    put(c, 2, 50, 0x02);
    // The old 50 bytes must be discounted before the bound is checked. Counting both values would
    // give 150 and wrongly evict key 2.
    put(c, 1, 50, 0x03);
    ASSERT_NE(c.get(1), nullptr);
    EXPECT_EQ(c.get(1)->at(0), 0x03);
    EXPECT_NE(c.get(2), nullptr);
    EXPECT_EQ(c.used_bytes(), 100u);
    // A smaller replacement lowers the count.
    put(c, 1, 10);
    EXPECT_EQ(c.used_bytes(), 60u);
}

TEST(Cache, GetMakesEntryMostRecent) {
    TileCache c(100);
    put(c, 1, 40);
    put(c, 2, 40);
    ASSERT_NE(c.get(1), nullptr);  // 2 is now the oldest
    // 80 + 40 exceeds 100, so one entry must go; without the get above it would have been key 1.
    put(c, 3, 40);
    EXPECT_EQ(c.get(2), nullptr);
    EXPECT_NE(c.get(1), nullptr);
    EXPECT_NE(c.get(3), nullptr);
}

TEST(Cache, CapacityZeroAtCreationStoresNothing) {
    TileCache c(0);
    put(c, 1, 1);
    // Even an empty value is refused at capacity 0, although 0 bytes would fit the bound
    // arithmetically.
    put(c, 2, 0);
    EXPECT_EQ(c.get(1), nullptr);
    EXPECT_EQ(c.get(2), nullptr);
    EXPECT_EQ(c.used_bytes(), 0u);
}

TEST(Cache, SetCapacityZeroEmptiesAndDisables) {
    TileCache c(100);
    put(c, 1, 30);
    put(c, 2, 30);
    c.set_capacity(0);
    EXPECT_EQ(c.capacity(), 0u);
    EXPECT_EQ(c.used_bytes(), 0u);
    EXPECT_EQ(c.get(1), nullptr);
    EXPECT_EQ(c.get(2), nullptr);
    put(c, 3, 1);
    EXPECT_EQ(c.get(3), nullptr);
}

TEST(Cache, ShrinkingEvictsOldestUntilWithinBoundAndGrowingEvictsNothing) {
    TileCache c(100);
    put(c, 1, 30);
    put(c, 2, 30);
    put(c, 3, 30);
    // Dropping key 1 brings 90 down to 60, which is within 65, so eviction stops there.
    c.set_capacity(65);
    EXPECT_EQ(c.get(1), nullptr);
    EXPECT_NE(c.get(2), nullptr);
    EXPECT_NE(c.get(3), nullptr);
    EXPECT_EQ(c.used_bytes(), 60u);
    c.set_capacity(1000);
    EXPECT_EQ(c.used_bytes(), 60u);
    // 60 + 900 fits in 1000, which shows that the raised bound is in force.
    put(c, 4, 900);
    EXPECT_EQ(c.used_bytes(), 960u);
}

TEST(Cache, ZeroByteEntriesCountNothing) {
    TileCache c(10);
    put(c, 1, 0);
    // Fills the cache to exactly 10; the empty entry adds nothing, so it need not be evicted.
    put(c, 2, 10);
    EXPECT_NE(c.get(1), nullptr);
    EXPECT_EQ(c.used_bytes(), 10u);
}

TEST(Cache, ClearEmptiesAndKeepsCapacity) {
    TileCache c(100);
    put(c, 1, 30);
    put(c, 2, 30);
    c.clear();
    EXPECT_EQ(c.used_bytes(), 0u);
    EXPECT_EQ(c.get(1), nullptr);
    EXPECT_EQ(c.get(2), nullptr);
    EXPECT_EQ(c.capacity(), 100u);
    put(c, 3, 100);
    EXPECT_NE(c.get(3), nullptr);
}

TEST(Cache, BytesStayReadableAfterEvictionAndClear) {
    TileCache c(100);
    put(c, 1, 60, 0x11);
    // This shared pointer co-owns the bytes, so eviction only drops the cache's own reference.
    SharedBytes held = c.get(1);
    put(c, 2, 60);  // evicts 1
    ASSERT_EQ(c.get(1), nullptr);
    ASSERT_EQ(held->size(), 60u);
    EXPECT_EQ(held->at(59), 0x11);
    SharedBytes held2 = c.get(2);
    c.clear();
    EXPECT_EQ(held2->size(), 60u);
}

TEST(Cache, PutWithEpochFromBeforeClearIsDropped) {
    // A reader takes the epoch, decodes the old bytes outside the cache;
    // meanwhile a writer changes the file and clears the cache. The late
    // put must not bring the stale tile back.
    TileCache c(100);
    const uint64_t before = c.epoch();
    c.clear();
    c.put(7, bytes(10), before);
    EXPECT_EQ(c.get(7), nullptr);
    EXPECT_EQ(c.used_bytes(), 0u);
    // A reader that started after the clear stores normally.
    const uint64_t after = c.epoch();
    EXPECT_NE(after, before);
    c.put(7, bytes(10), after);
    EXPECT_NE(c.get(7), nullptr);
}

TEST(Cache, StalePutDoesNotReplaceFreshEntry) {
    TileCache c(100);
    const uint64_t old_epoch = c.epoch();
    c.clear();
    c.put(1, bytes(10, 0x22), c.epoch());
    // The epoch must be checked before replacing as well as before inserting, or the old 0x11
    // bytes would overwrite the fresh 0x22 ones.
    c.put(1, bytes(10, 0x11), old_epoch);
    ASSERT_NE(c.get(1), nullptr);
    EXPECT_EQ(c.get(1)->at(0), 0x22);
}

TEST(Cache, EvictionAndCapacityChangesDoNotInvalidateEpoch) {
    TileCache c(100);
    // Taken before two evictions and two capacity changes. Only clear() may outdate an epoch; if
    // eviction did so too, readers would lose valid puts whenever the cache was full.
    const uint64_t e = c.epoch();
    put(c, 1, 60);
    put(c, 2, 60);
    c.set_capacity(50);
    c.set_capacity(100);
    c.put(3, bytes(10), e);
    EXPECT_NE(c.get(3), nullptr);
}

struct TileColumn {
    uint32_t tile;
    uint32_t column;
    bool operator==(const TileColumn&) const = default;
};
struct TileColumnHash {
    size_t operator()(const TileColumn& k) const noexcept {
        // Puts tile in the upper 32 bits and column in the lower, so {1, 2} and {2, 1} give
        // different 64-bit inputs. Equality still decides a match if two hashes collide.
        return std::hash<uint64_t>()((uint64_t{k.tile} << 32) | k.column);
    }
};

TEST(Cache, CompositeKeysAreDistinct) {
    BytesBoundLruCache<TileColumn, TileColumnHash> c(100);
    c.put({1, 2}, bytes(10, 0x12), c.epoch());
    c.put({2, 1}, bytes(10, 0x21), c.epoch());
    ASSERT_NE(c.get({1, 2}), nullptr);
    EXPECT_EQ(c.get({1, 2})->at(0), 0x12);
    EXPECT_EQ(c.get({2, 1})->at(0), 0x21);
    // Shares one field with each stored key, so a comparison that ignored either field could
    // wrongly find a match.
    EXPECT_EQ(c.get({1, 1}), nullptr);
}

TEST(Cache, PoisonedLockIsAPermanentMiss) {
    TileCache c(100);
    put(c, 1, 10);
    // From here on the cache must degrade quietly: gets miss, puts store nothing and the byte
    // count reads 0, while clear and set_capacity still return and the capacity stays readable.
    c.poison_for_testing();
    EXPECT_EQ(c.get(1), nullptr);
    put(c, 2, 10);
    EXPECT_EQ(c.get(2), nullptr);
    EXPECT_EQ(c.used_bytes(), 0u);
    c.clear();
    c.set_capacity(5);
    EXPECT_EQ(c.capacity(), 5u);
}

// Eight threads mix lookups, puts, clears and resizes. The 64 possible entries total 8416 bytes,
// about twice the largest bound, so they can never all fit.
TEST(Cache, ConcurrentUseKeepsTheByteBound) {
    TileCache c(4096);
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&c, &bad, t] {
            for (uint64_t i = 0; i < 20000; ++i) {
                // 7 shares no factor with 64, so each thread cycles through all 64 keys, starting
                // from its own offset.
                const uint64_t key = (i * 7 + static_cast<uint64_t>(t)) % 64;
                // Taken before the lookup, so a clear by another thread between here and the put
                // makes that put stale.
                const uint64_t e = c.epoch();
                if (auto hit = c.get(key)) {
                    // Each key has its own length, so a value returned for the wrong key is
                    // noticed. Workers record failures in an atomic flag that the main thread
                    // checks.
                    if (hit->size() != 100 + key) bad = true;
                } else {
                    c.put(key, bytes(100 + key), e);
                }
                if (i % 997 == 0) c.clear();
                // The capacities are 2048, 3072 or 4096 depending on the thread, never more than
                // 4096, so the check below holds whichever was set last.
                if (i % 1499 == 0) c.set_capacity(2048 + 1024 * static_cast<size_t>(t % 3));
                if (c.used_bytes() > 4096) bad = true;
            }
        });
    }
    // Joining comes before the flag is read and before c and bad, which the threads hold by
    // reference, go out of scope.
    for (auto& th : threads) th.join();
    EXPECT_FALSE(bad.load());
    c.set_capacity(4096);
    EXPECT_LE(c.used_bytes(), 4096u);
}

}  // namespace

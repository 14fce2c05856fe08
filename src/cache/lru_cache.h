// The tile cache of the compressed HDUs: a least-recently-used map from a
// tile key to the decoded bytes of that tile, bounded by the total number
// of bytes it holds. A pure memory structure: it never touches the file
// and never calls Python.
//
// Values are shared, immutable byte vectors: get() hands out another
// reference, and bytes evicted or cleared while a reader holds them stay
// valid for that reader.
//
// Stale tiles. A reader decodes outside the cache lock, so a writer may
// change the file and clear the cache while a tile is being decoded from
// the old bytes. To keep such a tile out of the cache, every clear()
// advances an epoch and put() drops a value whose epoch is not the current
// one. The reader's sequence is:
//     auto epoch = cache.epoch();            // before reading the file
//     if (auto hit = cache.get(key)) ...;    // else read and decode
//     cache.put(key, decoded, epoch);
// and a writer calls clear() after its bytes are in the file.
//
// Thread-safety: safe for concurrent use. One mutex per cache, held only
// inside each operation and never together with the storage, layout or
// card locks; the capacity is an atomic read without it. A poisoned mutex
// makes the cache a permanent miss: get() gives nothing, put() stores
// nothing, clear() and set_capacity() evict nothing, used_bytes() is 0.
// No operation throws except on memory exhaustion inside put().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/sync.h"

namespace cache {

using Bytes = std::vector<uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

// Capacity the owning HDUs start with (32 MiB).
inline constexpr size_t kDefaultCapacity = size_t{32} << 20;

template <class K, class Hash = std::hash<K>>
class BytesBoundLruCache {
public:
    explicit BytesBoundLruCache(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
    BytesBoundLruCache(const BytesBoundLruCache&) = delete;
    BytesBoundLruCache& operator=(const BytesBoundLruCache&) = delete;

    // The bytes held under `key`, made the most recently used; nothing on a
    // miss or a poisoned lock.
    SharedBytes get(const K& key) {
        auto inner = lock_or_miss();
        if (!inner) return nullptr;
        Inner& in = **inner;
        auto it = in.index.find(key);
        if (it == in.index.end()) return nullptr;
        in.order.splice(in.order.end(), in.order, it->second);
        return it->second->second;
    }

    // The bytes held under `key`, leaving the recency order as it is (a
    // lookup that must not count as a use); nothing on a miss or a poisoned
    // lock.
    SharedBytes peek(const K& key) {
        auto inner = lock_or_miss();
        if (!inner) return nullptr;
        const Inner& in = **inner;
        auto it = in.index.find(key);
        return it == in.index.end() ? nullptr : it->second->second;
    }

    // The current epoch; take it before reading the bytes that a later
    // put() stores.
    uint64_t epoch() {
        auto inner = lock_or_miss();
        return inner ? (**inner).epoch : 0;
    }

    // Stores `value` under `key` as the most recently used entry, replacing
    // an entry present, and evicts least recently used entries until the
    // byte bound holds. Dropped without touching the cache when caching is
    // disabled (capacity 0), when the value alone exceeds the capacity,
    // when `epoch` is not the current epoch (a clear() came after it was
    // taken), or when the lock is poisoned. A null value is ignored.
    void put(const K& key, SharedBytes value, uint64_t epoch) {
        if (!value) return;
        const size_t size = value->size();
        const size_t cap = capacity_.load(std::memory_order_relaxed);
        if (cap == 0 || size > cap) return;
        auto inner = lock_or_miss();
        if (!inner) return;
        Inner& in = **inner;
        if (epoch != in.epoch) return;
        if (auto it = in.index.find(key); it != in.index.end()) {
            in.release(it->second->second->size());
            in.order.erase(it->second);
            in.index.erase(it);
        }
        while (in.used + size > cap && !in.order.empty()) in.evict_oldest();
        in.order.emplace_back(key, std::move(value));
        auto last = std::prev(in.order.end());
        try {
            in.index.emplace(key, last);
        } catch (...) {
            in.order.pop_back();
            throw;
        }
        in.used += size;
    }

    // Sets the byte budget (0 disables caching) and evicts least recently
    // used entries until the held bytes fit in it. Entries of zero bytes
    // count nothing and stay once the budget holds.
    void set_capacity(size_t capacity) {
        capacity_.store(capacity, std::memory_order_relaxed);
        auto inner = lock_or_miss();
        if (!inner) return;
        Inner& in = **inner;
        while (in.used > capacity && !in.order.empty()) in.evict_oldest();
    }

    // Removes every entry and advances the epoch; the capacity stays.
    void clear() {
        auto inner = lock_or_miss();
        if (!inner) return;
        Inner& in = **inner;
        in.index.clear();
        in.order.clear();
        in.used = 0;
        ++in.epoch;
    }

    size_t capacity() const { return capacity_.load(std::memory_order_relaxed); }

    // Bytes currently held (0 when the lock is poisoned).
    size_t used_bytes() {
        auto inner = lock_or_miss();
        return inner ? (**inner).used : 0;
    }

    // Test hook: poison the lock as an internal error unwinding through it
    // would.
    void poison_for_testing() { inner_.mutex().poison(); }

private:
    using Order = std::list<std::pair<K, SharedBytes>>;  // least recent first

    struct Inner {
        Order order;
        std::unordered_map<K, typename Order::iterator, Hash> index;
        size_t used = 0;
        uint64_t epoch = 0;

        void release(size_t n) { used = n > used ? 0 : used - n; }
        void evict_oldest() {
            release(order.front().second->size());
            index.erase(order.front().first);
            order.pop_front();
        }
    };

    using Access = typename common::Guarded<Inner>::Access;

    // The locked state, or nothing when the lock is poisoned.
    std::optional<Access> lock_or_miss() {
        if (inner_.mutex().poisoned()) return std::nullopt;
        try {
            return inner_.lock();
        } catch (const common::OsError&) {  // poisoned meanwhile: a miss, by design
            return std::nullopt;
        }
    }

    common::Guarded<Inner> inner_{"tile cache lock poisoned"};
    std::atomic<size_t> capacity_;
};

}  // namespace cache

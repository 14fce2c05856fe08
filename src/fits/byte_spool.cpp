#include "fits/byte_spool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/errors.h"

namespace fits {

namespace {

// Chunks are mapped and unmapped directly so that a copied chunk goes back
// to the system at once, whatever the allocator's thresholds.
constexpr size_t kChunk = size_t(4) << 20;

// Asks for huge pages over the whole 2 MiB stretches of [p, p + n): a large
// download otherwise spends much of its time faulting in 4 KiB pages. Only
// advice; nothing changes when the system declines.
void advise_huge_pages(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

uint8_t* map_chunk() {
    void* p = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    advise_huge_pages(p, kChunk);
    return static_cast<uint8_t*>(p);
}

}  // namespace

ByteSpool::ByteSpool(uint64_t max_bytes) : max_(max_bytes) {}

ByteSpool::~ByteSpool() { release_chunks(); }

void ByteSpool::release_chunks() noexcept {
    for (Chunk& c : chunks_)
        if (c.data) munmap(c.data, kChunk);
    chunks_.clear();
}

void ByteSpool::check_room(uint64_t n) const {
    if (n > max_ - total_) throw common::OsError("exceeds the size limit of " + std::to_string(max_) + " bytes");
}

void ByteSpool::expect(uint64_t n) {
    if (n > max_) throw common::OsError("exceeds the size limit of " + std::to_string(max_) + " bytes");
    if (total_ == 0 && head_.capacity() == 0 && n > 0) {
        head_.reserve(static_cast<size_t>(n));
        advise_huge_pages(head_.data(), head_.capacity());
    }
}

void ByteSpool::append(std::span<const uint8_t> bytes) {
    check_room(bytes.size());
    if (chunks_.empty()) {
        const size_t fits = std::min(bytes.size(), head_.capacity() - head_.size());
        head_.insert(head_.end(), bytes.begin(), bytes.begin() + fits);
        total_ += fits;
        bytes = bytes.subspan(fits);
    }
    while (!bytes.empty()) {
        std::span<uint8_t> room = space();
        const size_t n = std::min(room.size(), bytes.size());
        std::memcpy(room.data(), bytes.data(), n);
        commit(n);
        bytes = bytes.subspan(n);
    }
}

std::span<uint8_t> ByteSpool::space() {
    check_room(1);
    if (chunks_.empty() || chunks_.back().used == kChunk) {
        chunks_.reserve(chunks_.size() + 1);
        chunks_.push_back({map_chunk(), 0});
    }
    Chunk& c = chunks_.back();
    const uint64_t room = std::min<uint64_t>(kChunk - c.used, max_ - total_);
    return {c.data + c.used, static_cast<size_t>(room)};
}

void ByteSpool::commit(size_t n) {
    chunks_.back().used += n;
    total_ += n;
}

std::vector<uint8_t> ByteSpool::take() {
    std::vector<uint8_t> out = std::move(head_);
    head_ = {};
    if (!chunks_.empty()) {
        // Only the pages written so far are touched: the reservation itself
        // costs no memory until the copy reaches it.
        out.reserve(static_cast<size_t>(total_));
        advise_huge_pages(out.data(), out.capacity());
        for (Chunk& c : chunks_) {
            out.insert(out.end(), c.data, c.data + c.used);
            munmap(c.data, kChunk);
            c.data = nullptr;
        }
        chunks_.clear();
    }
    total_ = 0;
    return out;
}

}  // namespace fits

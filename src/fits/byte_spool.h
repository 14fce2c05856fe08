// Collects a download whose length may be unknown, in memory, so that the
// finished bytes cost about their own size at the peak (no doubling
// vector, no second full copy alive at once).
//
// When the length is announced (expect), the result is reserved once and
// filled in place. Otherwise bytes go to page-mapped chunks, which take()
// moves into one exact-size vector, unmapping each chunk as soon as it is
// copied. A spool belongs to one download: not safe to share between
// threads. Pure C++, no Python.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "fits/gzip_codec.h"

namespace fits {

class ByteSpool : public ByteSink {
public:
    // Bytes beyond `max_bytes` are refused with common::OsError
    // "exceeds the size limit of {max_bytes} bytes".
    explicit ByteSpool(uint64_t max_bytes);
    ~ByteSpool() override;
    ByteSpool(const ByteSpool&) = delete;
    ByteSpool& operator=(const ByteSpool&) = delete;

    // The length announced before the first byte (a Content-Length, an FTP
    // SIZE): reserves it once when nothing has arrived yet. A length above
    // the bound is refused at once, before any allocation.
    void expect(uint64_t n);

    void append(std::span<const uint8_t> bytes);
    std::span<uint8_t> space() override;
    void commit(size_t n) override;

    uint64_t size() const { return total_; }
    // The collected bytes; the spool is empty afterwards.
    std::vector<uint8_t> take();

private:
    struct Chunk {
        uint8_t* data;
        size_t used;
    };
    void check_room(uint64_t n) const;
    void release_chunks() noexcept;

    uint64_t max_;
    uint64_t total_ = 0;
    std::vector<uint8_t> head_;  // reserved by expect(); filled up to capacity
    std::vector<Chunk> chunks_;  // each kChunk bytes, mapped
};

}  // namespace fits

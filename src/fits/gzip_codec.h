// Gzip for .gz sources: whole-buffer encode and decode, and a streaming
// decoder for downloads. Pure: no locks, no Python; every call or stream
// keeps its own zlib state, so calls are safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fits {

// Where a decoder writes: space() hands out writable room (never empty),
// commit(n) keeps the first n bytes of the room last handed out. Either may
// throw (common::OsError for a bound that would be passed).
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual std::span<uint8_t> space() = 0;
    virtual void commit(size_t n) = 0;
};

// Incremental decoder of one or more gzip members, joined, written straight
// into a sink as the compressed bytes arrive in pieces of any size. Zero
// bytes after the last member are tolerated as padding. Errors are
// common::OsError with zlib's reason or "unexpected end of gzip stream";
// the sink's own exceptions pass through. One stream per download: not
// safe to share between threads.
class GunzipStream {
public:
    explicit GunzipStream(ByteSink& sink);
    ~GunzipStream();
    GunzipStream(const GunzipStream&) = delete;
    GunzipStream& operator=(const GunzipStream&) = delete;

    void feed(std::span<const uint8_t> in);
    // End of input: a member left unfinished is an error, and so is an
    // input without any member unless `allow_empty`.
    void finish(bool allow_empty);

private:
    enum class State { Start, InMember, Between, Padding };
    void* zs_;  // z_stream, kept out of this header
    ByteSink& sink_;
    State state_ = State::Start;
};

// Decodes a sequence of one or more gzip members (concatenated output); an
// empty input gives an empty output (a .gz created but never written).
// Throws common::OsError with zlib's reason on malformed input.
std::vector<uint8_t> gunzip_all_members(std::span<const uint8_t> in);

// Receives encoder output in order; returns an error text to stop.
using GzipSink = std::function<std::optional<std::string>(std::span<const uint8_t>)>;

// Encodes `in` as exactly one gzip member: the 10-byte header 1F 8B 08 00
// 00 00 00 00 00 FF (no flags, mtime 0, OS byte 255), DEFLATE at `level`
// (0-9), then CRC-32 and size mod 2^32, little-endian. Output goes to `sink`
// in pieces of at most 256 KiB (the encoder's only buffer). Returns the
// sink's error text, or zlib's, or nullopt on success. Does not throw
// except std::bad_alloc.
std::optional<std::string> gzip_encode(std::span<const uint8_t> in, int level, const GzipSink& sink);

// The same member as one byte vector. OsError on failure.
std::vector<uint8_t> gzip_compress(std::span<const uint8_t> in, int level = 6);

}  // namespace fits

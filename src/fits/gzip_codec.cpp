#include "fits/gzip_codec.h"

#include <zlib.h>

#include <algorithm>

#include "common/errors.h"

namespace fits {

std::vector<uint8_t> gunzip_all_members(std::span<const uint8_t> in) {
    std::vector<uint8_t> out;
    if (in.empty()) return out;  // an empty file (a .gz created but never written)
    out.reserve(std::min<size_t>(in.size() * 4, size_t(1) << 30));
    size_t consumed = 0;
    for (;;) {
        z_stream zs{};
        if (inflateInit2(&zs, 15 + 16) != Z_OK) throw common::OsError("zlib initialisation failed");
        zs.next_in = const_cast<Bytef*>(in.data() + consumed);
        size_t avail = in.size() - consumed;
        zs.avail_in = static_cast<uInt>(std::min<size_t>(avail, UINT32_MAX));
        int rc = Z_OK;
        while (rc != Z_STREAM_END) {
            if (out.size() == out.capacity()) out.reserve(std::max<size_t>(out.capacity() * 2, 1 << 16));
            size_t before = out.size();
            out.resize(out.capacity());
            zs.next_out = out.data() + before;
            zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - before, UINT32_MAX));
            rc = inflate(&zs, Z_NO_FLUSH);
            out.resize(out.size() - zs.avail_out);
            if (rc == Z_STREAM_END) break;
            if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
                inflateEnd(&zs);
                throw common::OsError("unexpected end of gzip stream");
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                std::string msg = zs.msg ? zs.msg : "invalid gzip data";
                inflateEnd(&zs);
                throw common::OsError(msg);
            }
            if (zs.avail_in == 0 && avail > UINT32_MAX) {
                // Feed the next stretch of a very large member.
                size_t used = static_cast<size_t>(zs.next_in - (in.data() + consumed));
                avail = in.size() - consumed - used;
                zs.avail_in = static_cast<uInt>(std::min<size_t>(avail, UINT32_MAX));
            }
        }
        consumed = static_cast<size_t>(zs.next_in - in.data());
        inflateEnd(&zs);
        // Trailing zero padding after the last member is tolerated.
        size_t rest = consumed;
        while (rest < in.size() && in[rest] == 0) ++rest;
        if (rest == in.size()) break;
    }
    return out;
}

std::optional<std::string> gzip_encode(std::span<const uint8_t> in, int level, const GzipSink& sink) {
    z_stream zs{};
    // windowBits 15 + 16: a gzip wrapper; the header fields come from `head`.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::string("zlib initialisation failed");
    struct End {
        z_stream* zs;
        ~End() { deflateEnd(zs); }
    } end{&zs};
    gz_header head{};
    head.os = 255;  // unknown
    if (deflateSetHeader(&zs, &head) != Z_OK) return std::string("zlib header setup failed");

    std::vector<uint8_t> out(size_t(256) << 10);
    size_t consumed = 0;
    constexpr size_t kFeed = size_t(1) << 30;  // avail_in is 32-bit
    for (;;) {
        if (zs.avail_in == 0 && consumed < in.size()) {
            size_t n = std::min(kFeed, in.size() - consumed);
            zs.next_in = const_cast<Bytef*>(in.data() + consumed);
            zs.avail_in = static_cast<uInt>(n);
            consumed += n;
        }
        const int flush = consumed == in.size() ? Z_FINISH : Z_NO_FLUSH;
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        int rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) return std::string(zs.msg ? zs.msg : "deflate failed");
        size_t produced = out.size() - zs.avail_out;
        if (produced > 0) {
            if (auto err = sink(std::span<const uint8_t>(out.data(), produced))) return err;
        }
        if (rc == Z_STREAM_END) return std::nullopt;
    }
}

std::vector<uint8_t> gzip_compress(std::span<const uint8_t> in, int level) {
    std::vector<uint8_t> out;
    auto err = gzip_encode(in, level, [&](std::span<const uint8_t> piece) -> std::optional<std::string> {
        out.insert(out.end(), piece.begin(), piece.end());
        return std::nullopt;
    });
    if (err) throw common::OsError(*err);
    return out;
}

}  // namespace fits

#include "fits/gzip_codec.h"

#include <zlib.h>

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

}  // namespace fits

/*
 * Decodes gzip input into a sink and encodes a buffer as one gzip member, both through zlib. On
 * decoding, feed() asks the sink for room, inflates straight into it and commits what was written;
 * a state kept between calls records whether the input stopped inside a member, between two or in
 * padding, and finish() judges that state. gunzip_all_members() runs this decoder over a growing
 * vector. Encoding pushes pieces to a callback, which gzip_compress() uses to collect them.
 */
#include "fits/gzip_codec.h"

#include <zlib.h>

#include <algorithm>

#include "common/errors.h"

namespace fits {

namespace {

z_stream& zs_of(void* p) { return *static_cast<z_stream*>(p); }

// Grows a vector by doubling; the room handed out is its spare tail.
class VectorSink : public ByteSink {
public:
    // `out` may arrive empty but with capacity reserved: the first space() call then exposes that
    // capacity without allocating.
    explicit VectorSink(std::vector<uint8_t>& out) : out_(out) {}
    std::span<uint8_t> space() override {
        if (used_ == out_.size()) {
            // A full vector doubles, from at least 64 KiB: capacity 0 becomes 65536, then 131072.
            // The resize makes the spare tail real elements, so size() runs ahead of the decoded
            // bytes until done().
            if (out_.size() == out_.capacity()) out_.reserve(std::max<size_t>(out_.capacity() * 2, 1 << 16));
            out_.resize(out_.capacity());
        }
        return {out_.data() + used_, out_.size() - used_};
    }
    void commit(size_t n) override { used_ += n; }
    // Cuts off the zero-filled tail that space() added; without this call the output would end in
    // bytes that were never decoded.
    void done() { out_.resize(used_); }

private:
    std::vector<uint8_t>& out_;
    size_t used_ = 0;
};

}  // namespace

GunzipStream::GunzipStream(ByteSink& sink) : zs_(new z_stream{}), sink_(sink) {
    // windowBits 15 + 16: gzip framing only (no raw or zlib streams).
    if (inflateInit2(&zs_of(zs_), 15 + 16) != Z_OK) {
        // The destructor does not run for a constructor that throws, so the z_stream is freed
        // here.
        delete &zs_of(zs_);
        throw common::OsError("zlib initialisation failed");
    }
}

GunzipStream::~GunzipStream() {
    inflateEnd(&zs_of(zs_));
    delete &zs_of(zs_);
}

void GunzipStream::feed(std::span<const uint8_t> in) {
    z_stream& zs = zs_of(zs_);
    size_t pos = 0;
    while (pos < in.size()) {
        if (state_ == State::Padding) {
            // Padding is final, also across calls: once a zero byte has followed a member, a later
            // non-zero byte is an error, even if it would start a valid member.
            if (std::any_of(in.begin() + pos, in.end(), [](uint8_t b) { return b != 0; }))
                throw common::OsError("trailing garbage after gzip data");
            return;
        }
        if (state_ == State::Between) {
            // A gzip member starts with 1F, so a zero byte here cannot be the start of another
            // one.
            if (in[pos] == 0) {
                state_ = State::Padding;
                continue;
            }
            if (inflateReset(&zs) != Z_OK) throw common::OsError("zlib reset failed");
        }
        state_ = State::InMember;
        zs.next_in = const_cast<Bytef*>(in.data() + pos);
        // zlib counts in 32 bits. Input beyond that is not lost: `pos` is taken from next_in
        // below, and the outer loop offers the rest.
        zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size() - pos, UINT32_MAX));
        for (;;) {
            std::span<uint8_t> room = sink_.space();
            zs.next_out = room.data();
            zs.avail_out = static_cast<uInt>(std::min<size_t>(room.size(), UINT32_MAX));
            const uInt offered = zs.avail_out;
            const int rc = inflate(&zs, Z_NO_FLUSH);
            if (offered != zs.avail_out) sink_.commit(offered - zs.avail_out);
            if (rc == Z_STREAM_END) {
                // next_in now stands just past this member's trailer, so the outer loop goes on
                // with the next member or the padding.
                state_ = State::Between;
                break;
            }
            // Reached with no input left when the previous pass used up the input and filled the
            // room exactly: the extra pass then finds nothing more to write.
            if (rc == Z_BUF_ERROR) {  // no progress possible: needs more input
                if (zs.avail_in != 0) throw common::OsError("invalid gzip data");
                break;
            }
            if (rc != Z_OK) throw common::OsError(zs.msg ? zs.msg : "invalid gzip data");
            // Used-up input alone does not end the loop: with the room full, zlib may still hold
            // output, so another pass asks for more. Room left over means it has been drained.
            if (zs.avail_in == 0 && zs.avail_out != 0) break;
        }
        pos = static_cast<size_t>(zs.next_in - in.data());
    }
}

void GunzipStream::finish(bool allow_empty) {
    if (state_ == State::InMember || (state_ == State::Start && !allow_empty))
        throw common::OsError("unexpected end of gzip stream");
}

std::vector<uint8_t> gunzip_all_members(std::span<const uint8_t> in) {
    std::vector<uint8_t> out;
    if (in.empty()) return out;
    // Guesses a 4:1 ratio, capped at 1 GiB: 1 MiB of input reserves 4 MiB, 300 MiB reserves 1 GiB.
    // A wrong guess only costs regrowth or spare capacity.
    out.reserve(std::min<size_t>(in.size() * 4, size_t(1) << 30));
    VectorSink sink(out);
    GunzipStream stream(sink);
    stream.feed(in);
    stream.finish(/*allow_empty=*/true);
    sink.done();
    return out;
}

std::optional<std::string> gzip_encode(std::span<const uint8_t> in, int level, const GzipSink& sink) {
    z_stream zs{};
    // windowBits 15 + 16: a gzip wrapper; the header fields come from `head`.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::string("zlib initialisation failed");
    // Releases zlib's state on every way out, including an error text from the sink or an
    // exception it throws.
    struct End {
        z_stream* zs;
        ~End() { deflateEnd(zs); }
    } end{&zs};
    // zlib keeps the pointer and reads the fields while deflate() writes the header, so `head`
    // must stay alive until then.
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
        // `consumed` counts bytes handed to zlib, so Z_FINISH comes with the last piece and stays
        // set while the output drains, as zlib requires. 2.5 GiB goes in as 1, 1 and 0.5 GiB,
        // finishing with the third; empty input finishes at once and still gives a complete
        // member.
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
    // The lambda never returns an error, so the text here is zlib's.
    if (err) throw common::OsError(*err);
    return out;
}

}  // namespace fits

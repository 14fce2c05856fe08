/*
 * Turns non-negative integer pixels into a list of 16-bit instruction words behind a 7-word
 * header, and back. The encoder checks all pixels first, then cuts the tile into segments of zeros
 * followed by one run of equal values, and emits words for the value change and the counts. The
 * decoder takes the stream length and start offset from the header and replays the words into a
 * zeroed buffer. Both sides start with a current value of 1 and must track it alike, because the
 * short value words hold only a difference.
 */
#include "zimage/plio.h"

#include <algorithm>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "zimage/bytes.h"

namespace zimage::plio {

namespace {

using common::ValueError;

bool pair_matches(uint32_t bytepix, int32_t zbitpix) {
    return (bytepix == 1 && zbitpix == 8) || (bytepix == 2 && zbitpix == 16) || (bytepix == 4 && zbitpix == 32);
}

// 8-bit samples are read as unsigned, wider ones as signed, so only the wider ones can fail the
// encoder's test for negative pixels.
int32_t widened_pixel(const uint8_t* data, size_t k, uint32_t bytepix) {
    switch (bytepix) {
        case 1: return data[k];
        case 2: return bytes::load_be<int16_t>(data, k);
        default: return bytes::load_be<int32_t>(data, k);
    }
}

// Appends instruction words to the stream under construction.
class WordList {
public:
    void push(int32_t w) { words_.push_back(static_cast<int16_t>(static_cast<uint16_t>(w))); }
    // Changes the opcode or count of the word just pushed. The list must not be empty; the encoder
    // pushes its header first.
    void add_to_last(int32_t delta) {
        words_.back() = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(words_.back()) + delta));
    }
    int32_t last() const { return static_cast<uint16_t>(words_.back()); }
    std::vector<int16_t>& words() { return words_; }

private:
    std::vector<int16_t> words_;
};

}  // namespace

std::vector<uint8_t> shorts_to_be_bytes(std::span<const int16_t> words) {
    std::vector<uint8_t> out(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i) bytes::store_be16(out.data() + 2 * i, static_cast<uint16_t>(words[i]));
    return out;
}

// Expects big-endian pixels. All arguments and pixels are checked before the first word is built,
// so a failure produces no partial stream.
std::vector<uint8_t> encode_plio(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                 int32_t zbitpix) {
    if (zbitpix != 8 && zbitpix != 16 && zbitpix != 32) {
        throw ValueError("PLIO_1 encode: unsupported ZBITPIX " + std::to_string(zbitpix) +
                         " (must be 8/16/32; PLIO is integer-only and has no 64-bit variant)");
    }
    if (bytepix != 1 && bytepix != 2 && bytepix != 4) {
        throw ValueError("PLIO_1 encode: unsupported bytepix " + std::to_string(bytepix) + " (must be 1/2/4)");
    }
    const auto nbytes = common::mul_u64(n_pixels, bytepix);
    if (!nbytes || *nbytes > SIZE_MAX) throw ValueError("PLIO_1 encode: n_pixels * bytepix overflowed usize");
    if (data.size() != *nbytes) {
        throw ValueError("PLIO_1 encode: input length " + std::to_string(data.size()) + " != n_pixels * bytepix (" +
                         std::to_string(*nbytes) + ")");
    }
    if (!pair_matches(bytepix, zbitpix)) {
        throw ValueError("PLIO_1 encode: bytepix/zbitpix mismatch (bytepix=" + std::to_string(bytepix) +
                         ", zbitpix=" + std::to_string(zbitpix) + ")");
    }
    const auto n = static_cast<size_t>(n_pixels);
    for (size_t k = 0; k < n; ++k) {
        const int32_t v = widened_pixel(data.data(), k, bytepix);
        if (v < 0) {
            throw ValueError("PLIO_1 encode: pixel " + std::to_string(k) + " = " + std::to_string(v) +
                             " is negative; PLIO is only defined for non-negative integer masks");
        }
        if (v > kMaxValue) {
            throw ValueError("PLIO_1 encode: pixel " + std::to_string(k) + " = " + std::to_string(v) +
                             " exceeds the PLIO maximum of " + std::to_string(kMaxValue) + " (2^27 - 1)");
        }
    }
    if (n == 0) {
        // A bare header: length 7 and start offset 7, which decode_plio reads as a stream without
        // instructions.
        const int16_t header[7] = {0, 7, -100, 7, 0, 0, 0};
        return shorts_to_be_bytes(header);
    }

    WordList out;
    // Word 1 is the offset of the first instruction, and the negative word 2 makes the decoder use
    // the long header form. Words 3 and 4 are filled in at the end, when the length is known.
    for (int32_t w : {0, 7, -100, 0, 0, 0, 0}) out.push(w);
    auto pixel = [&](size_t k) { return widened_pixel(data.data(), k, bytepix); };
    // The value the decoder will hold at this point; it must start like pv in decode_words.
    int32_t hi = 1;
    size_t s = 0;
    while (s < n) {
        // The segment: nz zeros from s, then np pixels of value pv.
        int32_t pv = pixel(s);
        size_t x1 = s;
        size_t end = n;
        // Example: 0 0 5 5 3 gives a first segment with nz = 2, np = 2 and pv = 5, written as
        // 0x2004, 0x0002, 0x4002. The second is a single 3, written as 0x7002. A change of value
        // ends the scan unless the run so far was zeros.
        for (size_t ip = s + 1; ip < n; ++ip) {
            const int32_t v = pixel(ip);
            if (v == pv) continue;
            if (pv == 0) {
                x1 = ip;
                pv = v;
                continue;
            }
            end = ip;
            break;
        }
        if (pv == 0) x1 = n;  // the zeros reached the end of the tile
        const size_t nz = x1 - s;
        const size_t np = end - x1;
        bool done = false;

        // The value change goes out before the zeros. Zero runs do not alter the decoder's value,
        // and the combined word for zeros plus one pixel needs it to be set already.
        if (pv > 0 && pv != hi) {
            const int32_t dv = pv - hi;
            if (dv > 4095 || dv < -4095) {
                // A difference that does not fit in 12 bits is replaced by the full value in two
                // words: 10000 becomes 0x1710 and 2, as 2 * 4096 + 1808 = 10000.
                out.push(0x1000 + (pv & 4095));
                out.push(pv / 4096);
            } else {
                // dv is negative in the second case, so subtracting it adds its magnitude to the
                // opcode.
                out.push(dv > 0 ? 0x2000 + dv : 0x3000 - dv);
                if (nz == 0 && np == 1) {
                    out.add_to_last(0x4000);  // set-and-store: PS or MS
                    done = true;
                }
            }
            // Needed even when the pixel is already stored, as the decoder has changed its value
            // too.
            hi = pv;
        }
        if (!done && nz > 0) {
            size_t rem = nz;
            int32_t last_count = 0;
            while (rem > 0) {
                last_count = static_cast<int32_t>(std::min<size_t>(4095, rem));
                out.push(last_count);
                rem -= static_cast<size_t>(last_count);
            }
            // Turns opcode 0 into 5 and adds the pixel to the count: three zeros and one pixel
            // make 0x5004. A count of 4095 is excluded because the extra 1 would carry into the
            // opcode.
            if (pv > 0 && np == 1 && last_count < 4095) {
                out.add_to_last(0x5001);  // zeros then one pixel of pv
                done = true;
            }
        }
        if (!done) {
            // Long runs are split at 4095: 5000 equal pixels become 0x4FFF and 0x4389. A segment
            // of zeros alone has np = 0 and adds nothing here.
            size_t rem = np;
            while (rem > 0) {
                const auto c = static_cast<int32_t>(std::min<size_t>(4095, rem));
                out.push(0x4000 + c);
                rem -= static_cast<size_t>(c);
            }
        }
        s = end;
    }
    std::vector<int16_t>& words = out.words();
    const uint64_t total = words.size();
    // The length includes the header and is split so that the low part fits in 15 bits: 40000
    // words give 7232 and 1.
    words[3] = static_cast<int16_t>(total % 32768);
    words[4] = static_cast<int16_t>(static_cast<uint16_t>(total / 32768));
    return shorts_to_be_bytes(words);
}

namespace {

// Walks the instruction words into `out` (n_pixels values of T, zeroed), or
// only validates them when `out` is null.
template <class T>
void decode_words(std::span<const uint8_t> data, size_t first, size_t stream_len, uint64_t n_pixels, uint8_t* out) {
    // Indexes count from the start of the payload, header included.
    auto word = [&](size_t i) { return static_cast<int16_t>(bytes::load_be16(data.data() + 2 * i)); };
    auto put = [&](uint64_t pos, int32_t v) {
        if (out != nullptr) bytes::store_native<T>(out, static_cast<size_t>(pos), static_cast<T>(v));
    };
    uint32_t pv = 1;  // wraps like a 32-bit register
    uint64_t x = 1;   // 1-based pixel position
    uint64_t o = 0;   // output position
    // Stops once the tile is full, so later words are ignored. If the words run out first, the
    // remaining pixels keep their zeros.
    for (size_t ip = first; ip < stream_len && x <= n_pixels; ++ip) {
        const auto w = static_cast<uint16_t>(word(ip));
        const unsigned opcode = w >> 12;
        const uint32_t d = w & 0x0FFFu;
        switch (opcode) {
            case 0:
            case 4:
            case 5: {
                if (d == 0) {
                    throw ValueError("PLIO_1: zero-length run (opcode " + std::to_string(opcode) +
                                     ") at word index " + std::to_string(ip));
                }
                const uint64_t run_last = x + d - 1;
                // A run may reach past the tile and is cut there. The loop condition keeps x
                // within the tile on entry, so np is at least 1.
                const uint64_t last = std::min(run_last, n_pixels);
                const uint64_t np = last - x + 1;
                if (o + np > n_pixels) {
                    throw ValueError("PLIO_1: decoded output overflow at opcode " + std::to_string(opcode) +
                                     " (op=" + std::to_string(o) + ", np=" + std::to_string(np) +
                                     ", n_pixels=" + std::to_string(n_pixels) + ")");
                }
                if (opcode == 4) {
                    for (uint64_t k = 0; k < np; ++k) put(o + k, static_cast<int32_t>(pv));
                } else if (opcode == 5 && run_last <= n_pixels) {
                    put(o + np - 1, static_cast<int32_t>(pv));
                }
                o += np;
                x += d;
                break;
            }
            case 1:
                if (ip + 1 >= stream_len) {
                    throw ValueError("PLIO_1: SH opcode at end of stream (no following data word)");
                }
                // Sets the value outright: 0x1710 followed by 2 gives 1808 + 8192 = 10000. The
                // data word is signed, and it is skipped so that it is not read as an instruction.
                pv = d + static_cast<uint32_t>(static_cast<int32_t>(word(ip + 1)) * 4096);
                ++ip;
                break;
            case 2: pv += d; break;
            case 3: pv -= d; break;
            case 6:
            case 7:
                pv = opcode == 6 ? pv + d : pv - d;
                if (o >= n_pixels) throw ValueError(opcode == 6 ? "PLIO_1: PS overflow" : "PLIO_1: MS overflow");
                put(o, static_cast<int32_t>(pv));
                ++o;
                ++x;
                break;
            default:
                throw ValueError("PLIO_1: unknown opcode " + std::to_string(opcode) + " at word index " +
                                 std::to_string(ip));
        }
    }
}

}  // namespace

// Checks the header before the output is allocated, and throws ValueError on malformed input.
std::vector<uint8_t> decode_plio(std::span<const uint8_t> data, uint64_t n_pixels, uint32_t bytepix,
                                 int32_t zbitpix) {
    if (zbitpix != 8 && zbitpix != 16 && zbitpix != 32) {
        throw ValueError("PLIO_1: unsupported ZBITPIX " + std::to_string(zbitpix) + " (must be 8, 16, or 32)");
    }
    if (bytepix != 1 && bytepix != 2 && bytepix != 4) {
        throw ValueError("PLIO_1: unsupported bytepix " + std::to_string(bytepix) + " (must be 1, 2, or 4)");
    }
    if (data.size() % 2 != 0) {
        throw ValueError("PLIO_1: compressed payload is " + std::to_string(data.size()) +
                         " bytes (must be even \xE2\x80\x94 stream is i16 shorts)");
    }
    const size_t nwords = data.size() / 2;
    if (nwords < 7) {
        throw ValueError("PLIO_1: header truncated (need 7 shorts, got " + std::to_string(nwords) + ")");
    }
    auto word = [&](size_t i) { return static_cast<int16_t>(bytes::load_be16(data.data() + 2 * i)); };
    int64_t stream_len;
    int64_t first;
    // A positive word 2 is itself the length, with instructions from word 3 on. Otherwise the
    // length is in words 3 and 4 and the start offset in word 1.
    if (word(2) > 0) {
        stream_len = word(2);
        first = 3;
    } else {
        if (word(4) < 0) throw ValueError("PLIO_1: negative computed stream length");
        if (word(1) < 0) throw ValueError("PLIO_1: negative header data-offset");
        // The reverse of the encoder's split: 7232 and 1 give 40000.
        stream_len = static_cast<int64_t>(word(4)) * 32768 + (word(3) & 0x7FFF);
        first = word(1);
    }
    // This limit keeps the reads in decode_words inside the payload, since it trusts stream_len.
    if (stream_len > static_cast<int64_t>(nwords)) {
        throw ValueError("PLIO_1: header claims " + std::to_string(stream_len) + " shorts but only " +
                         std::to_string(nwords) + " are present");
    }
    if (first > stream_len) {
        throw ValueError("PLIO_1: header offset " + std::to_string(first) + " is past stream end " +
                         std::to_string(stream_len));
    }
    const auto ufirst = static_cast<size_t>(first);
    const auto ulen = static_cast<size_t>(stream_len);

    if (!pair_matches(bytepix, zbitpix)) {
        // The stream is decoded (and its errors reported) before the pair.
        decode_words<int32_t>(data, ufirst, ulen, n_pixels, nullptr);
        throw ValueError(std::string("PLIO_1 cast i32\xE2\x86\x92target: unsupported (bytepix=") +
                         std::to_string(bytepix) + ", zbitpix=" + std::to_string(zbitpix) + ")");
    }
    const auto out_len = common::mul_u64(n_pixels, bytepix);
    if (!out_len || *out_len > SIZE_MAX) throw ValueError("PLIO_1: n_pixels * bytepix overflowed usize");
    // The zero fill matters: decode_words does not write the zero pixels.
    std::vector<uint8_t> out(static_cast<size_t>(*out_len));
    if (n_pixels == 0 || ufirst == ulen) return out;
    switch (bytepix) {
        // T is as wide as bytepix, so the stores match the size of the buffer.
        case 1: decode_words<uint8_t>(data, ufirst, ulen, n_pixels, out.data()); break;
        case 2: decode_words<int16_t>(data, ufirst, ulen, n_pixels, out.data()); break;
        default: decode_words<int32_t>(data, ufirst, ulen, n_pixels, out.data()); break;
    }
    return out;
}

}  // namespace zimage::plio

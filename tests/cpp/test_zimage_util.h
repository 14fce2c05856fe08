// Helpers shared by the tile-codec tests: byte packing, error matchers, a
// minimal reader of .npy files, and a minimal reader of the tile-compressed
// fixture files (header cards, the descriptor columns and the heap) written
// by other FITS software.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "test_expect.h"

namespace zimage_test {

using ::expect_error;
using ::expect_error_prefix;

inline std::string fixture_path(const std::string& name) { return std::string(SKYLOOM_FIXTURES_DIR) + "/" + name; }

inline std::vector<uint8_t> read_file(const std::string& path) {
    // Binary mode keeps the bytes unchanged on platforms that translate line ends. An empty file
    // gives an empty vector, not an error.
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot open " + path);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Big-endian bytes of integer values of `width` bytes.
template <class T>
std::vector<uint8_t> be_bytes(const std::vector<T>& values, size_t width = sizeof(T)) {
    std::vector<uint8_t> out(values.size() * width);
    for (size_t i = 0; i < values.size(); ++i) {
        // Widening through int64_t sign-extends first, so a negative value is also right when
        // width exceeds sizeof(T). A smaller width keeps the low bytes: -2 at width 2 becomes FF
        // FE, and 255 at width 1 becomes FF. Width must not exceed 8, the size of the shifted
        // value.
        const auto u = static_cast<uint64_t>(static_cast<int64_t>(values[i]));
        for (size_t b = 0; b < width; ++b) out[i * width + b] = static_cast<uint8_t>(u >> (8 * (width - 1 - b)));
    }
    return out;
}

// Native-endian samples of a decoded tile, read as T.
template <class T>
std::vector<T> native_values(const std::vector<uint8_t>& bytes) {
    // Integer division drops an incomplete last sample, so callers that care about the exact
    // length must check it themselves. Copying with memcpy avoids any alignment demand on the byte
    // buffer.
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

// ---------------------------------------------------------------- .npy files

struct NpyArray {
    char kind = 0;          // 'i', 'u', 'f', 'b'
    size_t itemsize = 0;
    bool big_endian = false;
    std::vector<size_t> shape;
    std::vector<uint8_t> data;

    // The guard covers a default-constructed array, whose itemsize is 0.
    size_t size() const { return itemsize == 0 ? 0 : data.size() / itemsize; }

    uint64_t raw(size_t k) const {
        uint64_t v = 0;
        for (size_t b = 0; b < itemsize; ++b) {
            // Visits the bytes from most to least significant in either order. For the
            // little-endian bytes 34 12, index 1 is read first and the result is 0x1234. The
            // element index is not checked, so k must be below size().
            const size_t at = big_endian ? b : itemsize - 1 - b;
            v = (v << 8) | data[k * itemsize + at];
        }
        return v;
    }
    int64_t as_int(size_t k) const {
        const uint64_t v = raw(k);
        // Unsigned and boolean items need no sign extension, and 8-byte items already fill the
        // result. An unsigned 8-byte value of 2^63 or more comes out negative.
        if (kind == 'u' || kind == 'b' || itemsize == 8) return static_cast<int64_t>(v);
        const unsigned bits = static_cast<unsigned>(itemsize * 8);
        const uint64_t sign = uint64_t{1} << (bits - 1);
        // Flipping the sign bit and then subtracting it extends the sign without a branch. With
        // 2-byte items, 0xFFFE becomes 0x7FFE, and subtracting 0x8000 gives -2.
        return static_cast<int64_t>((v ^ sign) - sign);
    }
    double as_double(size_t k) const {
        const uint64_t v = raw(k);
        // Only the item size is looked at, not kind, and the bits are reinterpreted, not
        // converted. The result is therefore meaningful only for 4-byte and 8-byte floating-point
        // arrays; integers go through as_int.
        if (itemsize == 4) {
            float f;
            const auto u = static_cast<uint32_t>(v);
            std::memcpy(&f, &u, 4);
            return f;
        }
        double d;
        std::memcpy(&d, &v, 8);
        return d;
    }
};

inline NpyArray read_npy(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file(path);
    // Ten bytes cover the 6-byte magic, two version bytes and the 2-byte header length of format
    // version 1.
    if (bytes.size() < 10 || std::memcmp(bytes.data(), "\x93NUMPY", 6) != 0) throw std::runtime_error("not npy");
    const int major = bytes[6];
    size_t header_len, start;
    if (major == 1) {
        // The header length is little-endian whatever the order of the data. Version 1 stores it
        // in 2 bytes, so the header text starts at byte 10; later versions use 4 bytes and start
        // at 12.
        header_len = bytes[8] | (bytes[9] << 8);
        start = 10;
    } else {
        header_len = bytes[8] | (bytes[9] << 8) | (bytes[10] << 16) | (size_t(bytes[11]) << 24);
        start = 12;
    }
    const std::string header(bytes.begin() + static_cast<long>(start),
                             bytes.begin() + static_cast<long>(start + header_len));
    NpyArray a;
    // The added 10 is the length of the searched text, which leaves d on the byte-order character.
    // For '<i4' the order is '<', the kind 'i' and the size 4; stoul stops at the closing quote.
    // An order of '|' counts as little-endian, which makes no difference for single bytes.
    const size_t d = header.find("'descr': '") + 10;
    const char order = header[d];
    a.big_endian = order == '>';
    a.kind = header[d + 1];
    a.itemsize = static_cast<size_t>(std::stoul(header.substr(d + 2)));
    // Indexes in these helpers are row-major, so a column-major array is refused instead of being
    // read in the wrong order.
    if (header.find("'fortran_order': False") == std::string::npos) throw std::runtime_error("fortran npy");
    const size_t s = header.find("'shape': (") + 10;
    const size_t e = header.find(')', s);
    std::string dims = header.substr(s, e - s);
    size_t pos = 0;
    while (pos < dims.size()) {
        size_t comma = dims.find(',', pos);
        if (comma == std::string::npos) comma = dims.size();
        const std::string part = dims.substr(pos, comma - pos);
        // A part without digits is skipped, and stoul ignores the blank after a comma. "(3,)"
        // gives one axis, "(3, 4)" gives two, and "()" leaves the shape empty for a scalar.
        if (part.find_first_of("0123456789") != std::string::npos) a.shape.push_back(std::stoul(part));
        pos = comma + 1;
    }
    a.data.assign(bytes.begin() + static_cast<long>(start + header_len), bytes.end());
    return a;
}

// ------------------------------------------------- tile-compressed fixtures

// The compressed image of HDU 1 of a fixture: its cards, its table layout
// and the bytes of its data unit.
struct CompressedFixture {
    std::map<std::string, std::string> cards;  // keyword -> raw value text
    std::vector<uint8_t> file;
    size_t data_start = 0;
    uint64_t naxis1 = 0, naxis2 = 0, theap = 0;
    struct Column {
        std::string name;
        size_t offset;
        char letter;      // 'P', 'Q', or a fixed type letter
        size_t elem_size; // element size of a P/Q column's inner type
    };
    std::vector<Column> columns;

    bool has(const std::string& key) const { return cards.count(key) != 0; }
    // Returns the text between the first and last quote without trailing blanks, so 'RICE_1  '
    // becomes RICE_1. A missing keyword throws from at(), so use has() first for optional cards.
    std::string str(const std::string& key) const {
        std::string v = cards.at(key);
        const size_t a = v.find('\''), b = v.rfind('\'');
        v = v.substr(a + 1, b - a - 1);
        while (!v.empty() && v.back() == ' ') v.pop_back();
        return v;
    }
    int64_t num(const std::string& key) const { return std::stoll(cards.at(key)); }
    double real(const std::string& key) const { return std::stod(cards.at(key)); }

    const Column* column(const std::string& name) const {
        for (const auto& c : columns) {
            if (c.name == name) return &c;
        }
        return nullptr;
    }
    // Reads n big-endian bytes, at most 8 for a complete result. file.at throws when the position
    // lies past the end, so a cut file is not read out of bounds.
    uint64_t be(size_t at, size_t n) const {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v = (v << 8) | file.at(at + i);
        return v;
    }
    // Heap bytes of row `row`'s cell in a P/Q column; empty when the
    // descriptor's count is 0.
    std::vector<uint8_t> cell(const std::string& name, uint64_t row) const {
        // A table row holds only a descriptor, an element count followed by an offset into the
        // heap; the data itself lies at data_start + theap + offset. A column that does not exist
        // also gives an empty result, so use column() to tell it from an empty cell.
        const Column* c = column(name);
        if (c == nullptr) return {};
        const size_t at = data_start + row * naxis1 + c->offset;
        // A P descriptor is two 4-byte integers and a Q descriptor two 8-byte ones.
        const size_t w = c->letter == 'P' ? 4 : 8;
        const uint64_t count = be(at, w);
        const uint64_t offset = be(at + w, w);
        const size_t begin = data_start + theap + offset;
        const size_t len = count * c->elem_size;
        if (begin + len > file.size()) throw std::runtime_error("descriptor past end of file");
        return std::vector<uint8_t>(file.begin() + static_cast<long>(begin), file.begin() + static_cast<long>(begin + len));
    }
    double f64_cell(const std::string& name, uint64_t row) const {
        // For fixed-width columns of 8-byte floats, whose value sits in the row itself and not in
        // the heap. The column must exist, because the pointer is used without a test.
        const Column* c = column(name);
        const uint64_t v = be(data_start + row * naxis1 + c->offset, 8);
        double d;
        std::memcpy(&d, &v, 8);
        return d;
    }
    // Tile sizes and image sizes, FITS order (axis 1 first).
    std::vector<uint64_t> ztile() const {
        std::vector<uint64_t> t;
        // Stops at the first missing number, so the result is empty when the file has no ZTILE
        // cards and the caller must then supply the tile shape.
        for (int i = 1; has("ZTILE" + std::to_string(i)); ++i) t.push_back(static_cast<uint64_t>(num("ZTILE" + std::to_string(i))));
        return t;
    }
    std::vector<uint64_t> znaxis() const {
        std::vector<uint64_t> t;
        for (int i = 1; i <= num("ZNAXIS"); ++i) t.push_back(static_cast<uint64_t>(num("ZNAXIS" + std::to_string(i))));
        return t;
    }
    std::optional<int64_t> zval(const std::string& name) const {
        for (int i = 1; has("ZNAME" + std::to_string(i)); ++i) {
            if (str("ZNAME" + std::to_string(i)) == name) {
                // ZNAMEn and ZVALn are paired by number. Parsing as a real accepts values written
                // as 32 or 32.0, and the cast drops any fraction. A name that is not found gives
                // nullopt, which leaves the default to the caller.
                return static_cast<int64_t>(real("ZVAL" + std::to_string(i)));
            }
        }
        return std::nullopt;
    }
};

// For P and Q this is the size of the descriptor in the row, 2 x 4 and 2 x 8 bytes, not of the
// elements it points to.
inline size_t tform_elem_size(char letter) {
    switch (letter) {
        case 'L': case 'B': case 'A': case 'X': return 1;
        case 'I': return 2;
        case 'J': case 'E': return 4;
        case 'K': case 'D': case 'C': case 'P': return 8;
        case 'M': case 'Q': return 16;
        default: throw std::runtime_error(std::string("tform letter ") + letter);
    }
}

inline CompressedFixture read_compressed_file(const std::string& path) {
    CompressedFixture fx;
    fx.file = read_file(path);
    // Skip the primary HDU (an empty array), then read HDU 1's header.
    size_t pos = 0;
    // Reads 80-byte cards from pos up to END and leaves pos at the start of the next 2880-byte
    // block. Passing null walks over a header without storing its cards.
    auto read_header = [&](std::map<std::string, std::string>* into) {
        for (;;) {
            const std::string card(fx.file.begin() + static_cast<long>(pos), fx.file.begin() + static_cast<long>(pos + 80));
            pos += 80;
            std::string key = card.substr(0, 8);
            while (!key.empty() && key.back() == ' ') key.pop_back();
            if (key == "END") break;
            // Only cards with "= " in columns 9 and 10 carry a value; commentary cards are passed
            // over.
            if (into != nullptr && card.size() > 10 && card.substr(8, 2) == "= ") {
                std::string value = card.substr(10);
                // Cut a comment after the value (outside a quoted string).
                if (value.find('\'') == std::string::npos) {
                    const size_t slash = value.find('/');
                    if (slash != std::string::npos) value = value.substr(0, slash);
                } else {
                    // For a quoted value the cut is made at the closing quote, so a slash inside
                    // the string is not taken for the start of a comment.
                    const size_t close = value.find('\'', value.find('\'') + 1);
                    value = value.substr(0, close + 1);
                }
                (*into)[key] = value;
            }
        }
        // Rounds up to a whole block: 3200 becomes 5760, while a multiple of 2880 stays as it is.
        pos = (pos + 2879) / 2880 * 2880;
    };
    read_header(nullptr);
    read_header(&fx.cards);
    // Has to follow the second read_header call, which leaves pos just past the table's header,
    // where its data begins.
    fx.data_start = pos;
    fx.naxis1 = static_cast<uint64_t>(fx.num("NAXIS1"));
    fx.naxis2 = static_cast<uint64_t>(fx.num("NAXIS2"));
    // Without a THEAP card the heap follows directly after the naxis1 * naxis2 bytes of the table.
    fx.theap = fx.has("THEAP") ? static_cast<uint64_t>(fx.num("THEAP")) : fx.naxis1 * fx.naxis2;
    size_t offset = 0;
    for (int i = 1; i <= fx.num("TFIELDS"); ++i) {
        const std::string form = fx.str("TFORM" + std::to_string(i));
        size_t k = 0;
        while (k < form.size() && isdigit(static_cast<unsigned char>(form[k]))) ++k;
        const size_t repeat = k == 0 ? 1 : std::stoul(form.substr(0, k));
        const char letter = form[k];
        CompressedFixture::Column c{fx.str("TTYPE" + std::to_string(i)), offset, letter, tform_elem_size(letter)};
        // For a form such as 1PB(200) the letter after P is the inner type, so elem_size becomes
        // 1. The row offset below still advances by the descriptor's 8 bytes, since it uses the
        // size of the outer letter.
        if (letter == 'P' || letter == 'Q') c.elem_size = tform_elem_size(form[k + 1]);
        offset += repeat * tform_elem_size(letter);
        fx.columns.push_back(c);
    }
    return fx;
}

inline CompressedFixture read_compressed_fixture(const std::string& name) {
    return read_compressed_file(fixture_path(name));
}

// Flat (row-major, numpy order) indexes into the whole image of the pixels
// of tile `tile` (tiles in FITS order: axis 1 fastest), in the tile's own
// row-major order; also its extent in numpy order.
inline std::vector<size_t> tile_pixel_indexes(const std::vector<uint64_t>& znaxis, const std::vector<uint64_t>& ztile,
                                              uint64_t tile, std::vector<uint64_t>* extent_numpy) {
    const size_t naxis = znaxis.size();
    std::vector<uint64_t> origin(naxis), extent(naxis);
    uint64_t rest = tile;
    for (size_t a = 0; a < naxis; ++a) {
        const uint64_t ntiles = (znaxis[a] + ztile[a] - 1) / ztile[a];
        // Splits the tile number into one position per axis, like digits with a different base
        // each. For an image of 10 x 4 in tiles of 4 x 2 there are 3 x 2 tiles, and tile 5 starts
        // at (8, 2). What is left of rest at the end is ignored, so tile must be below the tile
        // count.
        origin[a] = (rest % ntiles) * ztile[a];
        rest /= ntiles;
        // Tiles at the upper edge are cut to the image: in that example tile 5 is only 10 - 8 = 2
        // pixels wide.
        extent[a] = std::min(znaxis[a], origin[a] + ztile[a]) - origin[a];
    }
    if (extent_numpy != nullptr) extent_numpy->assign(extent.rbegin(), extent.rend());
    std::vector<size_t> out;
    uint64_t count = 1;
    for (uint64_t e : extent) count *= e;
    std::vector<uint64_t> pos(naxis, 0);  // FITS order, axis 1 fastest
    for (uint64_t k = 0; k < count; ++k) {
        size_t flat = 0;
        // Builds the index from the slowest axis down. The first pixel of that tile gives 2 * 10 +
        // 8 = 28, and the whole tile gives 28, 29, 38 and 39.
        for (size_t a = naxis; a-- > 0;) flat = flat * znaxis[a] + origin[a] + pos[a];
        out.push_back(flat);
        for (size_t a = 0; a < naxis; ++a) {
            // Counts like an odometer: the first axis that does not overflow ends the step, and
            // one that does goes back to 0 and carries into the next.
            if (++pos[a] < extent[a]) break;
            pos[a] = 0;
        }
    }
    return out;
}

// Deterministic pseudo-random integers in [lo, hi].
inline std::vector<int64_t> random_ints(size_t n, int64_t lo, int64_t hi, uint32_t seed) {
    std::mt19937_64 rng(seed);
    // The engine's sequence is fixed by the C++ standard but the distribution's mapping is not, so
    // values repeat for a seed within one standard library and may differ in another. Tests should
    // compare against the generated input, not against stored numbers. lo must not exceed hi.
    std::uniform_int_distribution<int64_t> dist(lo, hi);
    std::vector<int64_t> out(n);
    for (auto& v : out) v = dist(rng);
    return out;
}

// Gaussian noise around `mean`, rounded and clipped to [lo, hi].
inline std::vector<int64_t> noisy_ints(size_t n, double mean, double sigma, int64_t lo, int64_t hi, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> dist(mean, sigma);
    std::vector<int64_t> out(n);
    for (auto& v : out) {
        const double x = std::round(dist(rng));
        // Clipping happens while the value is still a double, because converting one outside the
        // integer's range is undefined.
        v = static_cast<int64_t>(std::min<double>(std::max<double>(x, static_cast<double>(lo)), static_cast<double>(hi)));
    }
    return out;
}

}  // namespace zimage_test

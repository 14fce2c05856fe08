#include "hdu_image/extend_py.h"

#include <algorithm>
#include <bit>
#include <string>

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"
#include "hdu/header_pin.h"
#include "hdu/resize_unlock_py.h"
#include "hdu_image/assign_py.h"
#include "hdu_image/input_py.h"
#include "hdu_image/pixel_io.h"
#include "hdu_image/write_py.h"
#include "header/builders.h"
#include "header/data_resize.h"
#include "header/transaction.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace hdu_image {

namespace {

// Index of the first card whose columns 1-8, trimmed, are `key`.
std::optional<size_t> find_keyword_card(const Cards& cards, const std::string& key) {
    for (size_t i = 0; i < cards.size(); ++i)
        if (common::card_keyword(cards[i]) == key) return i;
    return std::nullopt;
}

// The facts the checks relied on, to compare under the mutation lock.
struct ImageFacts {
    std::pair<int32_t, std::vector<uint64_t>> shape;
    std::pair<double, double> scaling;
    std::optional<int64_t> blank;
    bool operator==(const ImageFacts& o) const {
        // Scaling values compared bit for bit, so a NaN BSCALE equals itself.
        auto bits = [](double d) { return std::bit_cast<uint64_t>(d); };
        return shape == o.shape && blank == o.blank && bits(scaling.first) == bits(o.scaling.first) &&
               bits(scaling.second) == bits(o.scaling.second);
    }
};
ImageFacts facts_of(const Cards& cards) {
    return {parse_image_hdu_shape(cards), parse_bscale_bzero(cards), common::parse_keyword(cards, "BLANK")};
}

// One attempt of extend_image: false, with nothing written, when a header
// change was committed after the header the data was converted against
// (the call then starts again with the new header). The byte work (growth,
// header rewrite, pixel write) runs with the interpreter lock released when
// it is large; the mutation lock is then taken without it.
bool try_extend_image(const ImageHDU& hdu, nb::handle data, const std::optional<std::vector<int64_t>>& start) {
    // ---- checks and conversions (Python work; nothing changes) ----
    const hdu::HeaderPin pin = hdu::pin_header(hdu);
    const Cards cards = hdu.header_snapshot();
    const ImageFacts facts = facts_of(cards);
    const auto& [bitpix, shape] = facts.shape;
    {
        // With PCOUNT > 0 or GCOUNT > 1 (a non-conforming header) the data
        // unit runs past the image's end, which is where growth would open
        // room: it would write into that unit and leave the next HDU inside it.
        const int64_t pcount = common::parse_keyword(cards, "PCOUNT").value_or(0);
        const int64_t gcount = common::parse_keyword(cards, "GCOUNT").value_or(1);
        if (pcount > 0 || gcount > 1)
            throw common::ValueError("ImageHDU.extend: the data unit declares PCOUNT = " + std::to_string(pcount) +
                                     " and GCOUNT = " + std::to_string(gcount) +
                                     "; only an image with PCOUNT = 0 and GCOUNT = 1 can grow");
    }
    UnwrappedInput in = is_value_sequence(data)
                            ? UnwrappedInput{stored_array_from_sequence(data, cards, bitpix), nb::none()}
                            : unwrap_masked_input(data, cards, false);
    nb::object stored = apply_stored_blank(in, normalize_input_dtype(cards, in.array));
    const size_t elem = bitpix_to_numpy_kind(bitpix).size;
    const size_t ndim = shape.size();
    std::vector<uint64_t> data_shape;
    for (nb::handle d : nb::tuple(stored.attr("shape"))) data_shape.push_back(nb::cast<uint64_t>(d));
    if (data_shape.size() != ndim)
        throw common::ValueError("data has " + std::to_string(data_shape.size()) + " axes, HDU has " +
                                 std::to_string(ndim));
    std::vector<int64_t> offs(ndim, 0);
    offs[0] = static_cast<int64_t>(shape[0]);
    if (start) {
        if (start->size() != ndim)
            throw common::ValueError("start has " + std::to_string(start->size()) + " components, expected " +
                                     std::to_string(ndim));
        for (size_t a = 0; a < ndim; ++a)
            if ((*start)[a] < 0)
                throw common::ValueError("start[" + std::to_string(a) + "] must be >= 0, got " +
                                         std::to_string((*start)[a]));
        offs = *start;
    }
    for (size_t a = 1; a < ndim; ++a) {
        const uint64_t s = static_cast<uint64_t>(offs[a]);
        auto end = common::add_u64(s, data_shape[a]);
        if (!end || *end > shape[a])
            throw common::ValueError("axis " + std::to_string(a) + ": start (" + std::to_string(s) +
                                     ") + data shape (" + std::to_string(data_shape[a]) + ") exceeds HDU dim (" +
                                     std::to_string(shape[a]) +
                                     "); extend only grows the slow axis (numpy axis 0)");
    }
    const uint64_t wanted = common::checked_add(static_cast<uint64_t>(offs[0]), data_shape[0], "extend: slow axis");
    const uint64_t new_len = std::max(shape[0], wanted);
    if (new_len > static_cast<uint64_t>(INT64_MAX))
        throw common::ValueError("extend: slow axis length " + std::to_string(new_len) + " exceeds 64-bit range");
    const std::string key = "NAXIS" + std::to_string(ndim);
    if (!find_keyword_card(cards, key)) throw common::ValueError("header missing " + key);

    if (new_len == shape[0]) {
        // An in-place rewrite of existing rows: exactly a plain write.
        PreparedWrite w = prepare_stored_write(bitpix, shape, stored, offs, hdu.offsets()->ds());
        lib::ByteWorkUnlocked unlocked(w.view && w.view->size() >= lib::kUnlockMinBytes);
        hdu::PinnedRead hold(pin);
        if (!hold.current()) return false;
        execute_stored_write(w, hdu.files().storage, *hdu.offsets());
        return true;
    }
    std::vector<uint64_t> new_shape = shape;
    new_shape[0] = new_len;
    const uint64_t old_bytes = common::checked_mul(shape_product(shape), elem, "image data size");
    const uint64_t new_bytes = common::checked_mul(shape_product(new_shape), elem, "image data size");
    PreparedWrite w = prepare_stored_write(bitpix, new_shape, stored, offs, hdu.offsets()->ds());
    // The data then covers [old data end, new data end) in full.
    bool appends_whole_rows = static_cast<uint64_t>(offs[0]) == shape[0];
    for (size_t a = 1; a < ndim; ++a)
        appends_whole_rows = appends_whole_rows && offs[a] == 0 && data_shape[a] == shape[a];

    // ---- the change on disk (no Python from here on) ----
    const bool grows_extent = common::padded_to_block(new_bytes, "image data size") >
                              common::padded_to_block(old_bytes, "image data size");
    lib::ByteWorkUnlocked unlocked(hdu::resize_worth_unlocking(hdu, w.view ? w.view->size() : 0));
    const auto& files = hdu.files();
    header::MutationGuard mutation = header::lock_mutation(files);
    if (hdu.generation() != pin.seen) return false;
    if (!(facts_of(hdu.header_snapshot()) == facts))
        throw common::RuntimeError(
            "ImageHDU.extend: the image header changed while the data was being prepared; nothing was "
            "written, retry the call");
    {
        // Refused before anything changes, as the pixel write would be once
        // the header says the image has grown. With no growth the new rows
        // go into the old padding, which a damaged file may lack; growth
        // makes the new end exist.
        const uint64_t data_start = hdu.offsets()->ds();
        auto access = common::lock_file(files.storage);
        common::open_storage(access).require_extent(
            common::checked_add(data_start, grows_extent ? old_bytes : new_bytes, "image data end"), kImageDataUnit);
    }
    header::DataResize plan;
    plan.old_size = old_bytes;
    plan.new_size = new_bytes;
    plan.edit_cards = [&](Cards& next) {
        std::string card = header::card_int(key, static_cast<int64_t>(new_len),
                                            "length of data axis " + std::to_string(ndim));
        while (!card.empty() && card.back() == ' ') card.pop_back();
        auto at = find_keyword_card(next, key);
        if (!at) throw common::ValueError("header missing " + key);
        next[*at] = std::move(card);
    };
    plan.write = [&](const common::SharedStorage& storage, uint64_t) {
        execute_stored_write(w, storage, *hdu.offsets());
    };
    // Rows appended whole right after the old ones fill the old padding's
    // front; what lies beyond them must read as zeros.
    if (appends_whole_rows) plan.writes_cover = new_bytes;
    header::resize_data_unit(header::HeaderHandles::of(hdu), mutation, plan);
    return true;
}

}  // namespace

void extend_image(const ImageHDU& hdu, nb::handle data, const std::optional<std::vector<int64_t>>& start) {
    hdu::until_current("ImageHDU.extend", [&] { return try_extend_image(hdu, data, start); });
}

}  // namespace hdu_image

/*
 * Appends new HDUs at the end of a FITS file as one change and then adds their Python objects to
 * the HDU list. run_creation sets the order: begin records the file length and layout size, the
 * steps write and register HDUs, and then finish_file completes the change or undo reverts it.
 * Objects are built by finalize_all only after the mutation lock is released and the interpreter
 * lock is held again. For images, plan_uncompressed_image does the checks and sizing without
 * writing, and append_planned_image passes its result to run_creation.
 */
#include "fits/create_hdu_py.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <atomic>

#include "common/checked.h"
#include "common/keywords.h"
#include "fits/create_hdu.h"
#include "fits/image_cards.h"
#include "hdu/data_size.h"
#include "hdu_image/types.h"
#include "header/card_text.h"
#include "header/transaction.h"
#include "lib/interpreter_lock_py.h"

namespace nb = nanobind;

namespace fits {

// Must run with the interpreter lock held, since it casts a Python object; the steps then reach
// the last HDU through the plain pointer last_.
HduAppender::HduAppender(FITS& f) : f_(f), existing_(f.hdu_list()) {
    existing_count_ = existing_.size();
    if (!existing_.empty()) last_ = &nb::cast<const hdu::HDU&>(existing_.back());
}

// Appends within one creation chain through the last pending end: a primary at 0 with a 2880-byte
// header and 5760 data bytes ends at 8640, where the next HDU starts.
uint64_t HduAppender::next_position() const {
    if (!pending_.empty()) return pending_.back().end;
    if (!last_) return 0;
    const hdu::Cards cards = last_->header_snapshot();
    return append_position(last_->offsets()->ds(), hdu::calculate_data_size(cards));
}

void HduAppender::ensure_primary() {
    if (!file_is_empty()) return;
    append(empty_primary_cards(), 0, hdu::NewHduKind{hdu::HduKind::Image, {}});
}

void HduAppender::append(std::vector<std::string> cards, uint64_t data_size, hdu::NewHduKind kind,
                         std::span<const uint8_t> data, uint8_t fill, const NewDataWriter& write_data) {
    const uint64_t at = next_position();
    // Set before the write, so that undo knows where to cut even when this very append throws
    // part-way.
    if (!first_at_) first_at_ = at;
    auto offsets = append_header_and_data_to_file(f_.files.storage, f_.files.layout, f_.files.taint, cards,
                                                  data_size, at, data, fill, write_data);
    register_offsets(f_.files.layout, offsets);
    // Computed before offsets is moved into the Pending entry.
    const uint64_t end = offsets->ds() + data_size;
    pending_.push_back(Pending{std::move(cards), std::move(offsets), end, std::move(kind)});
}

void HduAppender::append_streamed(std::vector<std::string> cards, hdu::NewHduKind kind, uint64_t reserve,
                                  const StreamedDataWriter& write_data) {
    const uint64_t at = next_position();
    if (!first_at_) first_at_ = at;
    uint64_t data_size = 0;
    auto offsets = append_streamed_hdu_to_file(f_.files.storage, f_.files.layout, f_.files.taint, cards, at, reserve,
                                               write_data, data_size);
    register_offsets(f_.files.layout, offsets);
    // The writer's byte count need not fill a block, but the next HDU must start on one: 3000
    // bytes count as 5760.
    const uint64_t end = offsets->ds() + common::padded_to_block(data_size, "new HDU data size");
    pending_.push_back(Pending{std::move(cards), std::move(offsets), end, std::move(kind)});
}

void HduAppender::begin() {
    auto a = common::lock_file(f_.files.storage);
    start_len_ = common::open_storage(a).len();
    // Released before the layout lock is taken, so the two are not held together here.
    a.unlock();
    layout_count_ = f_.files.layout->hdus.lock()->size();
}

void HduAppender::finish_file() {
    // Only the front entry can start at byte 0, which makes it a new primary. Its real first card
    // goes in last, once every step has succeeded.
    if (!pending_.empty() && pending_.front().offsets->hs() == 0)
        write_first_card(f_.files.storage, pending_.front().cards);
}

// With no append started, the file is not touched. Otherwise the smaller position wins: length
// 10000 with a first append at 8640 cuts to 8640, length 8000 with the same append cuts to 8000.
void HduAppender::undo() noexcept {
    // Only bytes from the first append's place on were written; a file cut
    // shorter than it was (stray bytes after the last HDU dropped) is not
    // lengthened again.
    if (first_at_) cut_back(f_.files.storage, std::min(start_len_, *first_at_), f_.files.taint);
    unregister_from(f_.files.layout, layout_count_);
    pending_.clear();
}

void HduAppender::finalize_all() {
    std::vector<Pending> done;
    done.swap(pending_);
    for (size_t i = 0; i < done.size(); ++i) {
        Pending& p = done[i];
        // existing_count_ must stay fixed during the loop: with 2 existing HDUs, two new ones get
        // indexes 2 and 3.
        const uint64_t index = existing_count_ + i;
        hdu::Cards cards = trimmed_cards(p.cards);
        nb::object obj = p.kind.build
                             ? p.kind.build(std::move(cards), index, f_.filename, p.offsets, f_.files)
                             : make_hdu_object(p.kind.kind, std::move(cards), index, f_.filename, p.offsets, f_.files);
        // Taken after the object is built, so the mutex covers only the list insertion and no
        // Python construction.
        std::lock_guard<std::mutex> g(f_.hdus_mu);
        f_.hdus.push_back(std::move(obj));
    }
    existing_count_ += done.size();
}

void run_creation(FITS& f, const std::function<void(HduAppender&)>& steps, uint64_t byte_work) {
    common::refuse_change_from_fork(*f.files.mutation, f.files.storage);
    HduAppender app(f);
    {
        // Declared before the mutation lock so that it is destroyed after it. Waiting for the
        // interpreter lock while still holding the mutation lock could deadlock with a thread that
        // holds the first and wants the second.
        const lib::ByteWorkUnlocked unlocked(byte_work >= lib::kUnlockMinBytes);
        common::check_not_tainted(f.files.taint);
        auto mutation = header::lock_mutation(f.files);
        // Outside the try block: if this throws, nothing has been written and there is nothing to
        // undo.
        app.begin();
        try {
            steps(app);
            app.finish_file();
        } catch (...) {
            app.undo();
            throw;
        }
    }
    app.finalize_all();
}

void create_image_hdu(FITS& f, nb::handle dtype, const std::vector<int64_t>& dims,
                      const std::optional<std::string>& extname, std::optional<int64_t> extver, nb::handle compress,
                      nb::handle quantize, std::optional<int64_t> blank) {
    // numpy reduces every accepted dtype spelling to one string, for example float32 to "<f4" on a
    // little-endian machine.
    nb::object np_dtype = nb::module_::import_("numpy").attr("dtype")(dtype);
    const std::string dtype_str = nb::cast<std::string>(np_dtype.attr("str"));
    if (extname) header::check_card_text("create_image_hdu", "extname", *extname);

    const bool compressed = compress.is_valid() && !compress.is_none();
    if (compressed) {
        create_compressed_image_hdu(f, dtype_str, dims, extname, extver, compress, quantize, blank);
        return;
    }
    append_planned_image(f, plan_uncompressed_image(f, dtype_str, dims, extname, extver, quantize, blank));
}

namespace {

std::string numpy_version() { return nb::cast<std::string>(nb::module_::import_("numpy").attr("__version__")); }

}  // namespace

size_t numpy_max_dims() {
    // Zero means not asked yet. Threads racing on the first call compute the same value, so a
    // double store does no harm.
    static std::atomic<size_t> known{0};
    if (const size_t n = known.load(std::memory_order_acquire)) return n;
    // numpy 2.0 raised the limit from 32 axes to 64.
    const std::string version = numpy_version();
    size_t major = 0;
    // Only the leading digits count: "1.26.4" gives 1 and a limit of 32, "2.1.0" gives 2 and a
    // limit of 64. A string without leading digits gives 0 and so 32.
    for (char ch : version) {
        if (ch < '0' || ch > '9') break;
        major = major * 10 + static_cast<size_t>(ch - '0');
    }
    const size_t n = major >= 2 ? 64 : 32;
    known.store(n, std::memory_order_release);
    return n;
}

void check_numpy_axes(std::string_view op, size_t naxis) {
    const size_t limit = numpy_max_dims();
    if (naxis > limit)
        throw common::ValueError(std::string(op) + ": an image has at most " + std::to_string(limit) +
                                 " axes (the most a numpy array holds with numpy " + numpy_version() + "), got " +
                                 std::to_string(naxis));
}

PlannedImage plan_uncompressed_image(FITS& f, const std::string& dtype_str, const std::vector<int64_t>& dims,
                                     const std::optional<std::string>& extname, std::optional<int64_t> extver,
                                     nb::handle quantize, std::optional<int64_t> blank) {
    if (quantize.is_valid() && !quantize.is_none())
        throw common::ValueError(
            "quantize= is only valid with compress= (it controls the per-tile quantization for tile-compressed "
            "float images); for uncompressed images, omit quantize=");
    check_image_dims(dims);
    check_numpy_axes("create_image_hdu", dims.size());
    const hdu_image::BitpixForDtype type = hdu_image::dtype_to_bitpix(dtype_str);
    ImageHeaderRequest req;
    req.bitpix = type.bitpix;
    req.bzero = type.bzero;
    // Read at planning time; the caller's exclusive borrow has to last until the append for this
    // to stay true.
    req.primary = f.hdu_count() == 0;
    req.dims = dims;
    req.extname = extname;
    req.extver = extver;
    // Needs bitpix and bzero set above: with a BZERO of 32768, a physical blank of 0 is stored as
    // -32768.
    if (blank) req.stored_blank = physical_blank_to_stored(*blank, req.bitpix, req.bzero);
    return PlannedImage{build_image_cards(req), image_data_size(req.bitpix, dims)};
}

void append_planned_image(FITS& f, PlannedImage plan, const NewDataWriter& write_data) {
    // The data unit is written, or reserved and zeroed, whole.
    const uint64_t byte_work = plan.data_size;
    run_creation(
        f,
        [&](HduAppender& app) {
            // The cards are moved out of the captured plan, so this step can run only once.
            app.append(std::move(plan.cards), plan.data_size, hdu::NewHduKind{hdu::HduKind::Image, {}}, {}, 0,
                       write_data);
        },
        byte_work);
}

}  // namespace fits

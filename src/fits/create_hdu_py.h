// Adding HDUs to a FITS object: the steps every creation shares (primary
// first, header and zero data unit at the end of the file, registration and
// the HDU object) and the body of FITS.create_image_hdu, which
// FITS.write_image calls too.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fits/create_hdu.h"
#include "fits/fits_object_py.h"
#include "hdu/new_hdu_kind_py.h"
#include "header/update.h"

namespace fits {

// The file side of one creation. Used only inside run_creation, under the
// file's mutation lock: no Python calls. Each append is registered in the
// file layout at once; the HDU objects are built when run_creation ends,
// and only when every step succeeded: a failed creation leaves the file as
// long as it was and the layout as it was (undo).
class HduAppender {
public:
    // True when the file has no HDU and none was appended yet.
    bool file_is_empty() const { return existing_count_ == 0 && pending_.empty(); }
    // Writes and registers the five-card empty primary HDU when the file
    // has no HDU yet (a table or compressed image cannot be the primary).
    void ensure_primary();
    // Writes `cards` (80 columns each, END last) and `data_size` bytes (a
    // whole number of blocks) after the last HDU, then registers them:
    // `data` first, when given, and zeros (or `fill` bytes) after it, then
    // `write_data`, when given, in the same change (the primary stays
    // marked incomplete until it returns). The last HDU's header is read
    // through a snapshot, so a tainted file is refused before anything is
    // written.
    void append(std::vector<std::string> cards, uint64_t data_size, hdu::NewHduKind kind,
                std::span<const uint8_t> data = {}, uint8_t fill = 0, const NewDataWriter& write_data = {});
    // The same for a data unit whose size is known only once `write_data`
    // has written it (append_streamed_hdu_to_file): `reserve` bytes of it
    // are reserved up front, and the HDU is registered with the cards as
    // `write_data` left them.
    void append_streamed(std::vector<std::string> cards, hdu::NewHduKind kind, uint64_t reserve,
                         const StreamedDataWriter& write_data);

private:
    friend void run_creation(FITS& f, const std::function<void(HduAppender&)>& steps, uint64_t byte_work);
    explicit HduAppender(FITS& f);
    uint64_t next_position() const;
    // Under the mutation lock, before the first step: what undo goes back to.
    void begin();
    // After the last step: a new primary gets its real first card.
    void finish_file();
    // After a failed step: the file cut back, the layout entries dropped,
    // nothing left to build. Taints only when the file cannot be cut back.
    void undo() noexcept;
    void finalize_all();

    struct Pending {
        std::vector<std::string> cards;
        common::SharedOffsets offsets;
        uint64_t end;  // data_start + data size in whole blocks
        hdu::NewHduKind kind;
    };
    FITS& f_;
    std::vector<nanobind::object> existing_;  // keeps the last HDU alive
    const hdu::HDU* last_ = nullptr;
    size_t existing_count_ = 0;
    size_t layout_count_ = 0;
    uint64_t start_len_ = 0;
    std::optional<uint64_t> first_at_;  // where the first append went
    std::vector<Pending> pending_;
};

// Runs `steps` under the file's mutation lock after the taint check; then,
// holding no engine lock, builds the object of every HDU the steps
// registered and appends it to the HDU list. When a step fails, the file
// is cut back to its length before the first append (dropping what the
// steps wrote), their layout entries are dropped and no object is built;
// the step's error is raised. The caller holds the FITS object's exclusive
// borrow and has finished all Python-level input work. `byte_work`: the
// bytes the steps write or reserve (a zero-filled data unit counts whole);
// from lib::kUnlockMinBytes on, the interpreter lock is released for them
// (the steps touch no Python object, their captures included).
void run_creation(FITS& f, const std::function<void(HduAppender&)>& steps, uint64_t byte_work = 0);

// The most axes a numpy array has in this process: 32 before numpy 2, 64
// from numpy 2.0. Asks numpy once (its version), then answers from memory;
// any thread.
size_t numpy_max_dims();

// Refuses an image numpy could never hold: ValueError "{op}: an image has
// at most {} axes (the most a numpy array holds with numpy {}), got {}".
// Calls numpy the first time (numpy_max_dims).
void check_numpy_axes(std::string_view op, size_t naxis);

// The header and data size of a new uncompressed image: every check of
// create_image_hdu (quantize= refused, dimensions and numpy's axis limit, dtype, BLANK), nothing
// written. `primary` when the file has no HDU yet. Pure apart from the
// quantize test.
struct PlannedImage {
    std::vector<std::string> cards;  // 80 columns each, END last
    uint64_t data_size = 0;
};
PlannedImage plan_uncompressed_image(FITS& f, const std::string& dtype_str, const std::vector<int64_t>& dims,
                                     const std::optional<std::string>& extname, std::optional<int64_t> extver,
                                     nanobind::handle quantize, std::optional<int64_t> blank);
// Appends a planned image (run_creation); the new ImageHDU is the last
// element of the HDU list. `write_data`, when given, writes its pixels in
// the same change.
void append_planned_image(FITS& f, PlannedImage plan, const NewDataWriter& write_data = {});

// FITS.create_image_hdu after argument conversion: `compress` and
// `quantize` may be None (or null). Validates everything, then appends an
// uncompressed image (the primary when the file has no HDU yet) with a
// zero-filled data unit; the new ImageHDU is the last element of the HDU
// list. Calls numpy first (numpy.dtype); the caller holds the FITS
// object's exclusive borrow.
void create_image_hdu(FITS& f, nanobind::handle dtype, const std::vector<int64_t>& dims,
                      const std::optional<std::string>& extname, std::optional<int64_t> extver,
                      nanobind::handle compress, nanobind::handle quantize, std::optional<int64_t> blank);

// The tile-compressed path of create_image_hdu (compress= given); the dtype
// is numpy's dtype string and `extname` has passed header::check_card_text.
void create_compressed_image_hdu(FITS& f, const std::string& dtype_str, const std::vector<int64_t>& dims,
                                 const std::optional<std::string>& extname, std::optional<int64_t> extver,
                                 nanobind::handle compress, nanobind::handle quantize,
                                 std::optional<int64_t> blank);

// FITS.write_image(compress=...): the same checks, then `array` (the
// caller's numpy.asanyarray of the data) converted and `header_steps`
// (when given) applied to the new header, all before anything is written;
// then the HDU is appended with its tiles encoded and written a few chunks
// at a time in the same change (the encoded image is never held whole), PCOUNT
// set once the heap is written, and the interpreter lock released for the
// encode and the writes. A refused input, or a tile refused part-way, leaves
// the file byte-identical with no new HDU.
void write_compressed_image_hdu(FITS& f, nanobind::handle array, const std::string& dtype_str,
                                const std::vector<int64_t>& dims, const std::optional<std::string>& extname,
                                std::optional<int64_t> extver, nanobind::handle compress, nanobind::handle quantize,
                                std::optional<int64_t> blank,
                                const std::vector<header::UpdateAction>* header_steps = nullptr);

// FITS.create_ascii_table_hdu after argument conversion (`units` and
// `formats` are dicts or None). Builds the whole header first (numpy), then
// appends it with a blank-filled data unit of `nrows` rows.
void create_ascii_table_hdu(FITS& f, nanobind::handle dtype, int64_t nrows,
                            const std::optional<std::string>& extname, std::optional<int64_t> extver,
                            nanobind::handle units, nanobind::handle formats);

}  // namespace fits

// The commit every in-place editor of a compressed image (region update,
// extend, repack) ends with, once its new descriptor table and heap bytes
// are in memory: one data-unit resize (header/data_resize.h) that sets
// PCOUNT, raises the maxima the descriptor columns declare to the new
// descriptors' counts and makes the edit's other card changes in the same
// header rewrite, then writes the table at the start of the data unit and
// the heap bytes after it; then the tile cache is cleared (the tiles it
// holds may be the old ones).
//
// Locks: the caller holds the file's mutation lock (`mutation`) and no
// card, storage or layout lock; the resize takes those. No Python.
// Failures: the resize's, with its taint rules; the tile cache is left as
// it was.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "common/storage.h"
#include "hdu_image_compressed/compressed_image_hdu.h"
#include "hdu_image_compressed/edit_state.h"
#include "hdu_image_compressed/write.h"
#include "header/transaction.h"

namespace hdu_image_compressed::edit {

struct EditCommit {
    uint64_t new_size = 0;                  // the data unit's bytes after the edit
    uint64_t pcount = 0;                    // its PCOUNT after the edit
    std::span<const uint8_t> table;         // the descriptor table, written at the data start
    uint64_t heap_at = 0;                   // where `heap_bytes` go, from the data start
    std::span<const uint8_t> heap_bytes;
    std::span<const write::TileRow> new_rows;  // the descriptors whose counts the maxima must hold
    // Optional: the edit's other card changes, after PCOUNT and the maxima.
    std::function<void(common::Cards&)> more_cards;
    // Optional: runs first in the resize's write (a move of the old heap).
    std::function<void(const common::SharedStorage&, uint64_t data_start)> before_writes;
};

// Commits `c` over the data unit `st` was read from (st.meta.heap_end bytes).
void commit_edit(const CompressedImageHDU& hdu, const header::HeaderHandles& handles,
                 const header::MutationGuard& mutation, const EditState& st, const EditCommit& c);

}  // namespace hdu_image_compressed::edit

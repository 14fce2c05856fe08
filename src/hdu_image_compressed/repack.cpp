/*
 * Lays out the compact heap in memory first and touches the file last. One walk over the tile rows
 * gives each blob the next free position, rewrites its descriptor in the copied table and notes a
 * move; the moves then drive the reads from storage. The mutation lock is taken before the table
 * is read and passed on to commit_edit, so the rows stay current.
 */
#include "hdu_image_compressed/repack.h"

#include <string>
#include <vector>

#include "common/checked.h"
#include "common/errors.h"
#include "hdu_image_compressed/edit_commit.h"
#include "hdu_image_compressed/edit_state.h"
#include "hdu_image_compressed/write_settings.h"

namespace hdu_image_compressed::repack {

void repack_compressed_heap(const CompressedImageHDU& hdu) {
    const header::HeaderHandles handles = header::HeaderHandles::of(hdu);
    header::MutationGuard mutation = header::lock_mutation(handles.files);
    edit::EditState st = edit::read_edit_state(hdu, handles, kept_settings_of(hdu), "repack:");
    // Descriptor offsets count from heap_start, while the commit places the heap at table_bytes;
    // the new offsets resolve only when the two are equal.
    if (st.heap_start != st.table_bytes)
        throw common::ValueError("repack: file has non-default THEAP=" + std::to_string(st.meta.heap_offset) +
                                 " (main rows end at " + std::to_string(st.table_bytes) +
                                 "); repack would write the new heap at the default position and corrupt the file");
    if (st.meta.n_tiles() == 0 || st.pcount == 0) return;

    // Both positions are bytes from the heap start, `from` in the old heap and `to` in the compact
    // one.
    struct Move {
        uint64_t from, length, to;
    };
    std::vector<Move> moves;
    uint64_t live = 0;
    const auto& c = st.plan.columns;
    for (uint64_t t = 0; t < st.meta.n_tiles(); ++t) {
        const size_t row = edit::tile_row_at(st.plan, t);
        for (const auto* col : {&c.compressed, &c.gzip_compressed, &c.uncompressed}) {
            if (!*col) continue;
            const ZimageColumnInfo& info = **col;
            const auto [count, offset] = write::read_descriptor_from_buf(st.rows, row + info.offset, info.kind);
            if (count == 0) {
                // An empty descriptor may still carry an old offset, which could lie past the end
                // of the smaller heap, so it is zeroed.
                write::write_descriptor(st.rows, row + info.offset, info.kind, 0, 0, "repack:");
                continue;
            }
            const uint64_t bytes = common::sat_mul(count, info.elem_width);
            if (common::sat_add(offset, bytes) > st.pcount)
                throw common::ValueError("repack: tile row " + std::to_string(t) +
                                         ": descriptor points past heap end (offset+bytes=" +
                                         std::to_string(common::sat_add(offset, bytes)) +
                                         " > PCOUNT=" + std::to_string(st.pcount) + ")");
            // With blobs of 30 bytes at 40 and 20 bytes at 80, the new offsets are 0 and 30 and
            // `live` ends at 50.
            write::write_descriptor(st.rows, row + info.offset, info.kind, count, live, "repack:");
            moves.push_back(Move{offset, bytes, live});
            live = common::sat_add(live, bytes);
        }
    }
    // No size to gain: the rewritten rows are dropped and the file keeps its old descriptors.
    if (live == st.pcount) return;
    // Tiles sharing heap bytes: copying each would grow the heap, and there
    // is nothing to reclaim.
    if (live > st.pcount)
        throw common::ValueError("repack: tiles share heap bytes (" + std::to_string(live) + " live bytes > PCOUNT=" +
                                 std::to_string(st.pcount) + "); nothing to reclaim");

    // The compact heap, read blob by blob (at most PCOUNT bytes).
    std::vector<uint8_t> heap(static_cast<size_t>(live));
    {
        // The storage lock ends with this block because the resize takes it again.
        auto access = common::lock_file(handles.files.storage);
        common::Storage& s = common::open_storage(access);
        const uint64_t heap_at = common::checked_add(hdu.offsets()->ds(), st.heap_start, "repack: heap start");
        for (const Move& m : moves)
            if (m.length) s.read_exact_at(heap_at + m.from, std::span<uint8_t>(heap.data() + m.to, m.length));
    }

    // No new rows: the blobs keep their lengths, the declared maxima hold them.
    edit::EditCommit commit;
    commit.new_size = common::checked_add(st.table_bytes, live, "repack: data size");
    commit.pcount = live;
    commit.table = st.rows;
    commit.heap_at = st.table_bytes;
    commit.heap_bytes = heap;
    edit::commit_edit(hdu, handles, mutation, st, commit);
}

}  // namespace hdu_image_compressed::repack

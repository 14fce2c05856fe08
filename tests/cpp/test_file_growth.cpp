// Kernel tests for file growth and movement: grow, both tail shifts, zero
// fill and the in-file copy, on in-memory images and real files, with
// failures injected part-way (Storage's write countdown) and before any byte
// changes (closed file, poisoned locks, RLIMIT_FSIZE on the length change).
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "common/checked.h"
#include "common/file_growth.h"
#include "common/layout.h"
#include "common/storage.h"
#include "test_storage.h"
#include "test_temp.h"

using namespace common;

namespace {

// One FITS block, 2880 bytes as the ranges in two_hdus show. Offsets below are written as
// multiples of it, so that expected positions can be read as block counts.
constexpr uint64_t B = kBlockSize;
// The chunk size the kernels move data in. Tests that need several writes use sizes above it, for
// example two and a half MiB for three chunks.
constexpr uint64_t MiB = kChunkSize;
// Ending shared by the errors of a forward shift and a zero fill that fail part-way. The backward
// shift and the in-file copy end in "; close + reopen" instead, so their tests spell that out.
const char* kRecover = "; the on-disk file is inconsistent \u2014 close this FITS object and reopen the file to recover";

// Bundles what the growth functions take: the storage slot, the layout holding the HDU offsets,
// and the taint flag that a part-way failure sets. The vector `hdus` holds the same offset objects
// as the layout, so a test sees a shift's updates through offsets() without locking the layout,
// which still works when that lock is poisoned.
struct File {
    SharedStorage slot = std::make_shared<StorageSlot>();
    SharedLayout layout = std::make_shared<FileLayout>();
    Taint taint = new_taint();
    std::vector<SharedOffsets> hdus;

    // Registers an HDU by header start and number of header blocks, and derives its data start:
    // add_hdu(2 * B, 1) gives 3 * B. It writes no bytes, so the image must already have content
    // there.
    void add_hdu(uint64_t hs, uint64_t hb) {
        auto o = new_offsets(hs, hb, hs + hb * B);
        hdus.push_back(o);
        layout->hdus.lock()->push_back(o);
    }
    std::vector<uint8_t> bytes() { return slot_bytes(slot); }
    // Lets the next n writes succeed and makes the later ones fail; 0 fails the very first.
    // Changing the file length does not count as a write, so an extension still goes through with
    // n = 0.
    void fail_writes_after(int64_t n) { fail_slot_writes_after(slot, n); }
    bool dirty() {
        auto a = lock_file(slot);
        return open_storage(a).is_dirty();
    }
    void mark_clean() {
        auto a = lock_file(slot);
        open_storage(a).mark_clean();
    }
    // Empties the slot while keeping the slot object, so later calls that need the storage report
    // "file is closed".
    void close() { lock_file(slot)->reset(); }
    std::array<uint64_t, 3> offsets(size_t i) const { return {hdus[i]->hs(), hdus[i]->hb(), hdus[i]->ds()}; }
};

// Values run from 1 to 251, so a zero byte in a result must have been written or added by the code
// under test. With seed 7 the first bytes are 8 and 139. The sequence repeats every 251 bytes,
// which divides neither a block nor a chunk, so neighbouring blocks differ and a misplaced move
// shows up.
std::vector<uint8_t> pattern(uint64_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 131 + seed) % 251 + 1);  // never 0
    return v;
}

// Starts with no HDU registered; a test adds the ones whose offsets it wants followed.
File mem_file(std::vector<uint8_t> bytes) {
    File f;
    *f.slot->guarded.lock() = Storage::from_memory(std::move(bytes));
    return f;
}

// Two HDUs: [0, 2880) header of HDU0, its data [2880, 5760) (1 block),
// HDU1 header [5760, 8640) and data [8640, 11520). Every byte non-zero
// except the padding of HDU0's data after `data0` bytes.
File two_hdus(uint64_t data0 = B) {
    auto raw = pattern(4 * B, 7);
    // The default data0 of B makes this range empty, leaving the data block full. With 100 it
    // clears B + 100 up to 2 * B. data0 must not exceed B, or the range would run backwards.
    std::fill(raw.begin() + static_cast<std::ptrdiff_t>(B + data0), raw.begin() + 2 * B, 0);
    File f = mem_file(raw);
    f.add_hdu(0, 1);
    f.add_hdu(2 * B, 1);
    return f;
}

// Returns a marker text when nothing is thrown, so a missing error shows up as a plain string
// mismatch. Only OsError is caught; another exception type leaves the helper and fails the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const OsError& e) {
        return e.what();
    }
    return "<no error>";
}

// Checks the half-open range [from, to), which must lie within v. An empty range counts as zero,
// so tests assert the size first where it could have changed.
bool all_zero(const std::vector<uint8_t>& v, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to; ++i)
        if (v[i] != 0) return false;
    return true;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t from, uint64_t to) {
    return std::vector<uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

// ---- grow_file_to_at_least -------------------------------------------------

TEST(FileGrowth, GrowLastEmptyDataUnitByOneByteAddsOneZeroBlock) {
    File f = mem_file(pattern(B, 1));
    f.add_hdu(0, 1);
    // The data unit starts at the file's end. One byte of data rounds up to a whole block, so the
    // length goes from B to 2 * B.
    grow_file_to_at_least(f.slot, f.layout, B, 1, f.taint);
    auto raw = f.bytes();
    ASSERT_EQ(raw.size(), 2 * B);
    EXPECT_TRUE(all_zero(raw, B, 2 * B));
    EXPECT_FALSE(is_tainted(f.taint));
}

TEST(FileGrowth, GrowWithinExistingBlocksChangesNothing) {
    File f = two_hdus(100);
    auto before = f.bytes();
    // Clears the flag first, so the dirty() check below reports only what the grow itself did.
    f.mark_clean();
    // 2000 bytes still fit in the single 2880-byte block, and bytes 2000 to 2880 are already zero
    // because the data ended at 100. Neither the length nor the padding needs a change.
    grow_file_to_at_least(f.slot, f.layout, B, 2000, f.taint);
    EXPECT_EQ(f.bytes(), before);
    EXPECT_FALSE(f.dirty());  // clean padding costs no write
    EXPECT_EQ(f.offsets(1), (std::array<uint64_t, 3>{2 * B, 1, 3 * B}));
}

TEST(FileGrowth, GrowMovesFollowingHduByMissingBlocks) {
    File f = two_hdus();
    auto before = f.bytes();
    grow_file_to_at_least(f.slot, f.layout, B, 2 * B + 1, f.taint);  // needs 3 blocks, has 1
    auto raw = f.bytes();
    ASSERT_EQ(raw.size(), 6 * B);
    EXPECT_EQ(f.offsets(0), (std::array<uint64_t, 3>{0, 1, B}));
    // 2 * B + 1 bytes round up to three blocks and the unit has one, so HDU1 moves by two: its
    // header from 2 * B to 4 * B, its data from 3 * B to 5 * B.
    EXPECT_EQ(f.offsets(1), (std::array<uint64_t, 3>{4 * B, 1, 5 * B}));
    EXPECT_EQ(slice(raw, 4 * B, 6 * B), slice(before, 2 * B, 4 * B));  // HDU1 unchanged, moved
    EXPECT_EQ(slice(raw, 0, 2 * B), slice(before, 0, 2 * B));
    // The data starts at B and is 2 * B + 1 long, so it ends at 3 * B + 1. The bytes from 2 * B to
    // there belong to the grown data unit and are not checked.
    EXPECT_TRUE(all_zero(raw, 3 * B + 1, 4 * B));  // padding after the new end
    EXPECT_FALSE(is_tainted(f.taint));
}

TEST(FileGrowth, GrowZeroSizeDataUnitMovesTheHeaderThatStartsThere) {
    // HDU0 has no data: HDU1's header starts exactly at HDU0's data_start.
    auto raw0 = pattern(3 * B, 3);
    File f = mem_file(raw0);
    f.add_hdu(0, 1);
    f.add_hdu(B, 1);
    grow_file_to_at_least(f.slot, f.layout, B, 1, f.taint);
    auto raw = f.bytes();
    ASSERT_EQ(raw.size(), 4 * B);
    // HDU0's data start equals the shift point, yet it must stay, while HDU1's header start at the
    // same offset must move. What decides is where an HDU's header starts, not where its data
    // does.
    EXPECT_EQ(f.offsets(0), (std::array<uint64_t, 3>{0, 1, B}));
    EXPECT_EQ(f.offsets(1), (std::array<uint64_t, 3>{2 * B, 1, 3 * B}));
    EXPECT_EQ(slice(raw, 2 * B, 4 * B), slice(raw0, B, 3 * B));
    // Byte B is the one byte of data asked for, so the check starts after it.
    EXPECT_TRUE(all_zero(raw, B + 1, 2 * B));  // no stale header text in the padding
}

TEST(FileGrowth, GrowLastHduWithTrailingBytesKeepsLengthAndZeroesPadding) {
    auto raw0 = pattern(B + 5000, 9);
    File f = mem_file(raw0);
    f.add_hdu(0, 1);
    // 100 bytes need one block, ending at 2 * B = 5760, and the file is already 7880 bytes long.
    // No extension is needed; only the rest of that block is cleared, and the 2120 bytes after it
    // stay.
    grow_file_to_at_least(f.slot, f.layout, B, 100, f.taint);
    auto raw = f.bytes();
    ASSERT_EQ(raw.size(), B + 5000);
    EXPECT_EQ(slice(raw, 0, B + 100), slice(raw0, 0, B + 100));
    EXPECT_TRUE(all_zero(raw, B + 100, 2 * B));
    EXPECT_EQ(slice(raw, 2 * B, B + 5000), slice(raw0, 2 * B, B + 5000));  // beyond the block: untouched
}

TEST(FileGrowth, GrowRefusesBeforeAnythingChanges) {
    File f = two_hdus();
    auto before = f.bytes();
    // The layout lock has to be taken before the file is extended. If it were taken only to update
    // the offsets, this failure would come after the bytes had moved.
    f.layout->hdus.mutex().poison();
    EXPECT_EQ(error_of([&] { grow_file_to_at_least(f.slot, f.layout, B, 3 * B, f.taint); }), "layout lock poisoned");
    EXPECT_EQ(f.bytes(), before);
    EXPECT_FALSE(is_tainted(f.taint));

    File g = two_hdus();
    g.close();
    EXPECT_EQ(error_of([&] { grow_file_to_at_least(g.slot, g.layout, B, 3 * B, g.taint); }), "file is closed");
    EXPECT_FALSE(is_tainted(g.taint));
}

TEST(FileGrowth, GrowFailingPartWayTaints) {
    File f = two_hdus();
    // The first write fails, but the file has been extended by then, so the call must taint even
    // though no data was moved.
    f.fail_writes_after(0);
    EXPECT_EQ(error_of([&] { grow_file_to_at_least(f.slot, f.layout, B, 3 * B, f.taint); }),
              std::string("write failed during file shift: injected write failure") + kRecover);
    EXPECT_TRUE(is_tainted(f.taint));
    EXPECT_EQ(f.offsets(1), (std::array<uint64_t, 3>{2 * B, 1, 3 * B}));  // offsets move only after the bytes
}

TEST(FileGrowth, GrowPaddingWriteFailureAfterExtensionTaints) {
    // The last data unit's block holds garbage after the new end; the file
    // is extended, then zeroing that padding fails.
    File f = mem_file(pattern(B + 10, 5));
    // The data unit starts at B with 10 non-zero bytes in the file. Growing to 5 bytes extends the
    // file to 2 * B and leaves B + 5 to B + 10 to be cleared, which is the write that fails.
    f.add_hdu(0, 1);
    f.fail_writes_after(0);
    EXPECT_EQ(error_of([&] { grow_file_to_at_least(f.slot, f.layout, B, 5, f.taint); }),
              std::string("write failed during zero-fill: injected write failure") + kRecover);
    EXPECT_TRUE(is_tainted(f.taint));
}

// ---- forward shift ------------------------------------------------------------

TEST(FileGrowth, ForwardShiftMovesTailInChunksLastFirst) {
    // Two and a half chunks, so the move takes more than one write and includes a partial chunk.
    const uint64_t tail = 2 * MiB + MiB / 2;
    auto raw0 = pattern(B + tail, 11);
    File f = mem_file(raw0);
    f.add_hdu(0, 1);
    f.add_hdu(B, 1);
    // The shift of 5 * B is far smaller than a chunk, so source and destination overlap. Moving
    // the front first would overwrite bytes not yet read, hence the order from the end backwards.
    shift_file_tail_and_update_offsets(f.slot, f.layout, B, 5 * B, f.taint);
    auto raw = f.bytes();
    ASSERT_EQ(raw.size(), raw0.size() + 5 * B);
    EXPECT_EQ(slice(raw, 6 * B, raw.size()), slice(raw0, B, raw0.size()));
    EXPECT_EQ(f.offsets(0), (std::array<uint64_t, 3>{0, 1, B}));
    EXPECT_EQ(f.offsets(1), (std::array<uint64_t, 3>{6 * B, 1, 7 * B}));

    // The first chunk written is the last MiB of the file.
    File g = mem_file(raw0);
    g.add_hdu(0, 1);
    g.add_hdu(B, 1);
    // One write succeeds and the second fails, which freezes the move after its first chunk and
    // makes the order visible.
    g.fail_writes_after(1);
    EXPECT_EQ(error_of([&] { shift_file_tail_and_update_offsets(g.slot, g.layout, B, 5 * B, g.taint); }),
              std::string("write failed during file shift: injected write failure") + kRecover);
    auto part = g.bytes();
    // The image already has its final length here, so the last MiB of the original must sit at the
    // very end of it.
    EXPECT_EQ(slice(part, part.size() - MiB, part.size()), slice(raw0, raw0.size() - MiB, raw0.size()));
    EXPECT_TRUE(is_tainted(g.taint));
    // The offsets still describe the old positions, because they are updated only once the whole
    // tail has moved.
    EXPECT_EQ(g.offsets(1), (std::array<uint64_t, 3>{B, 1, 2 * B}));
}

TEST(FileGrowth, ForwardShiftAtOrBeyondEndOnlyExtends) {
    File f = mem_file(pattern(2 * B, 2));
    f.add_hdu(0, 1);
    f.add_hdu(2 * B, 0);  // an HDU registered exactly at the end still moves
    shift_file_tail_and_update_offsets(f.slot, f.layout, 2 * B, B, f.taint);
    EXPECT_EQ(f.bytes().size(), 3 * B);
    EXPECT_EQ(f.offsets(1)[0], 3 * B);

    File g = mem_file(pattern(B, 2));
    // The shift point lies beyond the one-block file. The new length is counted from that point, 2
    // * B + 100, and not from the old end, which would give B + 100.
    shift_file_tail_and_update_offsets(g.slot, g.layout, 2 * B, 100, g.taint);
    EXPECT_EQ(g.bytes().size(), 2 * B + 100);
}

TEST(FileGrowth, ForwardShiftZeroDeltaTouchesNothing) {
    File f = two_hdus();
    // With the file closed, a call that touched the storage would throw, so returning quietly
    // shows that a zero delta leaves before that.
    f.close();
    shift_file_tail_and_update_offsets(f.slot, f.layout, B, 0, f.taint);  // not even the lock
}

TEST(FileGrowth, ForwardShiftAppliesOwnOffsetsInsideTheShift) {
    File f = two_hdus();
    // HDU0's header starts at 0, before the shift point, so the shift alone would leave its
    // offsets as they are. This update adds one header block and moves its data start by B.
    OwnOffsetsUpdate own{f.hdus[0], 1, B};
    shift_file_tail_and_update_offsets(f.slot, f.layout, B, B, f.taint, &own);  // HDU0's header grows by a block
    EXPECT_EQ(f.offsets(0), (std::array<uint64_t, 3>{0, 2, 2 * B}));
    EXPECT_EQ(f.offsets(1), (std::array<uint64_t, 3>{3 * B, 1, 4 * B}));
}

TEST(FileGrowth, ForwardShiftFailuresBeforeAnyByteDoNotTaint) {
    File f = two_hdus();
    auto before = f.bytes();
    f.layout->hdus.mutex().poison();
    EXPECT_EQ(error_of([&] { shift_file_tail_and_update_offsets(f.slot, f.layout, B, B, f.taint); }),
              "layout lock poisoned");
    EXPECT_EQ(f.bytes(), before);
    EXPECT_FALSE(is_tainted(f.taint));

    File g = two_hdus();
    // This poisons the storage lock rather than the layout's. It too must be reported before the
    // length changes, so the taint stays clear.
    g.slot->guarded.mutex().poison();
    EXPECT_EQ(error_of([&] { shift_file_tail_and_update_offsets(g.slot, g.layout, B, B, g.taint); }),
              "file lock poisoned");
    EXPECT_FALSE(is_tainted(g.taint));
}

TEST(FileGrowth, ForwardShiftFirstWriteFailureAfterExtensionTaints) {
    File f = two_hdus();
    f.fail_writes_after(0);
    // HDU1's two blocks have to move up by one. The extension comes before the first write, so a
    // failure of that write leaves a longer file and must taint.
    EXPECT_EQ(error_of([&] { shift_file_tail_and_update_offsets(f.slot, f.layout, 2 * B, B, f.taint); }),
              std::string("write failed during file shift: injected write failure") + kRecover);
    EXPECT_TRUE(is_tainted(f.taint));
}

// ---- backward shift -------------------------------------------------------

TEST(FileGrowth, BackwardShiftMovesTailDownAndTruncates) {
    auto raw0 = pattern(2 * MiB + MiB / 2 + 3 * B, 4);
    File f = mem_file(raw0);
    f.add_hdu(0, 1);
    f.add_hdu(3 * B, 1);
    // The tail at 3 * B moves down to B, over HDU0's data. Again the distance is smaller than a
    // chunk, but downwards the front has to go first, or later source bytes would be overwritten
    // before they are read.
    shift_file_tail_backward_and_update_offsets(f.slot, f.layout, 3 * B, 2 * B, f.taint);
    auto raw = f.bytes();
    ASSERT_EQ(raw.size(), raw0.size() - 2 * B);
    EXPECT_EQ(slice(raw, B, raw.size()), slice(raw0, 3 * B, raw0.size()));
    EXPECT_EQ(slice(raw, 0, B), slice(raw0, 0, B));
    EXPECT_EQ(f.offsets(1), (std::array<uint64_t, 3>{B, 1, 2 * B}));
}

TEST(FileGrowth, BackwardShiftAtEndRemovesLastBytes) {
    auto raw0 = pattern(3 * B, 4);
    File f = mem_file(raw0);
    // The source offset is the file's end, so there is no tail to move and the call only cuts off
    // the last block.
    shift_file_tail_backward_and_update_offsets(f.slot, f.layout, 3 * B, B, f.taint);
    EXPECT_EQ(f.bytes(), slice(raw0, 0, 2 * B));
}

TEST(FileGrowth, BackwardShiftRefusals) {
    File f = two_hdus();
    auto before = f.bytes();
    // A delta of 101 from offset 100 would put the destination before the start of the file, which
    // unsigned offsets cannot express. It is refused before any byte or lock state matters to the
    // result.
    EXPECT_EQ(error_of([&] { shift_file_tail_backward_and_update_offsets(f.slot, f.layout, 100, 101, f.taint); }),
              "shift_file_tail_backward: delta exceeds the source offset");
    EXPECT_EQ(f.bytes(), before);
    f.layout->hdus.mutex().poison();
    EXPECT_EQ(error_of([&] { shift_file_tail_backward_and_update_offsets(f.slot, f.layout, 2 * B, B, f.taint); }),
              "layout lock poisoned");
    EXPECT_EQ(f.bytes(), before);
    EXPECT_FALSE(is_tainted(f.taint));
}

TEST(FileGrowth, BackwardShiftFailingPartWayTaints) {
    File f = mem_file(pattern(2 * MiB + 3 * B, 4));
    f.add_hdu(0, 1);
    f.add_hdu(3 * B, 1);
    // The tail is exactly two chunks: the first is written, the second fails. The bytes are then
    // half moved while the offsets keep their old values.
    f.fail_writes_after(1);
    EXPECT_EQ(error_of([&] { shift_file_tail_backward_and_update_offsets(f.slot, f.layout, 3 * B, 2 * B, f.taint); }),
              "write failed during backward shift: injected write failure; close + reopen");
    EXPECT_TRUE(is_tainted(f.taint));
    EXPECT_EQ(f.offsets(1), (std::array<uint64_t, 3>{3 * B, 1, 4 * B}));
}

// ---- zero fill and in-file copy ---------------------------------------------

TEST(FileGrowth, ZeroFillExtendsImageAndLengthZeroIsFree) {
    File f = mem_file(pattern(B, 8));
    // Starts in the middle of the only block and runs past its end, so one call both overwrites
    // existing bytes and extends the image to B / 2 + 2 MiB + 17.
    zero_fill_range(f.slot, B / 2, 2 * MiB + 17, f.taint);
    auto raw = f.bytes();
    ASSERT_EQ(raw.size(), B / 2 + 2 * MiB + 17);
    EXPECT_TRUE(all_zero(raw, B / 2, raw.size()));
    // The byte just before the range must survive, which catches a fill that starts too early.
    EXPECT_NE(raw[B / 2 - 1], 0);
    f.close();
    // A length of 0 returns before the storage is needed, so it succeeds on a closed file. The
    // next call, with length 1, is refused, and without tainting since no byte changed.
    zero_fill_range(f.slot, 0, 0, f.taint);
    EXPECT_EQ(error_of([&] { zero_fill_range(f.slot, 0, 1, f.taint); }), "file is closed");
    EXPECT_FALSE(is_tainted(f.taint));
}

TEST(FileGrowth, ZeroFillWriteFailureTaints) {
    File f = mem_file(pattern(4 * MiB, 8));
    // The fill must take more than two writes for this to fail at all, so the test also relies on
    // 4 MiB being zeroed in pieces.
    f.fail_writes_after(2);
    EXPECT_EQ(error_of([&] { zero_fill_range(f.slot, 0, 4 * MiB, f.taint); }),
              std::string("write failed during zero-fill: injected write failure") + kRecover);
    EXPECT_TRUE(is_tainted(f.taint));
}

TEST(FileGrowth, StreamCopyCopiesFrontToBackPerChunk) {
    auto raw0 = pattern(3 * MiB, 6);
    File f = mem_file(raw0);
    std::vector<uint8_t> buf;
    // Copies [MiB, 3 MiB) down to 0. The ranges overlap in the second MiB, which is read for the
    // first chunk before the second chunk is written over it.
    stream_copy_in_file(f.slot, MiB, 0, 2 * MiB, buf, MiB, f.taint, "repack: in-place move");
    auto raw = f.bytes();
    EXPECT_EQ(slice(raw, 0, 2 * MiB), slice(raw0, MiB, 3 * MiB));
    // The buffer belongs to the caller, starts empty here and is sized to the chunk length by the
    // call, so it can be reused for further copies.
    EXPECT_EQ(buf.size(), MiB);
    EXPECT_FALSE(is_tainted(f.taint));
    f.close();
    stream_copy_in_file(f.slot, 0, 1, 0, buf, MiB, f.taint, "x");  // length 0: success on a closed file
}

TEST(FileGrowth, StreamCopyFailuresNameLabelAndOffset) {
    File f = mem_file(pattern(3 * MiB, 6));
    std::vector<uint8_t> buf;
    // The copy of MiB + 10 bytes takes a full chunk and one of 10 bytes. The second write fails,
    // so the message names its destination, 100 + MiB, not the start of the copy.
    f.fail_writes_after(1);
    EXPECT_EQ(error_of([&] { stream_copy_in_file(f.slot, MiB, 100, MiB + 10, buf, MiB, f.taint, "repack: copy to staging"); }),
              "repack: copy to staging: write at offset " + std::to_string(100 + MiB) +
                  ": injected write failure; close + reopen");
    EXPECT_TRUE(is_tainted(f.taint));

    File g = mem_file(pattern(MiB, 6));
    // Ten bytes are asked for with only five left before the end. A failed read taints as well,
    // and its message names the source offset.
    EXPECT_EQ(error_of([&] { stream_copy_in_file(g.slot, MiB - 5, 0, 10, buf, MiB, g.taint, "repack: back-copy from staging"); }),
              "repack: back-copy from staging: read at offset " + std::to_string(MiB - 5) +
                  ": failed to fill whole buffer; close + reopen");
    EXPECT_TRUE(is_tainted(g.taint));

    File h = mem_file(pattern(MiB, 6));
    h.close();
    // Unlike the two failures above, this one comes before any transfer starts, so the error
    // carries no label or offset and the taint stays clear.
    EXPECT_EQ(error_of([&] { stream_copy_in_file(h.slot, 0, 10, 10, buf, MiB, h.taint, "x"); }), "file is closed");
    EXPECT_FALSE(is_tainted(h.taint));
}

// ---- real files: a length change refused by RLIMIT_FSIZE ------------------

namespace {

// Lowers the process's file size limit for the life of the object; the destructor puts the old one
// back.
struct FsizeLimit {
    rlimit old{};
    explicit FsizeLimit(rlim_t bytes) {
        // By default this signal ends the process when a file would pass the limit. Ignored, the
        // system call fails with EFBIG instead, which is the error under test.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit l = old;
        // Only the soft limit changes. The hard limit stays as it was, so an unprivileged process
        // may raise the soft one again in the destructor.
        l.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &l);
    }
    ~FsizeLimit() { setrlimit(RLIMIT_FSIZE, &old); }
};

// Writes raw to a new temporary file and hands its descriptor to the storage. The path is returned
// through `path`, and the caller unlinks it.
File disk_file(const std::vector<uint8_t>& raw, std::string& path) {
    int fd = make_temp_file("skyloom_growth_", path);
    EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
    File f;
    *f.slot->guarded.lock() = Storage::from_fd(fd);
    return f;
}

}  // namespace

TEST(FileGrowth, RealFileLengthChangeRefusedBeforeAnyByteDoesNotTaint) {
    auto raw0 = pattern(2 * B, 1);
    std::string path_f, path_g;
    File f = disk_file(raw0, path_f);
    f.add_hdu(0, 1);
    File g = disk_file(raw0, path_g);
    g.add_hdu(0, 1);
    g.add_hdu(B, 1);
    {
        // The file must be written before the limit applies. At 3 * B it rejects both calls: the
        // grow needs B + 5 * B = 6 * B, the shift 2 * B + 5 * B = 7 * B.
        FsizeLimit limit(3 * B);
        EXPECT_EQ(error_of([&] { grow_file_to_at_least(f.slot, f.layout, B, 5 * B, f.taint); }),
                  "grow_file_to_at_least: set_len(" + std::to_string(6 * B) + ") failed: File too large");
        // The shift passes the system's message on as it is, while the grow above adds its own
        // name and the length it asked for.
        EXPECT_EQ(error_of([&] { shift_file_tail_and_update_offsets(g.slot, g.layout, B, 5 * B, g.taint); }),
                  "File too large");
    }
    EXPECT_FALSE(is_tainted(f.taint));
    EXPECT_FALSE(is_tainted(g.taint));
    EXPECT_EQ(f.bytes(), raw0);
    EXPECT_EQ(g.bytes(), raw0);
    EXPECT_EQ(g.offsets(1), (std::array<uint64_t, 3>{B, 1, 2 * B}));
    // Growth within the limit works on the real file.
    grow_file_to_at_least(f.slot, f.layout, B, 2 * B, f.taint);
    // The old limit is back in force since the block above ended. The data starts at B and now
    // takes 2 * B, so the length is 3 * B.
    EXPECT_EQ(f.bytes().size(), 3 * B);
    ::unlink(path_f.c_str());
    ::unlink(path_g.c_str());
}

// Every "File too large" of a file, the growth past the file size limit
// its reservation refuses and the offsets past 2^63 - 1, is EFBIG with the
// file's name, and leaves the file as it was.
TEST(FileGrowth, FileTooLargeCarriesEfbigAndTheFileName) {
    const auto raw0 = pattern(B, 1);
    std::string path;
    File f = disk_file(raw0, path);
    // The lock is held through all the refusals, because s refers to the storage inside the slot.
    auto a = lock_file(f.slot);
    Storage& s = open_storage(a);
    // Gives the storage the name that the errors report through filename().
    s.set_path(path);
    // 2^63, the first value that does not fit a signed 64-bit file offset.
    const uint64_t past = uint64_t{INT64_MAX} + 1;
    // Two bytes, so that a write at past - 1 starts on the last valid offset and ends beyond it.
    const std::vector<uint8_t> two(2, 7);
    const std::vector<std::pair<const char*, std::function<void()>>> refusals = {
        {"reservation past the limit", [&] { s.reserve_after_end(2 * B); }},
        {"reservation past 2^63 - 1", [&] { s.reserve_after_end(past - 1); }},
        {"length past 2^63 - 1", [&] { s.set_len(past); }},
        {"write past 2^63 - 1", [&] { s.write_all_at(past - 1, two); }},
    };
    // The file is B long, so reserving 2 * B more would reach 3 * B, over this limit. The other
    // three cases fail on the offset range, not on the limit.
    FsizeLimit limit(2 * B);
    for (const auto& [what, refused] : refusals) {
        SCOPED_TRACE(what);
        try {
            refused();
            ADD_FAILURE() << "not refused";
        } catch (const OsError& e) {
            EXPECT_STREQ(e.what(), std::strerror(EFBIG));
            EXPECT_EQ(e.error_number(), EFBIG);
            EXPECT_EQ(std::string(e.filename()), path);
        }
    }
    // A refused reservation or length change must not leave the file longer than it was.
    EXPECT_EQ(s.len(), B);
    // Released before f.bytes(), which goes through the slot itself; s is not used after this.
    a.unlock();
    EXPECT_EQ(f.bytes(), raw0);
    ::unlink(path.c_str());
}

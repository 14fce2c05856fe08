/*
 * Decides whether an object may still rely on where it believes an HDU lies and what its header
 * says. The check first refuses a file that is unusable as a whole, then compares the log's change
 * count with the one stored in the picture, and only when that has moved on asks whether a change
 * reached this HDU's bytes. Header reads run the check directly, while byte work runs it as part
 * of taking a use hold. The helpers before it build the HDU's extent and the wording of the
 * refusals.
 */
#include "hdu/picture.h"

#include <string>
#include <unistd.h>

#include "common/checked.h"
#include "hdu/data_size.h"

namespace hdu {

namespace {

// Where the HDU ends in the picture: its data unit's end, padded. A header
// whose size cannot be computed reaches to the end of any file.
uint64_t picture_end(const common::HduOffsets& offsets, const Cards& cards) {
    // Failing towards the largest offset is the cautious choice: with a negative NAXISn or an
    // overflowing size, a change anywhere behind the header counts as touching this HDU.
    try {
        const uint64_t size = calculate_data_size(cards);
        return common::checked_add(offsets.ds(), common::padded_to_block(size, "data size"), "data end");
    } catch (const std::exception&) {
        return UINT64_MAX;
    }
}

// "HDU {index} of '{file}'", the index as the object counts it.
std::string hdu_name(const FileHandles& files, const common::HduOffsets& offsets) {
    std::string index = "?";
    // Naming is best effort. The HDU is found by the address of its offsets, and if the layout
    // lock fails or nothing matches, the index stays "?" so that the caller's refusal is still the
    // error raised.
    try {
        auto layout = files.layout->hdus.lock();
        for (size_t i = 0; i < layout->size(); ++i)
            if ((*layout)[i].get() == &offsets) index = std::to_string(i);
    } catch (const std::exception&) {
    }
    return "HDU " + index + " of '" + files.mutation->filename + "'";
}

std::string since_when(const common::MutationLock& m) {
    if (m.opened_here()) return "since this FITS object read where the file's HDUs lie";
    return "since this FITS object read where the file's HDUs lie (in process " + std::to_string(m.opened_by) +
           ", before this process (" + std::to_string(::getpid()) + ") was forked from it)";
}

std::string broken_message(const common::MutationLock& m) {
    return "'" + m.filename + "': a process that was changing this file ended part-way through the change, so " +
           "this FITS object's picture of the file cannot be trusted: nothing was read or written. Open the file " +
           "again to see what it holds now";
}

// The refusals that need no HDU.
void require_file_usable(const common::MutationLock& m) {
    // Only an object inherited through a fork can fail here; one opened in this process skips the
    // opener test.
    if (!m.opened_here() && !m.log->opener_open(m.ticket))
        throw common::OsError("this FITS object was opened by process " + std::to_string(m.opened_by) +
                              ", which has closed it since this process (" + std::to_string(::getpid()) +
                              ") was forked from it: another writer may have moved its HDUs since, so this copy " +
                              "reads and writes nothing. Open the file again in this process to use it");
    if (m.log->broken()) throw common::OsError(broken_message(m));
}

void check_picture(const FileHandles& files, const common::HduOffsets& offsets, const Cards& cards) {
    const common::MutationLock& m = *files.mutation;
    // Must come before the count comparison, whose early return would otherwise let a closed
    // opener go unnoticed.
    require_file_usable(m);
    const uint64_t picture = m.picture.load(std::memory_order_acquire);
    if (m.log->count() <= picture) return;  // nothing changed since
    // A change elsewhere does not spoil the picture. An HDU with its header at 0, data at 2880 and
    // 100 data bytes ends at 5760 once padded, so a writer changing bytes from 8640 on leaves it
    // readable.
    if (!m.log->changed_since(picture, offsets.hs(), picture_end(offsets, cards))) return;
    throw common::OsError(hdu_name(files, offsets) + " was moved, or its header changed, by the file's writer " +
                          since_when(m) + ": that picture of the HDU is out of date, so nothing was read or " +
                          "written. Open the file again to read it as it is now; a forked worker that writes needs its pool "
                          "made after the writer's changes to the file's layout");
}

}  // namespace

void require_current_picture_slow(const FileHandles& files, const common::HduOffsets& offsets, const Cards& cards) {
    check_picture(files, offsets, cards);
}

common::UseHold hold_use(const HDU& h) {
    const FileHandles& files = h.files();
    if (!files.mutation || !files.mutation->watched()) return {};
    SharedSnapshot header;
    {
        auto access = h.shared_cards()->guarded.lock();
        header = *access;
    }
    // The callback borrows the local header and the HDU by reference, so it may run only while
    // this call lasts. Passing the check into the hold leaves no gap between the two in which the
    // writer could change the file.
    return common::UseHold(*files.mutation->log, [&] { check_picture(files, *h.offsets(), header->cards()); });
}

}  // namespace hdu

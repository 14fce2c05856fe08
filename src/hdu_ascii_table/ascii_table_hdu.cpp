/*
 * Answers schema requests from a one-entry cache that is valid only for the header generation it
 * was stored under; a miss parses the header and replaces the entry.
 */
#include "hdu_ascii_table/ascii_table_hdu.h"

namespace hdu_ascii_table {

AsciiTableHDU::AsciiTableHDU(hdu::Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets,
                             hdu::FileHandles files)
    : hdu::HDU(std::move(cards), index, std::move(filename), std::move(offsets), std::move(files)),
      meta_cache_("meta cache poisoned") {}

meta::SharedAsciiMeta AsciiTableHDU::meta() const {
    require_current_picture();  // before the cache answers for a stale picture
    // Read before the snapshot: a header change in between can only file a newer schema under an
    // old number, which the next call rejects.
    const uint64_t gen = generation();
    {
        auto cache = meta_cache_.lock();
        if (*cache && (*cache)->first == gen) return (*cache)->second;
    }
    auto parsed = std::make_shared<const meta::AsciiTableMeta>(meta::parse_ascii_table_meta(header_snapshot()));
    auto cache = meta_cache_.lock();
    *cache = std::make_pair(gen, parsed);
    return parsed;
}

}  // namespace hdu_ascii_table

/*
 * Keeps the parsed schema next to the HDU and parses again once the header generation has moved
 * on.
 */
#include "hdu_table/table_hdu.h"

namespace hdu_table {

TableHDU::TableHDU(hdu::Cards cards, uint64_t index, std::string filename, common::SharedOffsets offsets,
                   hdu::FileHandles files)
    : hdu::HDU(std::move(cards), index, std::move(filename), std::move(offsets), std::move(files)),
      meta_cache_("meta cache poisoned") {}

SharedMeta TableHDU::meta() const {
    require_current_picture();  // before the cache answers for a stale picture
    // Taken before the snapshot: if the header changes in between, the newer schema is stored
    // under the older generation, which merely costs another parse.
    const uint64_t gen = generation();
    {
        auto cache = meta_cache_.lock();
        if (*cache && (*cache)->first == gen) return (*cache)->second;
    }
    auto parsed = std::make_shared<const columns::TableMeta>(columns::parse_table_meta(header_snapshot()));
    auto cache = meta_cache_.lock();
    *cache = std::make_pair(gen, parsed);
    return parsed;
}

}  // namespace hdu_table

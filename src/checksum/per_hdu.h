// The byte-level pieces of per-HDU checksums: the size of the data unit a
// header describes, and one pass of the checksum over a range of the open
// storage. The per-HDU operations built on them (add and verify DATASUM and
// CHECKSUM) are in checksum_hdu.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/keywords.h"
#include "checksum/stream.h"
#include "common/storage.h"

namespace checksum {

// Size in bytes of the data unit a header describes, rounded up to whole
// 2880-byte blocks; saturating at UINT64_MAX instead of wrapping. 0 when
// NAXIS is absent or below 1. Absent or negative NAXISn count as 0 (except
// the NAXIS1 = 0 of random groups, GROUPS = T, which is left out of the
// product); GCOUNT counts when at least 2, PCOUNT when positive.
// ValueError "HDU header missing BITPIX" when NAXIS >= 1 and BITPIX is absent.
uint64_t data_unit_size(const common::Cards& cards);

// Feeds [start, start + length) of the open storage to `stream` in 1 MiB
// chunks. The range is checked against the file length first, so a data
// unit that runs past the end fails ("failed to fill whole buffer") before
// anything is read (the HDU checksums check it first themselves, with a
// message that names the HDU). Caller holds the storage lock.
void sum_file_range(const common::Storage& s, uint64_t start, uint64_t length, ChecksumStream& stream);

}  // namespace checksum

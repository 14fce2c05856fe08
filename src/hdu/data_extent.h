// The check every in-place writer makes before its first change: the data
// unit the header declares must lie in the file (a damaged or truncated
// file is refused, never half-edited).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/storage.h"

#include "hdu/hdu.h"

namespace hdu {

// OsError "{what} data unit ends at byte {}, past the end of the file ({}
// bytes)" when data_start + size is past the end of the file; "file is
// closed". Takes the storage lock briefly; the data start is read under it.
void require_data_in_file(const HDU& hdu, uint64_t size, std::string_view what);

// The same refusal for bounding work before the locks (expanding keys
// against NAXIS2, sizing buffers), answered without a system call when a
// length the storage has seen covers the data unit (Storage::seen_to_hold).
// Not a writer's guard: the writer still checks the file under the storage
// lock before its first byte.
void require_data_seen_in_file(const HDU& hdu, uint64_t size, std::string_view what);

// The check of a writer that changes the data unit from `old_size` to
// `new_size` bytes in place: the old content must be in the file, and when
// the extent does not grow (the new bytes go into the old padding) so must
// the new end, since a damaged file may lack that padding.
void require_room_for(const HDU& hdu, uint64_t old_size, uint64_t new_size, std::string_view what);

// The check of a read before it sizes its output: the file must hold the
// bytes [start, end) of HDU `index` (0-based, as the FITS object indexes
// it); `end` absent means past 64 bits. OsError "HDU {index}: data unit cut
// short: bytes {start} to {end} were wanted but the file is {len} bytes
// long". The caller holds the storage lock.
void require_readable(const common::Storage& st, uint64_t index, uint64_t start, std::optional<uint64_t> end);

// The bytes of the file from the data start to its end (0 when it ends
// before): what a resize of this data unit may rewrite or move. Takes the
// storage lock shared, briefly; OsError "file is closed".
uint64_t bytes_from_data_start(const HDU& hdu);
uint64_t bytes_from_data_start(const common::SharedStorage& storage, const common::HduOffsets& offsets);

}  // namespace hdu

// DATASUM and CHECKSUM of one uncompressed HDU (image, binary table, ASCII
// table, or a bare HDU): computed over the HDU's bytes as they lie in the
// file, written through the header transaction, and verified.
//
// The data sum covers the padded data unit [data_start, data_start + size
// rounded up to 2880) with size from the header (data_unit_size). The
// CHECKSUM written by add_checksum makes the ones'-complement sum of the
// whole HDU, header area and data unit, equal 0xFFFFFFFF; verify_checksum
// sums those bytes as they are on disk (not the cards in memory), so what
// it reports is what any other reader of the file finds.
//
// Locks: the add functions take the file's mutation lock, compute the data
// sum under the storage lock alone, then take the card lock for the header
// transaction (storage and layout inside it). The verify and stream
// functions take a header snapshot (card lock, briefly) and then the
// storage lock for one pass over the bytes. No Python. Thread-safe.
//
// Errors: the taint error and "header lock poisoned" from the snapshot;
// ValueError "HDU header missing BITPIX"; OsError "file is closed", the
// poisoned-lock messages, and "failed to fill whole buffer" when the data
// unit runs past the end of the file (nothing written); the rewrite's
// errors (header.h rewrite_header_to_disk). A DATASUM or CHECKSUM card that
// cannot be understood is reported as absent by the verify functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/keywords.h"
#include "hdu/hdu.h"

namespace checksum {

// Size in bytes of the data unit a header describes, rounded up to whole
// 2880-byte blocks; saturating at UINT64_MAX instead of wrapping. 0 when
// NAXIS is absent or below 1. Absent or negative NAXISn count as 0 (except
// the NAXIS1 = 0 of random groups, GROUPS = T, which is left out of the
// product); GCOUNT counts when at least 2, PCOUNT when positive.
// ValueError "HDU header missing BITPIX" when NAXIS >= 1 and BITPIX is absent.
uint64_t data_unit_size(const common::Cards& cards);

// The ones'-complement sum of the HDU's padded data unit, started from
// `seed`. A header without data returns `seed` without touching the file.
uint32_t stream_data_section_checksum(const hdu::HDU& hdu, uint32_t seed);

// Sets the card `key` (DATASUM) to the data sum; one header write.
void add_datasum(const hdu::HDU& hdu, std::string_view key);

// Sets DATASUM (`datasum_key`) and CHECKSUM (`checksum_key`) in one header
// write; the data unit is read once.
void add_checksum(const hdu::HDU& hdu, std::string_view checksum_key, std::string_view datasum_key);

// Absent when the card is missing or its value is not a quoted decimal
// number; otherwise whether it equals the data sum.
std::optional<bool> verify_datasum(const hdu::HDU& hdu, std::string_view key);

// Absent when the card is missing or holds no quoted string; otherwise
// whether the HDU's bytes on disk sum to 0xFFFFFFFF.
std::optional<bool> verify_checksum(const hdu::HDU& hdu, std::string_view key);

}  // namespace checksum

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
// poisoned-lock messages, and the cut-short message of
// hdu::require_readable when the data unit runs past the end of the file
// (nothing written); the rewrite's errors (header.h rewrite_header_to_disk).
// A DATASUM or CHECKSUM card that cannot be understood is reported as
// absent by the verify functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "hdu/hdu.h"

// The per-HDU functions behind the Python methods add_datasum, add_checksum,
// verify_datasum and verify_checksum of the uncompressed HDU classes.
namespace checksum {

// The ones'-complement sum of the HDU's padded data unit, started from
// `seed`. A header without data returns `seed` without touching the file.
uint32_t stream_data_section_checksum(const hdu::HDU& hdu, uint32_t seed);

// Sets the card `key` (DATASUM) to the data sum; one header write.
void checksum_hdu_add_datasum(const hdu::HDU& hdu, std::string_view key);

// Sets DATASUM (`datasum_key`) and CHECKSUM (`checksum_key`) in one header
// write; the data unit is read once.
void checksum_hdu_add_checksum(const hdu::HDU& hdu, std::string_view checksum_key, std::string_view datasum_key);

// Absent when the card is missing or its value is not a quoted decimal
// number; otherwise whether it equals the data sum.
std::optional<bool> checksum_hdu_verify_datasum(const hdu::HDU& hdu, std::string_view key);

// Absent when the card is missing or holds no quoted string; otherwise
// whether the HDU's bytes on disk sum to 0xFFFFFFFF.
std::optional<bool> checksum_hdu_verify_checksum(const hdu::HDU& hdu, std::string_view key);

}  // namespace checksum

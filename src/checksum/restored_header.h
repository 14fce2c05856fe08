// The header of the uncompressed HDU that a tile-compressed HDU stands for,
// card for card as the unpacking tools of the tile-compression convention
// restore it from the compressed header. ZHECKSUM is the CHECKSUM of that
// header and its data, so it must be summed over exactly these cards: the
// checksum written by one program then survives unpacking by another.
//
// Image (ZIMAGE = T), when the header keeps the original's mandatory
// keywords (ZTENSION or ZSIMPLE present): the cards in their order, each
// copied verbatim with its keyword upper-cased, except that
//   - the table's structure and the compression cards are left out:
//     XTENSION, BITPIX, NAXIS, NAXISn, PCOUNT, GCOUNT, TFIELDS, TTYPEn,
//     TFORMn, THEAP, ZIMAGE, ZCMPTYPE, ZTILEn, ZNAMEn, ZVALn, ZQUANTIZ,
//     ZDITHER0, ZBLANK, the table's own CHECKSUM and DATASUM, and EXTNAME
//     = 'COMPRESSED_IMAGE';
//   - ZSIMPLE, ZTENSION, ZBITPIX, ZNAXIS, ZNAXISn, ZPCOUNT, ZGCOUNT,
//     ZEXTEND, ZBLOCKED, ZHECKSUM and ZDATASUM are renamed in place to the
//     keyword without its Z (value and comment kept byte for byte).
// Without ZTENSION and ZSIMPLE the mandatory cards are made afresh
// (XTENSION 'IMAGE', BITPIX, NAXIS, NAXISn, PCOUNT 0, GCOUNT 1) and then
// the cards follow as above, ZPCOUNT, ZGCOUNT, ZEXTEND and ZBLOCKED left out.
//
// Table (ZTABLE = T): the cards in their order, the first NAXIS1, NAXIS2,
// PCOUNT and TFORMn (n up to TFIELDS) each replaced in place by the first
// ZNAXIS1, ZNAXIS2, ZPCOUNT and ZFORMn card renamed; those Z cards, the
// first ZTABLE, ZTILELEN and ZCTYPn, and the table's own CHECKSUM and
// DATASUM left out; the first ZHECKSUM and ZDATASUM renamed in place.
// A variable-length column of a table whose ZPCOUNT is above 0 is the one
// exception: unpackers write its TFORMn afresh with the longest cell they
// restored, as a string card in the fixed format (the slash in column 32)
// whose value is ZFORMn's up to its first "(" followed by "(max)" and
// whose comment is ZFORMn's (the text after its slash, less one leading
// blank), cut at column 80: ZFORM2 = '1PJ' gives TFORM2 = '1PJ(2)', and
// '1PJ(7)' gives '1PJ(2)' too. With ZPCOUNT 0 (every cell empty) the
// ZFORMn card is renamed like the others.
//
// In both, blank cards directly before END are not carried over. An image
// header that lies over more 2880-byte blocks than its cards need passes
// that room on: the restored header takes as many more blocks than its own
// cards need (blank cards before END), a table header does not.
//
// Pure: no locks, no I/O, no Python. ValueError "compressed HDU missing
// ZBITPIX" / "ZNAXIS" / "ZNAXIS{n}" when an image's mandatory cards must be
// made afresh and cannot be.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/keywords.h"

namespace checksum {

// `header_blocks`: the blocks the compressed header occupies on disk.
common::Cards restored_image_header(const common::Cards& cards, uint64_t header_blocks);

// Unpackers drop ZHECKSUM and ZDATASUM from an image header that lacks
// ZTENSION and ZSIMPLE (such as the headers this library writes). Inserts
// ZTENSION = 'IMAGE' before ZBITPIX and ZPCOUNT = 0, ZGCOUNT = 1 after the
// last ZNAXISn, where the restored header then opens with the mandatory
// cards in their order; otherwise, or when ZTENSION or ZSIMPLE is there
// already, leaves `cards` as they are. Returns whether it inserted.
bool add_original_extension_cards(common::Cards& cards);
// `longest_cell[n - 1]`: the most elements of any cell of column n, for
// each variable-length column (nothing for the others, or past the end).
common::Cards restored_table_header(const common::Cards& cards,
                                    std::span<const std::optional<uint64_t>> longest_cell);

}  // namespace checksum

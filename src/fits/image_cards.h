// The header of a new uncompressed image: the stored BLANK, the check of
// its dimensions, the card list and the size of the zero-filled data unit
// (the numpy type map is hdu_image::dtype_to_bitpix; caller text is checked
// by header/card_text.h). Pure: no locks, no I/O, no Python.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fits {

// The stored BLANK for a physical `blank`: blank - BZERO in float64 under
// the unsigned convention (`bzero` from hdu_image::dtype_to_bitpix),
// saturated to 64 bits. ValueError for a float BITPIX, a non-finite result,
// or a value outside the BITPIX range.
int64_t physical_blank_to_stored(int64_t blank, int64_t bitpix, std::optional<double> bzero);

// Dimension rules of a new image (numpy order): the first >= 0, the others
// > 0 ("dimension {} must be {} 0, got {}"); at most 999 axes.
void check_image_dims(const std::vector<int64_t>& dims);

struct ImageHeaderRequest {
    bool primary = false;            // SIMPLE header (the file has no HDU yet)
    int64_t bitpix = 8;
    std::optional<double> bzero;     // unsigned convention: -128, 2^15, 2^31 or 2^63
    std::vector<int64_t> dims;       // numpy order, checked
    std::optional<std::string> extname;
    std::optional<int64_t> extver;
    std::optional<int64_t> stored_blank;
};

// The complete 80-column card list, END last, in the order SIMPLE or
// XTENSION, BITPIX, NAXIS, NAXISn, EXTEND or PCOUNT/GCOUNT, EXTNAME, EXTVER,
// BSCALE/BZERO, BLANK, END.
std::vector<std::string> build_image_cards(const ImageHeaderRequest& req);

// |BITPIX| / 8 x product of dims, rounded up to 2880; 0 without axes or
// with a zero axis. ValueError when it overflows 64 bits.
uint64_t image_data_size(int64_t bitpix, const std::vector<int64_t>& dims);

}  // namespace fits

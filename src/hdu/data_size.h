// The size of the data unit a header declares, as discovery, the header
// rewrite, the data-unit resize and the writers that check a header they
// built all compute it. Pure: no locks, no I/O, no Python.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hdu {

// Data size in bytes: |BITPIX|/8 x GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISn),
// 0 when BITPIX or NAXIS is 0. Random groups (GROUPS = T with NAXIS1 = 0)
// leave NAXIS1 out of the product. ValueError on a negative NAXISn or a
// size that overflows 64 bits.
uint64_t calculate_data_size(const std::vector<std::string>& cards);

}  // namespace hdu

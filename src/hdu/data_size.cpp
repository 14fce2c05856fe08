/*
 * Computes a data unit's size from the header cards alone, with each product and sum checked for
 * overflow so that a damaged header throws instead of yielding a small wrapped size.
 */
#include "hdu/data_size.h"

#include "common/checked.h"
#include "common/errors.h"
#include "common/keywords.h"

namespace hdu {

uint64_t calculate_data_size(const std::vector<std::string>& cards) {
    int64_t bitpix = common::parse_keyword(cards, "BITPIX").value_or(0);
    int64_t naxis = common::parse_keyword(cards, "NAXIS").value_or(0);
    if (bitpix == 0 || naxis <= 0) return 0;
    // Negating after the cast keeps even the most negative int64 defined; BITPIX = -32 gives 4
    // bytes.
    uint64_t bytes = (bitpix < 0 ? -static_cast<uint64_t>(bitpix) : static_cast<uint64_t>(bitpix)) / 8;
    int64_t g = common::parse_keyword(cards, "GCOUNT").value_or(1);
    // An absent, zero or negative GCOUNT counts as one group, so it cannot zero the size.
    uint64_t gcount = g >= 2 ? static_cast<uint64_t>(g) : 1;
    int64_t p = common::parse_keyword(cards, "PCOUNT").value_or(0);
    uint64_t pcount = p > 0 ? static_cast<uint64_t>(p) : 0;
    bool groups = common::parse_logical_keyword(cards, "GROUPS").value_or(false);
    const char* what = "data size from NAXISn, PCOUNT and GCOUNT";
    uint64_t product = 1;
    for (int64_t n = 1; n <= naxis; ++n) {
        std::string key = "NAXIS" + std::to_string(n);
        // A missing axis counts as 0 and empties the product, leaving only PCOUNT.
        int64_t v = common::parse_keyword(cards, key).value_or(0);
        if (v < 0) throw common::ValueError(key + "=" + std::to_string(v) + " is negative (must be >= 0)");
        // Random groups: NAXIS1 = 0 marks the groups layout and is not a factor.
        if (n == 1 && groups && v == 0) continue;
        product = common::checked_mul(product, static_cast<uint64_t>(v), what);
    }
    // PCOUNT is added before the group factor because each group carries its own parameters:
    // BITPIX 16, PCOUNT 3, axes product 10 and GCOUNT 2 give (3 + 10) x 2 x 2 = 52 bytes.
    uint64_t size = common::checked_add(pcount, product, what);
    size = common::checked_mul(size, gcount, what);
    return common::checked_mul(size, bytes, what);
}

}  // namespace hdu

// The TableHDU record: BINTABLE extensions.
#pragma once

#include "hdu/hdu.h"

namespace hdu_table {

class TableHDU : public hdu::HDU {
public:
    using hdu::HDU::HDU;
};

}  // namespace hdu_table

// The CompressedTableHDU record: a BINTABLE with ZTABLE = T.
#pragma once

#include "hdu_table/table_hdu.h"

namespace hdu_table_compressed {

class CompressedTableHDU : public hdu_table::TableHDU {
public:
    using hdu_table::TableHDU::TableHDU;
};

}  // namespace hdu_table_compressed

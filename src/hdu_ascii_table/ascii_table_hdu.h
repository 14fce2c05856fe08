// The AsciiTableHDU record: TABLE extensions.
#pragma once

#include "hdu/hdu.h"

namespace hdu_ascii_table {

class AsciiTableHDU : public hdu::HDU {
public:
    using hdu::HDU::HDU;
};

}  // namespace hdu_ascii_table

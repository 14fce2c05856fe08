#include "common/byteswap.h"

#include <algorithm>
#include <cstring>

#include "common/simd.h"

namespace common {

namespace {
template <class T, T (*Swap)(T)>
void swap_words(uint8_t* p, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        v = Swap(v);
        std::memcpy(p + i * sizeof(T), &v, sizeof(T));
    }
}
uint16_t bs16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t bs32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t bs64(uint64_t v) { return __builtin_bswap64(v); }
}  // namespace

// Built twice where the compiler can dispatch: the AVX2 clone (picked at
// load time where the CPU has it) vectorises the swaps several times faster
// than baseline x86-64 code.
#if SKYLOOM_X86_DISPATCH
__attribute__((target_clones("avx2", "default")))
#endif
void byteswap_in_place(uint8_t* data, size_t len, size_t elem_size) {
    if (elem_size <= 1) return;
    size_t count = len / elem_size;
    switch (elem_size) {
        case 2: swap_words<uint16_t, bs16>(data, count); return;
        case 4: swap_words<uint32_t, bs32>(data, count); return;
        case 8: swap_words<uint64_t, bs64>(data, count); return;
        case 16: swap_words<uint64_t, bs64>(data, count * 2); return;
        default:
            for (size_t i = 0; i < count; ++i) std::reverse(data + i * elem_size, data + (i + 1) * elem_size);
    }
}

}  // namespace common

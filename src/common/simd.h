// Which vector paths are compiled. Every vector kernel has a portable
// fallback beside it; SKYLOOM_SSE2 is 1 where the compiler targets SSE2
// (the x86-64 baseline) and the build has not disabled vector code, and
// SKYLOOM_X86_DISPATCH is 1 where kernels may also pick a wider variant at
// run time (GCC on x86-64). Configuring with -DSKYLOOM_NO_SIMD=ON turns both
// off, so that a test build runs every fallback on any machine.
#pragma once

#if defined(__SSE2__) && !defined(SKYLOOM_NO_SIMD)
#define SKYLOOM_SSE2 1
#else
#define SKYLOOM_SSE2 0
#endif

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(SKYLOOM_NO_SIMD)
#define SKYLOOM_X86_DISPATCH 1
#else
#define SKYLOOM_X86_DISPATCH 0
#endif

// The AVX-512 intrinsics, for the *_avx512.cpp files (the only ones built with those instructions).
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 takes the undefined sources inside its AVX-512 intrinsics for uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

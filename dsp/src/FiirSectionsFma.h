#pragma once
// The IIR sections of the wide kernels over a block of samples (4-lane groups,
// FMA). Included only by files built for an instruction set with FMA; every
// function has internal linkage, so no copy leaks to other files.
#include "FiirInternal.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

inline float HorizontalSum(__m128 v) {
  __m128 sums = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(sums, _mm_shuffle_ps(sums, sums, 0x55)));
}

// Adds the section groups' output to acc[0..count-1]; u[j] is the delayed
// input of sample j (u[-1] the one before). Direct form I, 4 lanes, no offset
// (the kernel runs with flush-to-zero). Each group keeps its state in
// registers over the samples, and a1 enters last: v = (b0 u + b1 u' - a2 y2)
// - a1 y1, so the chain from one output to the next is a single FMA.
template <uint32_t kMaximumCount>
inline void SectionsBlock(float* groups, uint32_t groupCount, const float* u, uint32_t count, float* acc) {
  __m128 sums[kMaximumCount];
  for (uint32_t g = 0; g < groupCount; ++g) {
    float* group = groups + size_t{g} * 24;
    const __m128 b0 = _mm_load_ps(group), b1 = _mm_load_ps(group + 4);
    const __m128 a1 = _mm_load_ps(group + 8), a2 = _mm_load_ps(group + 12);
    __m128 y1 = _mm_load_ps(group + 16), y2 = _mm_load_ps(group + 20);
    for (uint32_t j = 0; j < count; ++j) {
      const __m128 w = _mm_fnmadd_ps(a2, y2, _mm_fmadd_ps(b0, _mm_set1_ps(u[j]), _mm_mul_ps(b1, _mm_set1_ps(u[ptrdiff_t(j) - 1]))));
      const __m128 v = _mm_fnmadd_ps(a1, y1, w);
      y2 = y1;
      y1 = v;
      sums[j] = g == 0 ? v : _mm_add_ps(sums[j], v);
    }
    _mm_store_ps(group + 16, y1);
    _mm_store_ps(group + 20, y2);
  }
  for (uint32_t j = 0; j < count; ++j) acc[j] += HorizontalSum(sums[j]);
}

}  // namespace

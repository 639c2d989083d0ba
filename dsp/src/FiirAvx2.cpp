// The 8-lane AVX2+FMA variant. Built with -mavx2 -mfma; chosen at run time
// only when the processor has both.
//
// Why not the rotated tables: with one output per pass the dot product needs
// two loads per FMA (taps and ring) and tops out near half the FMA peak. Here
// a call first appends its inputs to a linear history, then computes 8
// consecutive outputs per pass over the taps: one aligned load of 8 reversed
// taps feeds 8 FMAs, one per output, each with the input window shifted by one
// sample (unaligned loads that hit L1). That is 9 loads per 8 FMAs.
// The result is still exactly the sample-by-sample filter, with no latency.
#include "FiirInternal.h"

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include <cstring>

namespace {

// Sums of a0..a7, one per lane.
inline __m256 Reduce8(__m256 a0, __m256 a1, __m256 a2, __m256 a3, __m256 a4, __m256 a5, __m256 a6,
                      __m256 a7) {
  const __m256 t0 = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
  const __m256 t1 = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
  return _mm256_add_ps(_mm256_permute2f128_ps(t0, t1, 0x20), _mm256_permute2f128_ps(t0, t1, 0x31));
}

// Outputs j = 0..7 are dot(reversed, window + j) over `length` (a multiple of 8).
inline __m256 FirEight(const float* reversed, const float* window, uint32_t length) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
         a3 = _mm256_setzero_ps(), a4 = _mm256_setzero_ps(), a5 = _mm256_setzero_ps(),
         a6 = _mm256_setzero_ps(), a7 = _mm256_setzero_ps();
  for (uint32_t q = 0; q < length; q += 8) {
    const __m256 h = _mm256_load_ps(reversed + q);
    const float* x = window + q;
    a0 = _mm256_fmadd_ps(h, _mm256_loadu_ps(x + 0), a0);
    a1 = _mm256_fmadd_ps(h, _mm256_loadu_ps(x + 1), a1);
    a2 = _mm256_fmadd_ps(h, _mm256_loadu_ps(x + 2), a2);
    a3 = _mm256_fmadd_ps(h, _mm256_loadu_ps(x + 3), a3);
    a4 = _mm256_fmadd_ps(h, _mm256_loadu_ps(x + 4), a4);
    a5 = _mm256_fmadd_ps(h, _mm256_loadu_ps(x + 5), a5);
    a6 = _mm256_fmadd_ps(h, _mm256_loadu_ps(x + 6), a6);
    a7 = _mm256_fmadd_ps(h, _mm256_loadu_ps(x + 7), a7);
  }
  return Reduce8(a0, a1, a2, a3, a4, a5, a6, a7);
}

inline float HorizontalSum(__m128 v) {
  __m128 sums = _mm_add_ps(v, _mm_movehl_ps(v, v));
  return _mm_cvtss_f32(_mm_add_ss(sums, _mm_shuffle_ps(sums, sums, 0x55)));
}

// The section groups for one sample, direct form I, 4 lanes (no offset: the
// kernel runs with flush-to-zero).
inline float Sections(float* groups, uint32_t groupCount, float u, float uPrevious) {
  const __m128 uNow = _mm_set1_ps(u);
  const __m128 uBefore = _mm_set1_ps(uPrevious);
  __m128 sum = _mm_setzero_ps();
  for (uint32_t g = 0; g < groupCount; ++g) {
    float* group = groups + size_t{g} * 24;
    const __m128 y1 = _mm_load_ps(group + 16);
    const __m128 y2 = _mm_load_ps(group + 20);
    const __m128 feedback = _mm_fmadd_ps(_mm_load_ps(group + 8), y1, _mm_mul_ps(_mm_load_ps(group + 12), y2));
    const __m128 v = _mm_sub_ps(
        _mm_fmadd_ps(_mm_load_ps(group), uNow, _mm_mul_ps(_mm_load_ps(group + 4), uBefore)), feedback);
    _mm_store_ps(group + 20, y1);
    _mm_store_ps(group + 16, v);
    sum = _mm_add_ps(sum, v);
  }
  return HorizontalSum(sum);
}

}  // namespace

void FiirProcessAvx2(FiirFilter* f, const float* input, float* output, uint32_t frames,
                     uint32_t offset, uint32_t stride) {
  const uint32_t n = f->tapCount;
  const uint32_t length = f->wideLength;
  const uint32_t base = f->historyBase;
  const float* reversed = f->reversedTaps;
  float* history = f->history;
  float* groups = f->sectionGroups;
  const uint32_t groupCount = f->groupCount;
  uint32_t position = f->historyPosition;
  size_t at = offset;
  alignas(32) float fir[8];
  while (frames > 0) {
    if (position == base + kWideChunk) {
      // Slide the newest `base` samples back to the front.
      std::memmove(history, history + position - base, size_t{base} * sizeof(float));
      position = base;
    }
    const uint32_t count = frames < base + kWideChunk - position ? frames : base + kWideChunk - position;
    // All inputs first, so that processing in place is safe.
    for (uint32_t i = 0; i < count; ++i) history[position + i] = input[at + size_t{i} * stride];
    for (uint32_t i = 0; i < count; i += 8) {
      // The window of the output at history position P starts at P - length + 1.
      _mm256_store_ps(fir, FirEight(reversed, history + position + i - length + 1, length));
      const uint32_t valid = count - i < 8 ? count - i : 8;
      for (uint32_t j = 0; j < valid; ++j) {
        const uint32_t p = position + i + j;
        float y = fir[j];
        if (groupCount) y += Sections(groups, groupCount, history[p - n], history[p - n - 1]);
        output[at + size_t{i + j} * stride] = y;
      }
    }
    position += count;
    at += size_t{count} * stride;
    frames -= count;
  }
  f->historyPosition = position;
}

#else
void FiirProcessAvx2(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t) {}
#endif

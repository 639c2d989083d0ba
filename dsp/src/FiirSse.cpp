// The 4-lane SSE variant: the ring of L past inputs moves down one position per
// sample; the tap table rotated by (write index mod 4) lines up with the ring
// so that every load is 16-byte aligned from any ring position.
#include "FiirInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>

namespace {
constexpr uint32_t kRun = 512;  // taps per partial sum, a multiple of 16

inline float HorizontalSum(__m128 v) {
  __m128 shuffled = _mm_movehl_ps(v, v);
  __m128 sums = _mm_add_ps(v, shuffled);
  shuffled = _mm_shuffle_ps(sums, sums, 0x55);
  return _mm_cvtss_f32(_mm_add_ss(sums, shuffled));
}
}  // namespace

void FiirProcessSimd(FiirFilter* f, const float* input, float* output, uint32_t frames,
                     uint32_t offset, uint32_t stride) {
  const uint32_t n = f->tapCount;
  const uint32_t l = f->paddedLength;
  float* ring = f->delayLine;
  float* groups = f->sectionGroups;
  const uint32_t groupCount = f->groupCount;
  uint32_t w = f->writeIndex;
  float uPrevious = f->previousDelayedInput;
  for (uint32_t i = 0; i < frames; ++i) {
    const size_t at = offset + size_t{i} * stride;
    const float u = ring[(w + n) % l];
    ring[w] = input[at];
    const uint32_t aligned = w & ~3u;
    const float* taps = f->tapTables[w & 3u] + (l - aligned) % l;
    // Fresh accumulators for every kRun taps, folded into `sum`: partial sums
    // of at most kRun / 16 terms per lane. Measured against a double reference
    // at N = 70000: -118.8 dB with one partial sum per lane over all taps,
    // -132.4 dB so.
    __m128 sum = _mm_setzero_ps();
    uint32_t p = 0;
    while (p + 16 <= l) {
      const uint32_t runEnd = l - p >= kRun ? p + kRun : l - (l - p) % 16;
      __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps(), acc2 = _mm_setzero_ps(),
             acc3 = _mm_setzero_ps();
      for (; p < runEnd; p += 16) {
        acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_load_ps(taps + p), _mm_load_ps(ring + p)));
        acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_load_ps(taps + p + 4), _mm_load_ps(ring + p + 4)));
        acc2 = _mm_add_ps(acc2, _mm_mul_ps(_mm_load_ps(taps + p + 8), _mm_load_ps(ring + p + 8)));
        acc3 = _mm_add_ps(acc3, _mm_mul_ps(_mm_load_ps(taps + p + 12), _mm_load_ps(ring + p + 12)));
      }
      sum = _mm_add_ps(sum, _mm_add_ps(_mm_add_ps(acc0, acc1), _mm_add_ps(acc2, acc3)));
    }
    for (; p < l; p += 4) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_load_ps(taps + p), _mm_load_ps(ring + p)));
    w = w == 0 ? l - 1 : w - 1;

    const __m128 uNow = _mm_set1_ps(u);
    const __m128 uBefore = _mm_set1_ps(uPrevious);
    for (uint32_t g = 0; g < groupCount; ++g) {
      float* group = groups + size_t{g} * 24;
      const __m128 y1 = _mm_load_ps(group + 16);
      const __m128 y2 = _mm_load_ps(group + 20);
      const __m128 feedback =
          _mm_add_ps(_mm_mul_ps(_mm_load_ps(group + 8), y1), _mm_mul_ps(_mm_load_ps(group + 12), y2));
      const __m128 v = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(group), uNow),
                                             _mm_mul_ps(_mm_load_ps(group + 4), uBefore)),
                                  feedback);
      _mm_store_ps(group + 20, y1);
      _mm_store_ps(group + 16, v);
      sum = _mm_add_ps(sum, v);
    }
    uPrevious = u;
    output[at] = HorizontalSum(sum);
  }
  f->writeIndex = w;
  f->previousDelayedInput = uPrevious;
}

// The partitioned variant's sections on 4 lanes: as above, over a block of
// delayed inputs, the lane sums kept per sample and folded once at the end.
void FiirSectionsSse(float* groups, uint32_t groupCount, const float* u, uint32_t count, float* acc) {
  constexpr uint32_t kPiece = 128;
  __m128 sums[kPiece];
  for (uint32_t start = 0; start < count; start += kPiece) {
    const uint32_t length = count - start < kPiece ? count - start : kPiece;
    for (uint32_t g = 0; g < groupCount; ++g) {
      float* group = groups + size_t{g} * 24;
      const __m128 b0 = _mm_load_ps(group), b1 = _mm_load_ps(group + 4);
      const __m128 a1 = _mm_load_ps(group + 8), a2 = _mm_load_ps(group + 12);
      __m128 y1 = _mm_load_ps(group + 16), y2 = _mm_load_ps(group + 20);
      for (uint32_t j = 0; j < length; ++j) {
        const float* at = u + start + j;
        const __m128 feedback = _mm_add_ps(_mm_mul_ps(a1, y1), _mm_mul_ps(a2, y2));
        const __m128 v = _mm_sub_ps(
            _mm_add_ps(_mm_mul_ps(b0, _mm_set1_ps(at[0])), _mm_mul_ps(b1, _mm_set1_ps(at[-1]))), feedback);
        y2 = y1;
        y1 = v;
        sums[j] = g == 0 ? v : _mm_add_ps(sums[j], v);
      }
      _mm_store_ps(group + 16, y1);
      _mm_store_ps(group + 20, y2);
    }
    if (groupCount)
      for (uint32_t j = 0; j < length; ++j) acc[start + j] += HorizontalSum(sums[j]);
  }
}

// out = sum_p x[p] * g[p] on split complex spectra, two partitions per pass
// over `out` so that it is loaded and stored half as often.
void FiirMultiplySse(const float* const* x, const float* const* g, uint32_t count, uint32_t bins, float* out,
                     bool accumulate) {
  float* outIm = out + bins;
  for (uint32_t b = 0; !accumulate && b < bins; b += 4) {
    _mm_store_ps(out + b, _mm_setzero_ps());
    _mm_store_ps(outIm + b, _mm_setzero_ps());
  }
  uint32_t p = 0;
  for (; p + 2 <= count; p += 2) {
    const float *x0 = x[p], *g0 = g[p], *x1 = x[p + 1], *g1 = g[p + 1];
    for (uint32_t b = 0; b < bins; b += 4) {
      const __m128 xr0 = _mm_load_ps(x0 + b), xi0 = _mm_load_ps(x0 + bins + b);
      const __m128 gr0 = _mm_load_ps(g0 + b), gi0 = _mm_load_ps(g0 + bins + b);
      const __m128 xr1 = _mm_load_ps(x1 + b), xi1 = _mm_load_ps(x1 + bins + b);
      const __m128 gr1 = _mm_load_ps(g1 + b), gi1 = _mm_load_ps(g1 + bins + b);
      __m128 re = _mm_sub_ps(_mm_mul_ps(xr0, gr0), _mm_mul_ps(xi0, gi0));
      __m128 im = _mm_add_ps(_mm_mul_ps(xr0, gi0), _mm_mul_ps(xi0, gr0));
      re = _mm_add_ps(re, _mm_sub_ps(_mm_mul_ps(xr1, gr1), _mm_mul_ps(xi1, gi1)));
      im = _mm_add_ps(im, _mm_add_ps(_mm_mul_ps(xr1, gi1), _mm_mul_ps(xi1, gr1)));
      _mm_store_ps(out + b, _mm_add_ps(_mm_load_ps(out + b), re));
      _mm_store_ps(outIm + b, _mm_add_ps(_mm_load_ps(outIm + b), im));
    }
  }
  for (; p < count; ++p) {
    const float *x0 = x[p], *g0 = g[p];
    for (uint32_t b = 0; b < bins; b += 4) {
      const __m128 xr = _mm_load_ps(x0 + b), xi = _mm_load_ps(x0 + bins + b);
      const __m128 gr = _mm_load_ps(g0 + b), gi = _mm_load_ps(g0 + bins + b);
      const __m128 re = _mm_sub_ps(_mm_mul_ps(xr, gr), _mm_mul_ps(xi, gi));
      const __m128 im = _mm_add_ps(_mm_mul_ps(xr, gi), _mm_mul_ps(xi, gr));
      _mm_store_ps(out + b, _mm_add_ps(_mm_load_ps(out + b), re));
      _mm_store_ps(outIm + b, _mm_add_ps(_mm_load_ps(outIm + b), im));
    }
  }
}

#else
void FiirProcessSimd(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t) {}
void FiirSectionsSse(float*, uint32_t, const float*, uint32_t, float*) {}
void FiirMultiplySse(const float* const*, const float* const*, uint32_t, uint32_t, float*, bool) {}
#endif

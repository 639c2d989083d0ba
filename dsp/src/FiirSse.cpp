// The 4-lane SSE variant: the ring of L past inputs moves down one position per
// sample; the tap table rotated by (write index mod 4) lines up with the ring
// so that every load is 16-byte aligned from any ring position.
#include "FiirInternal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>

namespace {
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
    __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps(), acc2 = _mm_setzero_ps(),
           acc3 = _mm_setzero_ps();
    uint32_t p = 0;
    for (; p + 16 <= l; p += 16) {
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_load_ps(taps + p), _mm_load_ps(ring + p)));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_load_ps(taps + p + 4), _mm_load_ps(ring + p + 4)));
      acc2 = _mm_add_ps(acc2, _mm_mul_ps(_mm_load_ps(taps + p + 8), _mm_load_ps(ring + p + 8)));
      acc3 = _mm_add_ps(acc3, _mm_mul_ps(_mm_load_ps(taps + p + 12), _mm_load_ps(ring + p + 12)));
    }
    for (; p < l; p += 4)
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_load_ps(taps + p), _mm_load_ps(ring + p)));
    __m128 sum = _mm_add_ps(_mm_add_ps(acc0, acc1), _mm_add_ps(acc2, acc3));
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

#else
void FiirProcessSimd(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t) {}
#endif

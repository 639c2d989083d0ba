// The 16-lane AVX-512F variant: the AVX2 kernel's design (FiirAvx2.cpp) on
// 16-float vectors with 8 accumulators (17 of the 32 registers), residues mod
// 16, 128 outputs per pass over the taps. Built with -mavx512f; chosen at run
// time only when the processor has it.
//
// Keep this file free of inline or template code it shares with other files
// (std::min, containers, ...): the linker may keep this file's AVX-512 copy of
// such code for the whole program, which would then fault on older processors.
#include "FiirInternal.h"

#if defined(__x86_64__) && defined(__AVX512F__) && defined(__FMA__)
#include <immintrin.h>

#include "FiirMultiplyFma.h"
#include "FiirSectionsFma.h"

#include <cstring>

namespace {

constexpr int kVectors = 8;
constexpr uint32_t kLanes = 16;
// Partial sums of at most 64 terms (1024 taps), as in FiirAvx2.cpp: -118.8 dB
// against a double reference at N = 70000 without them.
constexpr uint32_t kFoldEvery = 8;

// FIR outputs at history positions p0 .. p0 + 127, into out[] (see FirBlock
// of FiirAvx2.cpp: the same sliding windows, 16 lanes wide).
inline void FirBlock(const float* byResidue, uint32_t steps, const float* history, uint32_t p0,
                     float* out) {
  __m512 total[kVectors];
#pragma GCC unroll 8
  for (int j = 0; j < kVectors; ++j) total[j] = _mm512_setzero_ps();
  for (uint32_t r = 0; r < kLanes; ++r) {
    const float* h = byResidue + size_t{r} * steps;
    const float* base = history + p0 - r;  // window m = loadu(base + 16m)
    __m512 o[kVectors];
    __m512 w[kVectors];
#pragma GCC unroll 8
    for (int j = 0; j < kVectors; ++j) o[j] = _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int m = 1; m < kVectors; ++m) w[m] = _mm512_loadu_ps(base + kLanes * m);
    uint32_t t = 0;
#define TAVRO_FIR_STEP(u)                                                                     \
  {                                                                                           \
    const __m512 tap = _mm512_set1_ps(h[t + (u)]);                                            \
    w[(kVectors - (u)) % kVectors] = _mm512_loadu_ps(base - kLanes * (ptrdiff_t)(t + (u)));   \
    _Pragma("GCC unroll 8") for (int j = 0; j < kVectors; ++j)                                \
      o[j] = _mm512_fmadd_ps(tap, w[(kVectors + j - (u)) % kVectors], o[j]);                  \
  }
    uint32_t run = 0;
    for (; t + kVectors <= steps; t += kVectors) {
      TAVRO_FIR_STEP(0)
      TAVRO_FIR_STEP(1)
      TAVRO_FIR_STEP(2)
      TAVRO_FIR_STEP(3)
      TAVRO_FIR_STEP(4)
      TAVRO_FIR_STEP(5)
      TAVRO_FIR_STEP(6)
      TAVRO_FIR_STEP(7)
      if (++run == kFoldEvery) {  // a fresh partial sum every kFoldEvery * kVectors steps
        run = 0;
#pragma GCC unroll 8
        for (int j = 0; j < kVectors; ++j) {
          total[j] = _mm512_add_ps(total[j], o[j]);
          o[j] = _mm512_setzero_ps();
        }
      }
    }
#undef TAVRO_FIR_STEP
    for (; t < steps; ++t) {
      const __m512 tap = _mm512_set1_ps(h[t]);
      const float* x = base - kLanes * (ptrdiff_t)t;
#pragma GCC unroll 8
      for (int j = 0; j < kVectors; ++j) o[j] = _mm512_fmadd_ps(tap, _mm512_loadu_ps(x + kLanes * j), o[j]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < kVectors; ++j) total[j] = _mm512_add_ps(total[j], o[j]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < kVectors; ++j) _mm512_storeu_ps(out + kLanes * j, total[j]);
}

}  // namespace

void FiirProcessAvx512(FiirFilter* f, const float* input, float* output, uint32_t frames,
                     uint32_t offset, uint32_t stride) {
  const uint32_t n = f->tapCount;
  const uint32_t length = f->wideLength;
  const uint32_t base = f->historyBase;
  const float* byResidue = f->tapsByResidue;
  float* history = f->history;
  float* groups = f->sectionGroups;
  const uint32_t groupCount = f->groupCount;
  uint32_t position = f->historyPosition;
  size_t at = offset;
  const uint32_t steps = length / kLanes;
  alignas(64) float fir[kLanes * kVectors];
  while (frames > 0) {
    if (position == base + kWideChunk) {
      // Slide the newest `base` samples back to the front.
      std::memmove(history, history + position - base, size_t{base} * sizeof(float));
      position = base;
    }
    const uint32_t count = frames < base + kWideChunk - position ? frames : base + kWideChunk - position;
    // All inputs first, so that processing in place is safe.
    for (uint32_t i = 0; i < count; ++i) history[position + i] = input[at + size_t{i} * stride];
    for (uint32_t i = 0; i < count; i += kLanes * kVectors) {
      FirBlock(byResidue, steps, history, position + i, fir);
      const uint32_t valid = count - i < kLanes * kVectors ? count - i : kLanes * kVectors;
      if (groupCount) SectionsBlock<kLanes * kVectors>(groups, groupCount, history + position + i - n, valid, fir);
      for (uint32_t j = 0; j < valid; ++j) output[at + size_t{i + j} * stride] = fir[j];
    }
    position += count;
    at += size_t{count} * stride;
    frames -= count;
  }
  f->historyPosition = position;
}

// The partitioned variant's sections (FiirSectionsFma.h), in pieces that
// keep the per-sample lane sums small.
void FiirSectionsAvx512(float* groups, uint32_t groupCount, const float* u, uint32_t count, float* acc) {
  for (uint32_t start = 0; start < count; start += 128) {
    const uint32_t length = count - start < 128 ? count - start : 128;
    if (groupCount) SectionsBlock<128>(groups, groupCount, u + start, length, acc + start);
  }
}

namespace {
struct VectorOps {
  using Vector = __m512;
  static constexpr uint32_t kLanes = 16;
  static Vector Load(const float* p) { return _mm512_load_ps(p); }
  static void Store(float* p, Vector v) { _mm512_store_ps(p, v); }
  static Vector Zero() { return _mm512_setzero_ps(); }
  static Vector Fmadd(Vector a, Vector b, Vector c) { return _mm512_fmadd_ps(a, b, c); }
  static Vector Fnmadd(Vector a, Vector b, Vector c) { return _mm512_fnmadd_ps(a, b, c); }
};
}  // namespace

// out = sum_p x[p] * g[p] on split complex spectra (FiirMultiplyFma.h).
void FiirMultiplyAvx512(const float* const* x, const float* const* g, uint32_t count, uint32_t bins, float* out,
                        bool accumulate) {
  MultiplySpectra<VectorOps>(x, g, count, bins, out, accumulate);
}

#else
void FiirSectionsAvx512(float*, uint32_t, const float*, uint32_t, float*) {}
void FiirMultiplyAvx512(const float* const*, const float* const*, uint32_t, uint32_t, float*, bool) {}
void FiirProcessAvx512(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t) {}
#endif

// The 8-lane AVX2+FMA variant. Built with -mavx2 -mfma; chosen at run time
// only when the processor has both.
//
// Why not the rotated tables: with one output per pass the dot product needs
// two loads per FMA (taps and ring) and tops out near half the FMA peak. Here
// a call first appends its inputs to a linear history, then computes 56
// consecutive outputs per pass over the taps with 2 loads per 7 FMAs (see
// FirBlock). Measured at 16 channels against the same-run FMA peak, at
// N = 1024 / 4096 / 16384: 8 outputs per pass (9 loads per 8 FMAs) 0.50;
// sliding windows with 6 accumulators 0.55 / 0.64 / 0.67; with the sections'
// state in registers (SectionsBlock) 0.60 / 0.66 / 0.67; 7 accumulators
// 0.68 / 0.72 / 0.72. The result is still
// exactly the sample-by-sample filter, with no latency.
//
// Keep this file free of inline or template code it shares with other files
// (std::min, containers, ...): the linker may keep this file's AVX2 copy of
// such code for the whole program, which would then fault on older processors.
#include "FiirInternal.h"

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

#include "FiirMultiplyFma.h"
#include "FiirSectionsFma.h"

#include <cstring>

#define KVEC 7  // 6 or 7 (the unrolled step count below follows it)

namespace {

// FIR outputs at history positions p0 .. p0 + 8 kVectors - 1, into out[].
//
// Output vector j (8 consecutive outputs from p0 + 8j) gets, for tap k,
// h[k] * loadu(history + p0 + 8j - k). For the taps k = r, r + 8, r + 16, ...
// of one residue r, the window of vector j at tap k + 8 is the window of
// vector j - 1 at tap k: the windows slide through kVectors registers, and
// every step needs just one new window and one broadcast tap for kVectors
// FMAs (the register names rotate, hence the kVectors-fold unrolled body).
// Seven accumulators (15 of the 16 registers in use) keep 7 of the 8 FMAs in
// flight that the two pipes need at a latency of 4. Each residue sums into
// fresh accumulators, folded into the totals every kFoldEvery unrolled steps
// (504 taps): partial sums of at most 63 terms per output. Measured against a
// double reference at N = 70000: -115.8 dB with one partial sum per residue,
// below -125 dB so, for about 1 % of the time.
constexpr int kVectors = KVEC;
constexpr uint32_t kFoldEvery = 9;

inline void FirBlock(const float* byResidue, uint32_t steps, const float* history, uint32_t p0,
                     float* out) {
  __m256 total[kVectors];
#pragma GCC unroll 8
  for (int j = 0; j < kVectors; ++j) total[j] = _mm256_setzero_ps();
  for (uint32_t r = 0; r < 8; ++r) {
    const float* h = byResidue + size_t{r} * steps;
    const float* base = history + p0 - r;  // window m = loadu(base + 8m)
    __m256 o[kVectors];
    // Window m lives in w[m mod kVectors]; step t loads window -t.
    __m256 w[kVectors];
#pragma GCC unroll 8
    for (int j = 0; j < kVectors; ++j) o[j] = _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int m = 1; m < kVectors; ++m) w[m] = _mm256_loadu_ps(base + 8 * m);
    uint32_t t = 0;
#define TAVRO_FIR_STEP(u)                                                                 \
  {                                                                                       \
    const __m256 tap = _mm256_broadcast_ss(h + t + (u));                                  \
    w[(kVectors - (u)) % kVectors] = _mm256_loadu_ps(base - 8 * (ptrdiff_t)(t + (u)));    \
    _Pragma("GCC unroll 8") for (int j = 0; j < kVectors; ++j)                            \
      o[j] = _mm256_fmadd_ps(tap, w[(kVectors + j - (u)) % kVectors], o[j]);              \
  }
    uint32_t run = 0;
    for (; t + kVectors <= steps; t += kVectors) {
      TAVRO_FIR_STEP(0)
      TAVRO_FIR_STEP(1)
      TAVRO_FIR_STEP(2)
      TAVRO_FIR_STEP(3)
      TAVRO_FIR_STEP(4)
      TAVRO_FIR_STEP(5)
#if KVEC > 6
      TAVRO_FIR_STEP(6)
#endif
      if (++run == kFoldEvery) {  // a fresh partial sum every kFoldEvery * kVectors steps
        run = 0;
#pragma GCC unroll 8
        for (int j = 0; j < kVectors; ++j) {
          total[j] = _mm256_add_ps(total[j], o[j]);
          o[j] = _mm256_setzero_ps();
        }
      }
    }
#undef TAVRO_FIR_STEP
    for (; t < steps; ++t) {
      const __m256 tap = _mm256_broadcast_ss(h + t);
      const float* x = base - 8 * (ptrdiff_t)t;
#pragma GCC unroll 8
      for (int j = 0; j < kVectors; ++j) o[j] = _mm256_fmadd_ps(tap, _mm256_loadu_ps(x + 8 * j), o[j]);
    }
#pragma GCC unroll 8
    for (int j = 0; j < kVectors; ++j) total[j] = _mm256_add_ps(total[j], o[j]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < kVectors; ++j) _mm256_storeu_ps(out + 8 * j, total[j]);
}

}  // namespace

void FiirProcessAvx2(FiirFilter* f, const float* input, float* output, uint32_t frames,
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
  const uint32_t steps = length / 8;
  alignas(32) float fir[8 * kVectors];
  while (frames > 0) {
    if (position == base + kWideChunk) {
      // Slide the newest `base` samples back to the front.
      std::memmove(history, history + position - base, size_t{base} * sizeof(float));
      position = base;
    }
    const uint32_t count = frames < base + kWideChunk - position ? frames : base + kWideChunk - position;
    // All inputs first, so that processing in place is safe.
    for (uint32_t i = 0; i < count; ++i) history[position + i] = input[at + size_t{i} * stride];
    for (uint32_t i = 0; i < count; i += 8 * kVectors) {
      FirBlock(byResidue, steps, history, position + i, fir);
      const uint32_t valid = count - i < 8 * kVectors ? count - i : 8 * kVectors;
      if (groupCount) SectionsBlock<8 * kVectors>(groups, groupCount, history + position + i - n, valid, fir);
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
void FiirSectionsAvx2(float* groups, uint32_t groupCount, const float* u, uint32_t count, float* acc) {
  for (uint32_t start = 0; start < count; start += 128) {
    const uint32_t length = count - start < 128 ? count - start : 128;
    if (groupCount) SectionsBlock<128>(groups, groupCount, u + start, length, acc + start);
  }
}

namespace {
struct VectorOps {
  using Vector = __m256;
  static constexpr uint32_t kLanes = 8;
  static Vector Load(const float* p) { return _mm256_load_ps(p); }
  static void Store(float* p, Vector v) { _mm256_store_ps(p, v); }
  static Vector Zero() { return _mm256_setzero_ps(); }
  static Vector Fmadd(Vector a, Vector b, Vector c) { return _mm256_fmadd_ps(a, b, c); }
  static Vector Fnmadd(Vector a, Vector b, Vector c) { return _mm256_fnmadd_ps(a, b, c); }
};
}  // namespace

// out = sum_p x[p] * g[p] on split complex spectra (FiirMultiplyFma.h).
void FiirMultiplyAvx2(const float* const* x, const float* const* g, uint32_t count, uint32_t bins, float* out,
                        bool accumulate) {
  MultiplySpectra<VectorOps>(x, g, count, bins, out, accumulate);
}

#else
void FiirSectionsAvx2(float*, uint32_t, const float*, uint32_t, float*) {}
void FiirMultiplyAvx2(const float* const*, const float* const*, uint32_t, uint32_t, float*, bool) {}
void FiirProcessAvx2(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t) {}
#endif

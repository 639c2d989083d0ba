#pragma once
// Layout of a FiirFilter, shared by the kernels of each instruction set (and
// by the tests, which look at the state after silence).

#include "tavro/dsp/Fiir.h"

#include <cstdint>

using FiirProcessFunction = void (*)(FiirFilter* filter, const float* input, float* output,
                                     uint32_t frames, uint32_t offset, uint32_t stride);

struct FiirPartitions;  // the partitioned variant's state (FiirPartitioned.h)

struct FiirFilter {
  uint32_t tapCount;     // N
  uint32_t paddedLength; // L: N rounded up to a multiple of 4
  uint32_t padCount;     // L - N
  // Table 0 holds h[0..N-1] at 0..N-1 and again at L..L+N-1, zeros elsewhere;
  // table r holds, in each half, table 0's element i at (i + r) mod L. Only the
  // 4-lane variant builds tables 1..3: they keep every load of its dot product
  // aligned whatever the ring position.
  float* tapTables[4];
  float* delayLine;  // max(N+1, L) past inputs
  uint32_t writeIndex;
  uint32_t sectionCount;
  uint32_t sectionCapacity;
  float* sections;  // six floats each: a1, a2, b0, b1, state 1, state 2
  float previousDelayedInput;
  float antiDenormalOffset;  // +-1e-20, sign flipped after every call
  float* sectionGroups;      // groups of 24 floats: b0, b1, a1, a2, y1, y2 (4 lanes each)
  uint32_t groupCount;
  FiirProcessFunction process;
  FiirVariant variant;

  // 8-lane layout (Avx2Fma): the taps sorted by residue mod 8 (residue r at
  // r * wideLength / 8: h[r], h[r + 8], ..., zero past N), and a linear input
  // history. Each call first writes its inputs after the history, then
  // computes 56 outputs per pass over the taps.
  // Avx512 uses the same layout with 16 lanes (residues mod 16).
  float* tapsByResidue;      // wideLength floats
  uint32_t wideLanes;        // 8 (Avx2Fma) or 16 (Avx512)
  uint32_t wideLength;       // N rounded up to a multiple of wideLanes
  float* history;            // historyBase + kWideChunk + kWidePadding floats
  uint32_t historyBase;      // samples kept before the next input: wideLength + wideLanes (>= N + 1)
  uint32_t historyPosition;  // where the next input goes, historyBase .. historyBase + kWideChunk

  // Partitioned: the head filter, the tail's spectra and the sections' input
  // history; null for the direct variants.
  FiirPartitions* partitions;
  bool automatic;  // made with Auto: FiirSetTaps picks the variant by tap count
};

// Inputs handled per pass of the 8-lane kernel before the history slides back.
inline constexpr uint32_t kWideChunk = 1024;
// Room after the history for the outputs of a last, partial pass (discarded).
inline constexpr uint32_t kWidePadding = 128;
inline constexpr float kAntiDenormal = 1.0e-20f;

// Kernels, one file per instruction set.
void FiirProcessScalarDirectForm1(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t);
void FiirProcessScalarDirectForm2(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t);
void FiirProcessSimd(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t);
void FiirProcessAvx2(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t);
void FiirProcessAvx512(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t);
void FiirProcessPartitioned(FiirFilter*, const float*, float*, uint32_t, uint32_t, uint32_t);

// Pieces of the partitioned variant, one set per instruction set.
//
// Sections over a block: adds the section groups' output for the delayed
// inputs u[0..count-1] (u[-1] the one before) to acc[0..count-1].
using FiirSectionsFunction = void (*)(float* groups, uint32_t groupCount, const float* u, uint32_t count,
                                      float* acc);
// Spectrum products: out = sum over p < count of x[p] * g[p], complex, bin by
// bin (added to what `out` holds when `accumulate`). Each spectrum is `bins` real parts followed by `bins` imaginary parts
// (bins a multiple of 16, every array 64-byte aligned).
using FiirMultiplyFunction = void (*)(const float* const* x, const float* const* g, uint32_t count, uint32_t bins,
                                      float* out, bool accumulate);
void FiirSectionsSse(float*, uint32_t, const float*, uint32_t, float*);
void FiirSectionsAvx2(float*, uint32_t, const float*, uint32_t, float*);
void FiirSectionsAvx512(float*, uint32_t, const float*, uint32_t, float*);
void FiirMultiplySse(const float* const*, const float* const*, uint32_t, uint32_t, float*, bool);
void FiirMultiplyAvx2(const float* const*, const float* const*, uint32_t, uint32_t, float*, bool);
void FiirMultiplyAvx512(const float* const*, const float* const*, uint32_t, uint32_t, float*, bool);

#pragma once
// The partitioned variant: the same filter as the direct ones, with the long
// tail of the taps convolved in the frequency domain.
//
// The first B taps (the head) run through a direct kernel sample by sample.
// The rest (the tail, taps B..N-1) is cut into P partitions of B taps and
// convolved by uniformly partitioned overlap-save with transforms of 2B: at
// the end of every frame of B input samples the newest 2B inputs are
// transformed once, multiplied with the P partition spectra against the P
// newest input spectra, and transformed back, giving the tail's output for the
// whole next frame. Tap B is the tail's first, so a frame's tail depends only
// on input before that frame: the output has no latency, whatever the lengths
// of the calls (frames are counted across calls). Every frame costs the same:
// two transforms and P spectrum products.
//
// Plans come from FFTW (single precision), made once per transform length
// under a lock (its planner is not thread-safe) when taps are set, and run
// with the new-array interface, which is thread-safe and allocates nothing for
// these lengths.
//
// Graded (the non-uniform variant): uniform partitions of B only up to tap 8B,
// then levels of partitions growing fourfold, M = 4B, 16B, 64B, ..., level M
// starting at tap 2M. A level transforms the newest 2M inputs once every M
// samples; the work (a real transform of 2M done as a complex one of M, split
// into column and row transforms of about sqrt(M) each, the spectrum products,
// the way back) is cut into pieces spread over the M / B frames of the
// following period, and its output is due one period later still, which is
// why the level starts at tap 2M. Every frame then does about the same work.

#include "FiirInternal.h"

#include <cstdint>

struct FiirFftPlans;
struct FiirFourStep;
struct FiirLevel;

struct FiirPartitions {
  uint32_t blockLength;     // B: head length, partition length, frame length
  uint32_t bins;            // B + 1 spectrum bins, rounded up to 16
  uint32_t partitionCount;  // P: partitions of the tail (0 when N <= B)
  FiirFilter* head;         // direct filter of the first min(N, B) taps, no sections
  FiirSectionsFunction sections;
  FiirMultiplyFunction multiply;
  const FiirFftPlans* plans;  // shared by every filter of this B; never freed
  float* spectra;             // P partition spectra (2 bins floats each), scaled by 1 / 2B
  float* inputSpectra;        // ring of the P newest input spectra
  const float** inputOrder;   // P pointers into the ring, newest first (rebuilt every frame)
  const float** spectrumOrder;  // P pointers to the partition spectra
  uint32_t newest;            // ring slot of the newest input spectrum
  uint32_t filled;            // input spectra since reset; older slots count as zero
  float* window;              // 2B: the previous frame of input, then the current one
  float* product;             // 2 bins: the summed products (destroyed by the inverse transform)
  float* tail;                // 2B: the inverse transform; tail[B + i] goes to sample i of this frame
  uint32_t framePosition;     // samples of the current frame done
  // The sections' input: the past N + B + 1 samples (only with sections).
  float* history;
  uint32_t historyLength;
  uint32_t historyPosition;  // where the next input goes
  uint64_t samples;          // since reset, saturating; inputs before the first count as zero
  float* delayed;            // B + 1: u[-1], u[0..] of a piece, for the sections
  float* addend;             // B: the tail plus the sections of a piece
  // Graded only: the growing levels and the input they share.
  FiirLevel* levels;
  uint32_t levelCount;
  float* ring;               // the newest inputs, at sample index & ringMask
  uint32_t ringMask;         // ring length - 1 (4 x the largest level: a period's window stays intact)
};

/// The partition length.
inline constexpr uint32_t kPartitionLength = 512;

/// Builds the head, the plans and the partition spectra for `taps` (N > 0),
/// with growing levels for the late tail when `graded` and N is long enough.
/// False when memory is short or no plan could be made; `*out` is then null.
bool FiirPartitionsCreate(const float* taps, uint32_t tapCount, uint32_t blockLength, bool graded,
                          FiirPartitions** out);
/// Makes the sections' input history once the filter has sections.
bool FiirPartitionsPrepareSections(FiirPartitions* partitions, uint32_t tapCount);
void FiirPartitionsReset(FiirPartitions* partitions) noexcept;
void FiirPartitionsRelease(FiirPartitions* partitions) noexcept;

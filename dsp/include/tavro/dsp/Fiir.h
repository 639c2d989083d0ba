#pragma once
// FIIR filter: one channel's room-correction filter, an FIR part of N taps plus
// a bank of second-order IIR sections that run in parallel on the input
// delayed by N samples; the outputs of all parts are summed:
//
//   y[n] = sum_k h[k] x[n-k]  +  sum_s v_s[n],  u[n] = x[n-N]
//   v_s[n] = b0 u[n] + b1 u[n-1] - a1 v_s[n-1] - a2 v_s[n-2]
//
// Filtering is sample by sample in the time domain (direct convolution), so the
// filter adds no latency. Plain functions on an opaque handle; nothing throws.
//
// Threading: build (Create, SetTaps, AddSection, Finalize) on any one thread;
// then FiirProcess on the audio thread only. FiirProcess allocates nothing,
// takes no lock and makes no system call. FiirReset and FiirRelease must not
// run while the same handle is being processed.

#include <cstddef>
#include <cstdint>

struct FiirFilter;
/// One ready-to-run single-channel filter.
using FiirHandle = FiirFilter*;

/// The all-ones handle value that tells the filtering engine to remove a
/// channel's filter; FiirReset ignores it.
inline FiirHandle const RemovalMark = reinterpret_cast<FiirHandle>(~static_cast<uintptr_t>(0));

/// Per-sample scheme of a filter, chosen at creation.
enum FiirVariant : int32_t {
  Auto = 0,               ///< the fastest vectorised variant this processor runs
  Simd = 1,               ///< 4-lane SSE: rotated tap tables, sections in direct form I, 4 at a time
  ScalarDirectForm2 = 2,  ///< scalar: FIR over L taps, sections in direct form II
  ScalarDirectForm1 = 3,  ///< scalar reference: FIR over N taps, sections in direct form I
  Avx2Fma = 4,            ///< 8-lane AVX2+FMA: 56 outputs per pass over the taps
  Avx512 = 5,             ///< 16-lane AVX-512F: 128 outputs per pass over the taps
  /// The first 512 taps direct (the widest kernel above), the rest by uniformly
  /// partitioned overlap-save in the frequency domain (FFTW); no added latency.
  Partitioned = 6,
  /// As Partitioned up to 4096 taps, then partitions growing fourfold (2048,
  /// 8192, 32768 taps) whose larger transforms are spread evenly over the
  /// blocks; the same output. Chosen only by name (it measures slower here).
  NonUniform = 7,
};

/// Every variant, for lists and loops.
inline constexpr FiirVariant kFiirVariants[] = {Auto,    Simd,   ScalarDirectForm2, ScalarDirectForm1,
                                                Avx2Fma, Avx512, Partitioned,       NonUniform};

/// The direct variant `Auto` resolves to on this processor (Avx512, Avx2Fma,
/// Simd or ScalarDirectForm2); the environment TAVRO_FIIR_ISA=avx2|sse|scalar
/// limits the instruction sets used (read once).
FiirVariant FiirAutoVariant() noexcept;
/// The variant `Auto` runs for a filter of `tapCount` taps: Partitioned from a
/// crossover measured per instruction set, else FiirAutoVariant().
FiirVariant FiirAutoVariantFor(uint32_t tapCount) noexcept;
/// Whether this processor can run `variant` (Auto and the scalar ones always).
bool FiirVariantSupported(FiirVariant variant) noexcept;
/// The variant's name: "auto", "simd", "scalar2", "scalar1", "avx2", "avx512", "partitioned",
/// "nonuniform";
/// nullptr for others.
const char* FiirVariantName(FiirVariant variant) noexcept;

/// Allocates and zeroes a filter and selects its process function (with
/// Auto, FiirSetTaps chooses it again by tap count). Any
/// unknown variant (or one this processor cannot run) leaves the filter without
/// one: FiirProcess then leaves the output untouched. False when memory is short.
bool FiirCreate(FiirVariant variant, FiirHandle* handle);
/// Builds the tap tables and the delay line. False, with every buffer freed and
/// the filter zeroed, when `tapCount` is 0 or memory is short.
bool FiirSetTaps(FiirHandle handle, const float* taps, uint32_t tapCount);
/// Appends one section y = b0 u + b1 u[-1] - a1 y[-1] - a2 y[-2] with zero state.
bool FiirAddSection(FiirHandle handle, float a1, float a2, float b0, float b1);
/// Builds the section groups (all-zero sections dropped). True at once without sections.
bool FiirFinalize(FiirHandle handle);
/// Clears all signal state. Ignores nullptr and RemovalMark.
void FiirReset(FiirHandle handle) noexcept;
/// Filters `frames` samples: sample i is read from input[offset + i*stride] and
/// written to output[offset + i*stride]; input and output may be the same buffer.
/// Real-time safe.
void FiirProcess(FiirHandle handle, const float* input, float* output, uint32_t frames,
                 uint32_t offset, uint32_t stride) noexcept;
/// Frees the filter and all its buffers; nullptr is ignored.
void FiirRelease(FiirHandle handle) noexcept;

/// Tap count N of a filter (0 for nullptr).
uint32_t FiirTapCount(FiirHandle handle) noexcept;
/// Number of sections added (including all-zero ones).
uint32_t FiirSectionCount(FiirHandle handle) noexcept;
/// Number of 4-lane section groups built by FiirFinalize.
uint32_t FiirGroupCount(FiirHandle handle) noexcept;
/// The variant the filter runs (Auto resolved; by tap count once taps are set).
FiirVariant FiirGetVariant(FiirHandle handle) noexcept;

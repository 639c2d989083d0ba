/*
 * Implements the filter's life cycle: it creates a handle, picks a kernel that both the processor
 * and the TAVRO_FIIR_ISA limit allow, lays out taps and delay buffers for that kernel, packs the
 * recursive sections into 4-lane groups and dispatches processing. A handle is set up by
 * FiirCreate, then FiirSetTaps, then FiirAddSection calls and FiirFinalize, and is then driven by
 * FiirProcess. FiirSetTaps rebuilds every tap buffer on each call, and a handle made with Auto may
 * switch variant by tap count. The two scalar kernels at the end combine an FIR dot product over a
 * ring buffer, summed through RunSum, with second-order sections that read the raw sections array,
 * not the packed groups.
 */
#include "FiirInternal.h"
#include "FiirPartitioned.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define TAVRO_X86 1
#endif

namespace {

// std::aligned_alloc needs a size that is a multiple of this alignment, hence the rounding in
// AllocateFloats.
constexpr size_t kAlignment = 32;

float* AllocateFloats(size_t count) {
  // Rounds the byte count up to a multiple of 32: 10 floats are 40 bytes, which become 64. A zero
  // count still gets 32 bytes. The memory is zeroed, and the tap tables rely on that for their
  // padding.
  size_t bytes = (count * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
  if (bytes == 0) bytes = kAlignment;
  void* memory = std::aligned_alloc(kAlignment, bytes);
  if (memory) std::memset(memory, 0, bytes);
  return static_cast<float*>(memory);
}

// Frees only the buffers that FiirSetTaps builds; sections and section groups survive a change of
// taps.
void FreeTapBuffers(FiirFilter* f) {
  for (float*& table : f->tapTables) {
    std::free(table);
    table = nullptr;
  }
  std::free(f->delayLine);
  std::free(f->tapsByResidue);
  std::free(f->history);
  f->delayLine = f->tapsByResidue = f->history = nullptr;
  FiirPartitionsRelease(f->partitions);
  f->partitions = nullptr;
}

// RemovalMark is a sentinel handle that every entry point treats like null.
bool IsUsable(FiirHandle handle) { return handle && handle != RemovalMark; }

// Auto and unknown values map to null, and Partitioned and NonUniform share one kernel.
FiirProcessFunction FunctionFor(FiirVariant variant) {
  switch (variant) {
    case Simd: return FiirProcessSimd;
    case ScalarDirectForm2: return FiirProcessScalarDirectForm2;
    case ScalarDirectForm1: return FiirProcessScalarDirectForm1;
    case Avx2Fma: return FiirProcessAvx2;
    case Avx512: return FiirProcessAvx512;
    case Partitioned:
    case NonUniform: return FiirProcessPartitioned;
    default: return nullptr;
  }
}

// The widest instruction set the environment lets the library use:
// TAVRO_FIIR_ISA=avx2 runs a machine with AVX-512 as one without it.
enum class InstructionSet { Scalar, Sse, Avx2, Avx512 };
// The environment is read once, on first use. An unset or unrecognised value means no limit.
InstructionSet AllowedInstructionSet() {
  static const InstructionSet allowed = [] {
    const char* value = std::getenv("TAVRO_FIIR_ISA");
    if (!value) return InstructionSet::Avx512;
    if (std::strcmp(value, "scalar") == 0) return InstructionSet::Scalar;
    if (std::strcmp(value, "sse") == 0) return InstructionSet::Sse;
    if (std::strcmp(value, "avx2") == 0) return InstructionSet::Avx2;
    return InstructionSet::Avx512;
  }();
  return allowed;
}

// Tap counts from which Auto takes the partitioned variant, per widest
// direct kernel (bench/FiirBench.cpp, BM_FiirProcess at 16 channels, share of
// a core at 96 kHz, partitioned / direct): AVX-512 1.17 at 1024, 0.87 at
// 1536, 0.69 at 2048; AVX2 0.82 at 1024, 0.58 at 1536.
uint32_t PartitionedFrom(FiirVariant direct) {
  // With AVX-512 as the direct kernel, 1536 or more taps select Partitioned; otherwise the switch
  // happens at 1024.
  switch (direct) {
    case Avx512: return 1536;
    default: return 1024;
  }
}

// Auto never takes NonUniform: here it measured slower than the uniform
// partitions at every length (bench/FiirBench.cpp, 16 channels at 96 kHz,
// share of a core: 0.058 against 0.036 at 16384 taps, 0.096 against 0.067 at
// 65536), the spectrum products with AVX-512 being cheaper than the growing
// levels' transforms.

}  // namespace

// Auto and the two scalar forms are accepted on every platform. On non-x86 builds every other
// variant is rejected.
bool FiirVariantSupported(FiirVariant variant) noexcept {
#ifdef TAVRO_X86
  __builtin_cpu_init();  // may run before libgcc's own initialiser (static constructors)
#endif
  const InstructionSet allowed = AllowedInstructionSet();
  switch (variant) {
    case Auto:
    case ScalarDirectForm2:
    case ScalarDirectForm1: return true;
#ifdef TAVRO_X86
    case Simd:
    case Partitioned:
    case NonUniform: return allowed >= InstructionSet::Sse && __builtin_cpu_supports("sse");
    case Avx2Fma:
      return allowed >= InstructionSet::Avx2 && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Avx512:
      // The AVX-512 kernel also needs AVX2 and FMA, matching the -mfma build of its file.
      return allowed >= InstructionSet::Avx512 && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif
    default: return false;
  }
}

// For example, 1200 taps stay on Avx512 on an AVX-512 machine (1200 < 1536), but go to Partitioned
// on an AVX2 machine (1200 >= 1024).
FiirVariant FiirAutoVariantFor(uint32_t tapCount) noexcept {
  const FiirVariant direct = FiirAutoVariant();
  return FiirVariantSupported(Partitioned) && tapCount >= PartitionedFrom(direct) ? Partitioned : direct;
}

// The choice is made on the first call and cached for the life of the process.
FiirVariant FiirAutoVariant() noexcept {
  // Measured here (16 channels, N = 1024..16384): Avx512 80..100 GMAC/s,
  // Avx2Fma 37..41, Simd 14, scalar 1.8.
  static const FiirVariant chosen = FiirVariantSupported(Avx512)    ? Avx512
                                    : FiirVariantSupported(Avx2Fma) ? Avx2Fma
                                    : FiirVariantSupported(Simd)    ? Simd
                                                                    : ScalarDirectForm2;
  return chosen;
}

// Values outside the enumeration fall through to nullptr.
const char* FiirVariantName(FiirVariant variant) noexcept {
  switch (variant) {
    case Auto: return "auto";
    case Simd: return "simd";
    case ScalarDirectForm2: return "scalar2";
    case ScalarDirectForm1: return "scalar1";
    case Avx2Fma: return "avx2";
    case Avx512: return "avx512";
    case Partitioned: return "partitioned";
    case NonUniform: return "nonuniform";
  }
  return nullptr;
}

bool FiirCreate(FiirVariant variant, FiirHandle* handle) {
  if (!handle) return false;
  *handle = nullptr;
  // calloc zeroes every field, so all buffers start null and all counts start at zero.
  auto* f = static_cast<FiirFilter*>(std::calloc(1, sizeof(FiirFilter)));
  if (!f) return false;
  const FiirVariant resolved = variant == Auto ? FiirAutoVariant() : variant;
  f->automatic = variant == Auto;
  f->variant = resolved;
  // An explicit variant that the processor cannot run still yields a handle, with a null process.
  // FiirProcess then writes no output.
  f->process = FiirVariantSupported(resolved) ? FunctionFor(resolved) : nullptr;
  f->antiDenormalOffset = kAntiDenormal;
  *handle = f;
  return true;
}

bool FiirSetTaps(FiirHandle f, const float* taps, uint32_t tapCount) {
  if (!IsUsable(f)) return false;
  FreeTapBuffers(f);
  // Auto is resolved again for each nonzero tap count, so retapping can move a filter between
  // direct and partitioned kernels.
  if (f->automatic && tapCount != 0) {
    f->variant = FiirAutoVariantFor(tapCount);
    f->process = FunctionFor(f->variant);
  }
  const FiirVariant variant = f->variant;
  const FiirProcessFunction process = f->process;
  const bool automatic = f->automatic;
  // On failure the whole struct, sections included, is freed and zeroed. The handle stays
  // allocated but has no taps, no sections and no kernel, so FiirProcess writes nothing.
  const auto fail = [f] {
    FreeTapBuffers(f);
    std::free(f->sections);
    std::free(f->sectionGroups);
    std::memset(f, 0, sizeof(*f));
    return false;
  };
  // The limit keeps 2 * L and the later sizes within 32 bits.
  if (tapCount == 0 || !taps || tapCount > (UINT32_MAX - 64) / 2) return fail();

  const uint32_t n = tapCount;
  // Rounds up to a multiple of 4: n = 10 gives L = 12 and padCount 2.
  const uint32_t l = (n + 3) / 4 * 4;
  f->tapCount = n;
  f->paddedLength = l;
  f->padCount = l - n;
  f->variant = variant;
  f->process = process;
  f->automatic = automatic;

  if (variant == Partitioned || variant == NonUniform) {
    // The partitioned variants use no tap tables and no delay line; their state lives entirely in
    // partitions.
    if (!FiirPartitionsCreate(taps, n, kPartitionLength, variant == NonUniform, &f->partitions)) return fail();
    // The sections' history comes with FiirFinalize, once sections are known.
    if (f->groupCount && !FiirPartitionsPrepareSections(f->partitions, n)) return fail();
    return true;
  }

  // Only the 4-lane Simd kernel needs the three rotated copies.
  const int tableCount = variant == Simd ? 4 : 1;
  for (int r = 0; r < tableCount; ++r)
    if (!(f->tapTables[r] = AllocateFloats(size_t{2} * l))) return fail();
  float* t0 = f->tapTables[0];
  // The taps are stored twice, at 0 and at L, so a window that starts anywhere in the ring reads
  // contiguously. Slots N..L-1 stay zero.
  std::memcpy(t0, taps, n * sizeof(float));
  std::memcpy(t0 + l, taps, n * sizeof(float));
  for (int r = 1; r < tableCount; ++r)
    for (uint32_t i = 0; i < l; ++i) {
      // Table r is table 0 rotated by r: with L = 12 and r = 1, element 11 moves to 0.
      f->tapTables[r][(i + r) % l] = t0[i];
      f->tapTables[r][(i + r) % l + l] = t0[i + l];
    }

  if (variant == Avx2Fma || variant == Avx512) {
    const uint32_t lanes = variant == Avx512 ? 16 : 8;
    const uint32_t wide = (n + lanes - 1) / lanes * lanes;
    f->wideLanes = lanes;
    f->wideLength = wide;
    // For example, n = 1000 on AVX2 gives wide 1000 and base 1008, which keeps at least N + 1 past
    // samples.
    f->historyBase = wide + lanes;
    f->historyPosition = f->historyBase;
    if (!(f->tapsByResidue = AllocateFloats(wide))) return fail();
    const uint32_t steps = wide / lanes;
    // Tap k goes to residue k % lanes, slot k / lanes. With 8 lanes and 125 steps, k = 10 lands at
    // 2 * 125 + 1 = 251.
    for (uint32_t k = 0; k < n; ++k) f->tapsByResidue[(k % lanes) * steps + k / lanes] = taps[k];
    if (!(f->history = AllocateFloats(size_t{f->historyBase} + kWideChunk + kWidePadding))) return fail();
  } else {
    // Form 1 uses a ring of N + 1 and Form 2 a ring of L, so the buffer is the larger: n = 12
    // gives 13 and n = 10 gives 12.
    if (!(f->delayLine = AllocateFloats(n + 1 > l ? n + 1 : l))) return fail();
  }
  f->writeIndex = 0;
  return true;
}

// Appends one section with zeroed state. Capacity starts at 8 and doubles as needed.
bool FiirAddSection(FiirHandle f, float a1, float a2, float b0, float b1) {
  if (!IsUsable(f)) return false;
  if (f->sectionCount == f->sectionCapacity) {
    const uint32_t capacity = f->sectionCapacity ? f->sectionCapacity * 2 : 8;
    // Past UINT32_MAX / 24 sections growth stops and the call returns false, keeping the existing
    // array.
    if (capacity > UINT32_MAX / 6 / sizeof(float)) return false;
    auto* grown = static_cast<float*>(std::realloc(f->sections, size_t{capacity} * 6 * sizeof(float)));
    if (!grown) return false;
    f->sections = grown;
    f->sectionCapacity = capacity;
  }
  float* s = f->sections + size_t{f->sectionCount} * 6;
  s[0] = a1;
  s[1] = a2;
  s[2] = b0;
  s[3] = b1;
  s[4] = s[5] = 0.0f;
  ++f->sectionCount;
  return true;
}

// Rebuilds the groups from scratch, so it can be called again after more sections are added.
bool FiirFinalize(FiirHandle f) {
  if (!IsUsable(f)) return false;
  std::free(f->sectionGroups);
  f->sectionGroups = nullptr;
  f->groupCount = 0;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < f->sectionCount; ++i) {
    const float* s = f->sections + size_t{i} * 6;
    // A section whose four coefficients are all zero adds nothing to the output and is skipped.
    if (s[0] != 0.0f || s[1] != 0.0f || s[2] != 0.0f || s[3] != 0.0f) ++kept;
  }
  if (kept == 0) return true;
  // For example, 5 kept sections need 2 groups; lanes 1..3 of the second group stay zero.
  const uint32_t groups = (kept + 3) / 4;
  // Each group holds 24 floats: 16 coefficients (4 lanes each of b0, b1, a1, a2), then 8 state
  // values.
  float* g = AllocateFloats(size_t{groups} * 24);
  if (!g) return false;
  uint32_t k = 0;
  for (uint32_t i = 0; i < f->sectionCount; ++i) {
    const float* s = f->sections + size_t{i} * 6;
    if (s[0] == 0.0f && s[1] == 0.0f && s[2] == 0.0f && s[3] == 0.0f) continue;
    float* group = g + (k / 4) * 24;
    const uint32_t lane = k % 4;
    group[0 + lane] = s[2];   // b0
    group[4 + lane] = s[3];   // b1
    group[8 + lane] = s[0];   // a1
    group[12 + lane] = s[1];  // a2
    ++k;
  }
  // The partitioned kernel needs a history buffer for the sections. If preparing it fails, the new
  // groups are discarded, and the old ones are already freed, leaving groupCount at 0.
  if (f->partitions && !FiirPartitionsPrepareSections(f->partitions, f->tapCount)) {
    std::free(g);
    return false;
  }
  f->sectionGroups = g;
  f->groupCount = groups;
  return true;
}

// Clears every signal state but keeps the taps and coefficients.
void FiirReset(FiirHandle f) noexcept {
  if (!IsUsable(f)) return;
  if (f->delayLine) {
    // Same size as the buffer allocated in FiirSetTaps.
    const uint32_t n = f->tapCount + 1 > f->paddedLength ? f->tapCount + 1 : f->paddedLength;
    std::memset(f->delayLine, 0, n * sizeof(float));
  }
  if (f->history) {
    std::memset(f->history, 0, (size_t{f->historyBase} + kWideChunk + kWidePadding) * sizeof(float));
    f->historyPosition = f->historyBase;
  }
  if (f->partitions) FiirPartitionsReset(f->partitions);
  f->writeIndex = 0;
  f->previousDelayedInput = 0.0f;
  // Slots 4 and 5 of each section hold its two state values.
  for (uint32_t i = 0; i < f->sectionCount; ++i) f->sections[size_t{i} * 6 + 4] = f->sections[size_t{i} * 6 + 5] = 0.0f;
  for (uint32_t g = 0; g < f->groupCount; ++g)
    std::memset(f->sectionGroups + size_t{g} * 24 + 16, 0, 8 * sizeof(float));
  // Returns the offset to its positive sign.
  f->antiDenormalOffset = kAntiDenormal;
}

// Frame i is read from and written to offset + i * stride, which allows interleaved channels. A
// stride of 0 is treated as 1.
void FiirProcess(FiirHandle f, const float* input, float* output, uint32_t frames, uint32_t offset,
                 uint32_t stride) noexcept {
  if (!IsUsable(f)) return;
  // With no kernel, no taps, no frames or a null buffer, nothing is processed, but the offset's
  // sign still flips.
  if (f->process && f->tapCount != 0 && frames != 0 && input && output) {
#ifdef TAVRO_X86
    // Flush-to-zero and denormals-are-zero while we run: a decaying IIR state
    // must never become subnormal (a subnormal costs ~100 cycles per operation
    // on x86). The caller's mode is restored afterwards.
    const unsigned savedMode = _mm_getcsr();
    _mm_setcsr(savedMode | 0x8040u);
#endif
    f->process(f, input, output, frames, offset, stride == 0 ? 1 : stride);
#ifdef TAVRO_X86
    _mm_setcsr(savedMode);
#endif
  }
  // The sign alternates from call to call; only FiirReset sets it back to positive.
  f->antiDenormalOffset = -f->antiDenormalOffset;
}

// The handle must not be used after this call.
void FiirRelease(FiirHandle f) noexcept {
  if (!IsUsable(f)) return;
  FreeTapBuffers(f);
  std::free(f->sections);
  std::free(f->sectionGroups);
  std::free(f);
}

// Unusable handles read as zero counts and as the Auto variant.
uint32_t FiirTapCount(FiirHandle f) noexcept { return IsUsable(f) ? f->tapCount : 0; }
uint32_t FiirSectionCount(FiirHandle f) noexcept { return IsUsable(f) ? f->sectionCount : 0; }
uint32_t FiirGroupCount(FiirHandle f) noexcept { return IsUsable(f) ? f->groupCount : 0; }
FiirVariant FiirGetVariant(FiirHandle f) noexcept { return IsUsable(f) ? f->variant : Auto; }

// ---------------------------------------------------------------------------
// Scalar kernels.

namespace {

// The FIR dot product of the scalar kernels, one multiply-add after another
// in float, but in runs of kRun terms: each run is a fresh float partial sum,
// added to a double total. Measured against a double reference at N = 70000:
// one float sum over all taps -106.9 dB, runs of 128 -133.6 dB, at the same
// cost per sample (one double addition per 128 taps).
class RunSum {
 public:
  // Adds h[i] * x[i * kStep] for i < count.
  template <int kStep>
  void Add(const float* h, const float* x, uint32_t count) {
    // Runs carry over between calls: left_ is the room left in the open run. With left_ = 128 and
    // count = 200, 128 terms fill and flush the run, and the remaining 72 start a new run, leaving
    // left_ at 56.
    while (count != 0) {
      const uint32_t take = count < left_ ? count : left_;
      float run = run_;
      // With kStep = -1, x walks backwards through the ring.
      for (uint32_t i = 0; i < take; ++i) run += h[i] * x[ptrdiff_t{kStep} * i];
      h += take;
      x += ptrdiff_t{kStep} * take;
      count -= take;
      left_ -= take;
      if (left_ == 0) {
        total_ += run;
        run = 0.0f;
        left_ = kRun;
      }
      run_ = run;
    }
  }
  // The flushed runs plus the run still open.
  float Total() const { return float(total_ + run_); }

 private:
  static constexpr uint32_t kRun = 128;
  double total_ = 0.0;
  float run_ = 0.0f;
  uint32_t left_ = kRun;
};

}  // namespace

// Direct form 1 over a ring of N + 1. The FIR sums the newest N inputs, and the sections are fed
// u, the input N samples back, together with the input one before it.
void FiirProcessScalarDirectForm1(FiirFilter* f, const float* input, float* output, uint32_t frames,
                                  uint32_t offset, uint32_t stride) {
  const uint32_t n = f->tapCount;
  const uint32_t ringSize = n + 1;
  const float* h = f->tapTables[0];
  float* ring = f->delayLine;
  float* sections = f->sections;
  const uint32_t sectionCount = f->sectionCount;
  const float denormalOffset = f->antiDenormalOffset;
  uint32_t w = f->writeIndex;
  float uPrevious = f->previousDelayedInput;
  for (uint32_t i = 0; i < frames; ++i) {
    const size_t at = offset + size_t{i} * stride;
    ring[w] = input[at];
    // Sample k positions back sits at (w - k) mod (N+1).
    const uint32_t direct = w + 1 < n ? w + 1 : n;
    RunSum fir;
    fir.Add<-1>(h, ring + w, direct);
    fir.Add<-1>(h + direct, ring + w + ringSize - direct, n - direct);
    float sum = fir.Total();
    // The slot after w holds the sample N positions back, which is the next one to be overwritten.
    const float u = ring[w + 1 == ringSize ? 0 : w + 1];
    for (uint32_t s = 0; s < sectionCount; ++s) {
      float* c = sections + size_t{s} * 6;
      // v = b0*u + b1*uPrevious - a1*y1 - a2*y2 + offset, where c[4] and c[5] are y1 and y2.
      const float v = c[2] * u + c[3] * uPrevious - c[0] * c[4] - c[1] * c[5] + denormalOffset;
      c[5] = c[4];
      c[4] = v;
      sum += v;
    }
    uPrevious = u;
    w = w + 1 == ringSize ? 0 : w + 1;
    output[at] = sum;
  }
  f->writeIndex = w;
  f->previousDelayedInput = uPrevious;
}

// Direct form 2 over a ring of L that is written backwards, so slot (w + k) mod L holds the sample
// k steps back.
void FiirProcessScalarDirectForm2(FiirFilter* f, const float* input, float* output, uint32_t frames,
                                  uint32_t offset, uint32_t stride) {
  const uint32_t n = f->tapCount;
  const uint32_t l = f->paddedLength;
  const float* h = f->tapTables[0];
  float* ring = f->delayLine;
  float* sections = f->sections;
  const uint32_t sectionCount = f->sectionCount;
  const float denormalOffset = f->antiDenormalOffset;
  uint32_t w = f->writeIndex;
  for (uint32_t i = 0; i < frames; ++i) {
    const size_t at = offset + size_t{i} * stride;
    // Read before the write because when N == L, (w + n) % L equals w. For n = l = 12, slot w
    // holds both the newest sample and the one 12 back.
    const float u = ring[(w + n) % l];
    ring[w] = input[at];
    // x[n-k] sits at (w + k) mod L.
    const uint32_t direct = l - w;
    RunSum fir;
    fir.Add<1>(h, ring + w, direct);
    fir.Add<1>(h + direct, ring + w + direct - l, l - direct);
    float sum = fir.Total();
    // Moves backwards, so the next sample lands just below the newest one.
    w = w == 0 ? l - 1 : w - 1;
    for (uint32_t s = 0; s < sectionCount; ++s) {
      float* c = sections + size_t{s} * 6;
      // state = u - a1*s1 - a2*s2; the section's output is b0*state + b1*s1.
      const float state = u - c[0] * c[4] - c[1] * c[5] + denormalOffset;
      sum += c[2] * state + c[3] * c[4];
      c[5] = c[4];
      c[4] = state;
    }
    output[at] = sum;
  }
  f->writeIndex = w;
}

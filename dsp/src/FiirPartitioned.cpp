#include "FiirPartitioned.h"

#include <fftw3.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

struct FiirFftPlans {
  fftwf_plan forward;  // 2B real samples -> B + 1 bins, split real and imaginary parts
  fftwf_plan inverse;  // B + 1 bins, split -> 2B real samples (unscaled)
};

namespace {

// 64 bytes: the plans are made on arrays of this alignment, and the
// new-array interface needs every later array aligned the same way.
constexpr size_t kAlignment = 64;

float* AllocateFloats(size_t count) {
  const size_t bytes = ((count ? count : 1) * sizeof(float) + kAlignment - 1) / kAlignment * kAlignment;
  void* memory = std::aligned_alloc(kAlignment, bytes);
  if (memory) std::memset(memory, 0, bytes);
  return static_cast<float*>(memory);
}

// FFTW's planner is not thread-safe; filters are built on any thread (the
// message thread, a loader, a test), never on the audio thread.
std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

// One pair of plans per transform length for the life of the process: a
// filter file brings up to 128 filters of the same partition length.
// FFTW_ESTIMATE: FFTW_MEASURE took 0.3 s to plan and ran no faster here
// (16 x 65536 taps at 96 kHz: 0.075 of a core against 0.073).
const FiirFftPlans* PlansFor(uint32_t blockLength) {
  std::lock_guard<std::mutex> guard(PlannerLock());
  static auto* cache = new (std::nothrow) std::map<uint32_t, FiirFftPlans>;  // outlives every filter
  if (!cache) return nullptr;
  const auto found = cache->find(blockLength);
  if (found != cache->end()) return &found->second;

  const uint32_t length = 2 * blockLength;
  const uint32_t bins = (blockLength + 1 + 15) / 16 * 16;
  float* time = AllocateFloats(length);
  float* spectrum = AllocateFloats(size_t{2} * bins);
  FiirFftPlans plans{nullptr, nullptr};
  if (time && spectrum) {
    fftwf_iodim dimension{static_cast<int>(length), 1, 1};
    plans.forward = fftwf_plan_guru_split_dft_r2c(1, &dimension, 0, nullptr, time, spectrum, spectrum + bins,
                                                  FFTW_ESTIMATE);
    plans.inverse = fftwf_plan_guru_split_dft_c2r(1, &dimension, 0, nullptr, spectrum, spectrum + bins, time,
                                                  FFTW_ESTIMATE);
  }
  std::free(time);
  std::free(spectrum);
  const auto failed = [&plans]() -> const FiirFftPlans* {
    if (plans.forward) fftwf_destroy_plan(plans.forward);
    if (plans.inverse) fftwf_destroy_plan(plans.inverse);
    return nullptr;
  };
  if (!plans.forward || !plans.inverse) return failed();
  try {
    return &cache->emplace(blockLength, plans).first->second;
  } catch (const std::bad_alloc&) {
    return failed();
  }
}

// The end of a frame: transform the newest 2B inputs into the ring, sum the
// products with every partition, transform back: the tail of the next frame.
void FrameStep(FiirPartitions* z) noexcept {
  const uint32_t count = z->partitionCount, bins = z->bins, length = z->blockLength;
  z->newest = z->newest + 1 == count ? 0 : z->newest + 1;
  float* slot = z->inputSpectra + size_t{z->newest} * 2 * bins;
  fftwf_execute_split_dft_r2c(z->plans->forward, z->window, slot, slot + bins);
  if (z->filled < count) ++z->filled;
  for (uint32_t p = 0, s = z->newest; p < z->filled; ++p, s = s == 0 ? count - 1 : s - 1)
    z->inputOrder[p] = z->inputSpectra + size_t{s} * 2 * bins;
  z->multiply(z->inputOrder, z->spectrumOrder, z->filled, bins, z->product);
  fftwf_execute_split_dft_c2r(z->plans->inverse, z->product, z->product + bins, z->tail);
  std::memcpy(z->window, z->window + length, length * sizeof(float));
}

}  // namespace

bool FiirPartitionsCreate(const float* taps, uint32_t tapCount, uint32_t blockLength, FiirPartitions** out) {
  *out = nullptr;
  auto* z = static_cast<FiirPartitions*>(std::calloc(1, sizeof(FiirPartitions)));
  if (!z) return false;
  const uint32_t b = blockLength;
  z->blockLength = b;
  z->bins = (b + 1 + 15) / 16 * 16;
  z->partitionCount = tapCount > b ? (tapCount - b + b - 1) / b : 0;
  const FiirVariant direct = FiirAutoVariant();
  if (FiirVariantSupported(Avx512)) {
    z->sections = FiirSectionsAvx512;
    z->multiply = FiirMultiplyAvx512;
  } else if (FiirVariantSupported(Avx2Fma)) {
    z->sections = FiirSectionsAvx2;
    z->multiply = FiirMultiplyAvx2;
  } else {
    z->sections = FiirSectionsSse;
    z->multiply = FiirMultiplySse;
  }

  bool built = FiirCreate(direct, &z->head) && FiirSetTaps(z->head, taps, tapCount < b ? tapCount : b) &&
               z->head->process;
  built = built && (z->window = AllocateFloats(size_t{2} * b)) && (z->tail = AllocateFloats(size_t{2} * b)) &&
          (z->delayed = AllocateFloats(size_t{b} + 1)) && (z->addend = AllocateFloats(b));
  const uint32_t count = z->partitionCount;
  if (built && count > 0) {
    const size_t spectrumFloats = size_t{2} * z->bins;
    built = (z->plans = PlansFor(b)) && (z->spectra = AllocateFloats(spectrumFloats * count)) &&
            (z->inputSpectra = AllocateFloats(spectrumFloats * count)) &&
            (z->product = AllocateFloats(spectrumFloats)) &&
            (z->inputOrder = static_cast<const float**>(std::calloc(count, sizeof(float*)))) &&
            (z->spectrumOrder = static_cast<const float**>(std::calloc(count, sizeof(float*))));
    float* time = built ? AllocateFloats(size_t{2} * b) : nullptr;
    built = built && time;
    // The transforms are unscaled: the partition spectra carry the 1 / 2B.
    const float scale = 1.0f / static_cast<float>(2 * b);
    for (uint32_t p = 0; built && p < count; ++p) {
      const uint32_t first = b + p * b;
      const uint32_t length = tapCount - first < b ? tapCount - first : b;
      std::memset(time, 0, size_t{2} * b * sizeof(float));
      std::memcpy(time, taps + first, length * sizeof(float));
      float* spectrum = z->spectra + spectrumFloats * p;
      fftwf_execute_split_dft_r2c(z->plans->forward, time, spectrum, spectrum + z->bins);
      for (uint32_t k = 0; k <= b; ++k) {
        spectrum[k] *= scale;
        spectrum[z->bins + k] *= scale;
      }
      z->spectrumOrder[p] = spectrum;
    }
    std::free(time);
  }
  if (!built) {
    FiirPartitionsRelease(z);
    return false;
  }
  FiirPartitionsReset(z);
  *out = z;
  return true;
}

bool FiirPartitionsPrepareSections(FiirPartitions* z, uint32_t tapCount) {
  if (z->history) return true;
  const uint64_t length = uint64_t{tapCount} + z->blockLength + 1;
  if (length > UINT32_MAX / sizeof(float)) return false;
  if (!(z->history = AllocateFloats(length))) return false;
  z->historyLength = static_cast<uint32_t>(length);
  z->historyPosition = 0;
  return true;
}

void FiirPartitionsReset(FiirPartitions* z) noexcept {
  // Only the small buffers are cleared: the input spectra and the history
  // older than the reset count as zero through `filled` and `samples`, so a
  // reset on the audio thread costs a few kilobytes, not the whole ring.
  FiirReset(z->head);
  const uint32_t b = z->blockLength;
  std::memset(z->window, 0, size_t{2} * b * sizeof(float));
  std::memset(z->tail, 0, size_t{2} * b * sizeof(float));
  z->delayed[0] = 0.0f;
  z->newest = 0;
  z->filled = 0;
  z->framePosition = 0;
  z->historyPosition = 0;
  z->samples = 0;
}

void FiirPartitionsRelease(FiirPartitions* z) noexcept {
  if (!z) return;
  FiirRelease(z->head);
  for (float* buffer : {z->spectra, z->inputSpectra, z->window, z->product, z->tail, z->history, z->delayed, z->addend})
    std::free(buffer);
  std::free(z->inputOrder);
  std::free(z->spectrumOrder);
  std::free(z);
}

void FiirProcessPartitioned(FiirFilter* f, const float* input, float* output, uint32_t frames, uint32_t offset,
                            uint32_t stride) {
  FiirPartitions* z = f->partitions;
  FiirFilter* head = z->head;
  const uint32_t b = z->blockLength, n = f->tapCount;
  const bool tail = z->partitionCount != 0;
  const bool sections = f->groupCount != 0 && z->history;
  const uint32_t historyLength = z->historyLength;
  float* addend = z->addend;
  while (frames > 0) {
    const uint32_t count = frames < b - z->framePosition ? frames : b - z->framePosition;
    // Every input first, so that processing in place is safe.
    float* frame = z->window + b + z->framePosition;
    for (uint32_t i = 0; i < count; ++i) frame[i] = input[offset + size_t{i} * stride];

    if (sections) {
      // x[s - N] sits N + B + 1 - N = B + 1 places after x[s]'s slot; that
      // slot is never one of this piece's new samples (count <= B).
      float* history = z->history;
      uint32_t write = z->historyPosition;
      uint32_t read = write + b + 1 >= historyLength ? write + b + 1 - historyLength : write + b + 1;
      for (uint32_t i = 0; i < count; ++i) {
        history[write] = frame[i];
        write = write + 1 == historyLength ? 0 : write + 1;
      }
      float* delayed = z->delayed + 1;
      for (uint32_t i = 0; i < count; ++i) {
        delayed[i] = z->samples + i >= n ? history[read] : 0.0f;
        read = read + 1 == historyLength ? 0 : read + 1;
      }
      z->historyPosition = write;
    }

    head->process(head, input, output, count, offset, stride);

    if (tail || sections) {
      if (tail) std::memcpy(addend, z->tail + b + z->framePosition, count * sizeof(float));
      else std::memset(addend, 0, count * sizeof(float));
      if (sections) {
        z->sections(f->sectionGroups, f->groupCount, z->delayed + 1, count, addend);
        z->delayed[0] = z->delayed[count];
      }
      for (uint32_t i = 0; i < count; ++i) output[offset + size_t{i} * stride] += addend[i];
    }

    z->samples += count;
    z->framePosition += count;
    if (z->framePosition == b) {
      if (tail) FrameStep(z);
      z->framePosition = 0;
    }
    input += size_t{count} * stride;
    output += size_t{count} * stride;
    frames -= count;
  }
}

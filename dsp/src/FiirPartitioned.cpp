#include "FiirPartitioned.h"

#include <fftw3.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

struct FiirFftPlans {
  fftwf_plan forward;  // 2B real samples -> B + 1 bins, split real and imaginary parts
  fftwf_plan inverse;  // B + 1 bins, split -> 2B real samples (unscaled)
};

// A complex transform of M = R x S points done in pieces, in place on split
// arrays: R column transforms of S points (stride R), a twiddle, S row
// transforms of R points (contiguous). Point k = q + S t of the result lands
// at q R + t. FFTW's split transforms are forward ones; they run backward
// with the real and imaginary arrays swapped (planned so: a plan may rely on
// where the imaginary parts lie against the real ones).
struct FiirFourStep {
  uint32_t size;         // M
  uint32_t columns;      // R
  uint32_t rows;         // S
  uint32_t columnShift;  // log2 R
  uint32_t rowShift;     // log2 S
  uint32_t columnBatch;  // columns per run of columnPlan
  uint32_t rowBatch;     // rows per run of rowPlan
  fftwf_plan columnPlan[2];  // forward, backward
  fftwf_plan rowPlan[2];
  float* twiddles;  // 2M: exp(-2 pi i r q / M) at q R + r, real parts then imaginary parts
  float* halfTurn;  // 2(M + 1): exp(-i pi k / M), k = 0..M, real parts then imaginary parts
};

// One piece of a level's work for a period (FiirPartitioned.h): which step,
// which way, over which range of its points, columns, rows or partitions.
enum class PieceKind : uint8_t { Gather, Columns, Twiddle, Rows, Spectrum, Multiply, Unspectrum, Scatter };
struct FiirPiece {
  PieceKind kind;
  bool backward;
  uint32_t begin, end;
};

struct FiirLevel {
  uint32_t size;            // M: partition length, frame length
  uint32_t first;           // the level's first tap, 2M
  uint32_t partitionCount;  // P
  uint32_t bins;            // M + 1 bins, rounded up to 16
  uint32_t frames;          // M / B: frames of B per period
  const FiirFourStep* fft;  // shared, never freed
  float* spectra;           // P partition spectra, scaled by 1 / 8M
  float* inputSpectra;      // ring of the P newest window spectra
  uint32_t newest;          // slot of the newest
  uint32_t filled;          // window spectra since reset
  float* work;              // 2M: M complex points, real parts then imaginary parts
  float* product;           // 2 bins: the summed products
  float* output;            // 2M: the output of frame F at (F & 1) M
  float* target;            // the half the current period computes
  int64_t windowStart;      // sample index of the current period's window (2M inputs)
  FiirPiece* pieces;
  uint32_t pieceCount;
  uint32_t* stepStart;  // frames + 1: step s of a period runs pieces stepStart[s] .. stepStart[s + 1] - 1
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

// Partition lengths of the levels grow fourfold, up to this many levels.
constexpr uint32_t kMaxLevels = 3;

// The plans and tables of a complex transform of `size` points, once per
// size for the life of the process (like PlansFor).
const FiirFourStep* FourStepFor(uint32_t size) {
  std::lock_guard<std::mutex> guard(PlannerLock());
  static auto* cache = new (std::nothrow) std::map<uint32_t, FiirFourStep>;
  if (!cache) return nullptr;
  const auto found = cache->find(size);
  if (found != cache->end()) return &found->second;

  FiirFourStep f{};
  f.size = size;
  uint32_t columns = 1;
  while (columns * columns * 2 <= size) columns *= 2;  // R = 2^floor(log2(M) / 2)
  f.columns = columns;
  f.rows = size / columns;
  while ((1u << f.columnShift) < columns) ++f.columnShift;
  while ((1u << f.rowShift) < f.rows) ++f.rowShift;
  // Batches that start on 64-byte boundaries, so that every run of a plan
  // meets arrays aligned as the ones it was made on.
  f.columnBatch = columns < 16 ? columns : 16;
  f.rowBatch = f.rows / 16 ? f.rows / 16 : 1;
  f.twiddles = AllocateFloats(size_t{2} * size);
  f.halfTurn = AllocateFloats(size_t{2} * (size + 1));
  float* scratch = AllocateFloats(size_t{2} * size);
  if (f.twiddles && f.halfTurn && scratch) {
    constexpr double kPi = 3.14159265358979323846;
    for (uint32_t q = 0; q < f.rows; ++q)
      for (uint32_t r = 0; r < columns; ++r) {
        const double angle = -2.0 * kPi * double(uint64_t{r} * q % size) / size;
        f.twiddles[q * columns + r] = static_cast<float>(std::cos(angle));
        f.twiddles[size + q * columns + r] = static_cast<float>(std::sin(angle));
      }
    for (uint32_t k = 0; k <= size; ++k) {
      const double angle = -kPi * k / size;
      f.halfTurn[k] = static_cast<float>(std::cos(angle));
      f.halfTurn[size + 1 + k] = static_cast<float>(std::sin(angle));
    }
    fftwf_iodim column{static_cast<int>(f.rows), static_cast<int>(columns), static_cast<int>(columns)};
    fftwf_iodim columnBatch{static_cast<int>(f.columnBatch), 1, 1};
    fftwf_iodim row{static_cast<int>(columns), 1, 1};
    fftwf_iodim rowBatch{static_cast<int>(f.rowBatch), static_cast<int>(columns), static_cast<int>(columns)};
    // No buffered plans: they allocate their buffer on every run, and these
    // run on the audio thread.
    // FFTW_MEASURE ran the levels only 2 % faster (16 x 65536 taps).
    constexpr unsigned kFlags = FFTW_ESTIMATE | FFTW_NO_BUFFERING;
    for (int backward = 0; backward < 2; ++backward) {
      float* x = backward ? scratch + size : scratch;
      float* y = backward ? scratch : scratch + size;
      f.columnPlan[backward] = fftwf_plan_guru_split_dft(1, &column, 1, &columnBatch, x, y, x, y, kFlags);
      f.rowPlan[backward] = fftwf_plan_guru_split_dft(1, &row, 1, &rowBatch, x, y, x, y, kFlags);
    }
  }
  std::free(scratch);
  const auto failed = [&f]() -> const FiirFourStep* {
    for (fftwf_plan plan : {f.columnPlan[0], f.columnPlan[1], f.rowPlan[0], f.rowPlan[1]})
      if (plan) fftwf_destroy_plan(plan);
    std::free(f.twiddles);
    std::free(f.halfTurn);
    return nullptr;
  };
  if (!f.columnPlan[0] || !f.columnPlan[1] || !f.rowPlan[0] || !f.rowPlan[1]) return failed();
  try {
    return &cache->emplace(size, f).first->second;
  } catch (const std::bad_alloc&) {
    return failed();
  }
}

// Where point k of a transform's result sits (R and S are powers of two).
inline uint32_t Position(const FiirFourStep* f, uint32_t k) {
  return ((k & (f->rows - 1)) << f->columnShift) | (k >> f->rowShift);
}

// Runs pieces of a level's period; `ring` is null while the partition
// spectra are made (the window is then `linear`, 2M samples).
void RunPiece(FiirLevel* level, const FiirPiece& piece, const float* ring, uint32_t ringMask, const float* linear,
              FiirMultiplyFunction multiply) noexcept {
  const FiirFourStep* f = level->fft;
  const uint32_t m = f->size, columns = f->columns;
  float* re = level->work;
  float* im = level->work + m;
  // Backward: the same forward transforms on swapped arrays.
  float* x = piece.backward ? im : re;
  float* y = piece.backward ? re : im;
  switch (piece.kind) {
    case PieceKind::Gather:  // z[n] = u[2n] + i u[2n + 1] of the window u
      if (!ring) {
        for (uint32_t n = piece.begin; n < piece.end; ++n) {
          re[n] = linear[2 * n];
          im[n] = linear[2 * n + 1];
        }
      } else {
        for (uint32_t n = piece.begin; n < piece.end; ++n) {
          const int64_t at = level->windowStart + 2 * int64_t{n};
          // Inputs before the last reset count as zero.
          re[n] = at >= 0 ? ring[static_cast<uint64_t>(at) & ringMask] : 0.0f;
          im[n] = at + 1 >= 0 ? ring[static_cast<uint64_t>(at + 1) & ringMask] : 0.0f;
        }
      }
      break;
    case PieceKind::Columns:
      for (uint32_t r = piece.begin; r < piece.end; r += f->columnBatch)
        fftwf_execute_split_dft(f->columnPlan[piece.backward], x + r, y + r, x + r, y + r);
      break;
    case PieceKind::Twiddle: {
      const float* wr = f->twiddles;
      const float* wi = f->twiddles + m;
      for (uint32_t i = piece.begin * columns; i < piece.end * columns; ++i) {
        const float a = x[i], b = y[i];
        x[i] = a * wr[i] - b * wi[i];
        y[i] = a * wi[i] + b * wr[i];
      }
      break;
    }
    case PieceKind::Rows:
      for (uint32_t q = piece.begin; q < piece.end; q += f->rowBatch)
        fftwf_execute_split_dft(f->rowPlan[piece.backward], x + q * columns, y + q * columns, x + q * columns, y + q * columns);
      break;
    case PieceKind::Spectrum: {
      // The 2M-point real spectrum (times 2) from the M-point complex one Z:
      // X[k] = E + W^k O with E = Z[k] + conj Z[M-k], O = -i (Z[k] - conj Z[M-k]).
      float* slot = level->inputSpectra + size_t{level->newest} * 2 * level->bins;
      if (!ring) slot = level->product;  // making a partition spectrum
      float* slotIm = slot + level->bins;
      const float* wr = f->halfTurn;
      const float* wi = f->halfTurn + m + 1;
      for (uint32_t k = piece.begin; k < piece.end; ++k) {
        const uint32_t p = Position(f, k == m ? 0 : k), q = Position(f, k == 0 ? 0 : m - k);
        const float ar = re[p], ai = im[p], br = re[q], bi = -im[q];
        const float er = ar + br, ei = ai + bi, or_ = ai - bi, oi = br - ar;
        slot[k] = er + wr[k] * or_ - wi[k] * oi;
        slotIm[k] = ei + wr[k] * oi + wi[k] * or_;
      }
      break;
    }
    case PieceKind::Multiply: {
      const uint32_t count = level->partitionCount, bins = level->bins;
      for (uint32_t p = piece.begin; p < piece.end && p < level->filled; ++p) {
        const uint32_t s = level->newest >= p ? level->newest - p : level->newest + count - p;
        const float* input = level->inputSpectra + size_t{s} * 2 * bins;
        const float* partition = level->spectra + size_t{p} * 2 * bins;
        multiply(&input, &partition, 1, bins, level->product, p != 0);
      }
      break;
    }
    case PieceKind::Unspectrum: {
      // Back to the packed M points: Z[k] = E + i O with E = Y[k] + conj Y[M-k],
      // O = (Y[k] - conj Y[M-k]) conj W^k.
      const float* yr = level->product;
      const float* yi = level->product + level->bins;
      const float* wr = f->halfTurn;
      const float* wi = f->halfTurn + m + 1;
      for (uint32_t k = piece.begin; k < piece.end; ++k) {
        const float ar = yr[k], ai = yi[k], br = yr[m - k], bi = -yi[m - k];
        const float er = ar + br, ei = ai + bi, dr = ar - br, di = ai - bi;
        const float or_ = dr * wr[k] + di * wi[k], oi = di * wr[k] - dr * wi[k];
        re[k] = er - oi;
        im[k] = ei + or_;
      }
      break;
    }
    case PieceKind::Scatter: {
      // The second half of the circular convolution: samples M .. 2M - 1.
      float* out = level->target;
      for (uint32_t n = piece.begin; n < piece.end; ++n) {
        const uint32_t p = Position(f, n);
        out[2 * n - m] = re[p];
        out[2 * n - m + 1] = im[p];
      }
      break;
    }
  }
}

// Cuts a period's work into pieces of about equal cost and spreads them over
// the level's frames. Costs are in rough units of one transform butterfly.
bool PlanPieces(FiirLevel* level) {
  const FiirFourStep* f = level->fft;
  const uint32_t m = f->size;
  struct Phase {
    PieceKind kind;
    bool backward;
    uint32_t begin, end, unit;  // the range, cut into runs of `unit`
    double cost;                // per element of the range
  };
  const double columnCost = double(f->rows) * std::log2(double(f->rows));
  const double rowCost = double(f->columns) * std::log2(double(f->columns));
  const Phase phases[] = {
      {PieceKind::Gather, false, 0, m, m / 8, 2.0},
      {PieceKind::Columns, false, 0, f->columns, f->columnBatch, columnCost},
      {PieceKind::Twiddle, false, 0, f->rows, f->rows / 8 ? f->rows / 8 : 1, 2.0 * f->columns},
      {PieceKind::Rows, false, 0, f->rows, f->rowBatch, rowCost},
      {PieceKind::Spectrum, false, 0, m + 1, m / 8, 5.0},
      {PieceKind::Multiply, false, 0, level->partitionCount, 1, 2.0 * level->bins},
      {PieceKind::Unspectrum, false, 0, m, m / 8, 5.0},
      {PieceKind::Columns, true, 0, f->columns, f->columnBatch, columnCost},
      {PieceKind::Twiddle, true, 0, f->rows, f->rows / 8 ? f->rows / 8 : 1, 2.0 * f->columns},
      {PieceKind::Rows, true, 0, f->rows, f->rowBatch, rowCost},
      {PieceKind::Scatter, false, m / 2, m, m / 16, 3.0},
  };
  uint32_t count = 0;
  double total = 0.0;
  for (const Phase& phase : phases) {
    count += (phase.end - phase.begin + phase.unit - 1) / phase.unit;
    total += phase.cost * (phase.end - phase.begin);
  }
  level->pieces = static_cast<FiirPiece*>(std::calloc(count, sizeof(FiirPiece)));
  level->stepStart = static_cast<uint32_t*>(std::calloc(size_t{level->frames} + 1, sizeof(uint32_t)));
  if (!level->pieces || !level->stepStart) return false;
  level->pieceCount = count;
  // Piece i runs at the step its cost midpoint falls in.
  const double perStep = total / level->frames;
  double done = 0.0;
  uint32_t i = 0, step = 0;
  for (const Phase& phase : phases)
    for (uint32_t begin = phase.begin; begin < phase.end; begin += phase.unit, ++i) {
      const uint32_t end = phase.end - begin < phase.unit ? phase.end : begin + phase.unit;
      const double cost = phase.cost * (end - begin);
      uint32_t at = static_cast<uint32_t>((done + cost / 2) / perStep);
      if (at >= level->frames) at = level->frames - 1;
      while (step < at) level->stepStart[++step] = i;
      level->pieces[i] = {phase.kind, phase.backward, begin, end};
      done += cost;
    }
  while (step < level->frames) level->stepStart[++step] = count;
  return true;
}

// A new period at sample `now` (a multiple of M, at least M): the window of
// the 2M inputs before it is transformed, and the output of the frame after
// next computed, over the next M / B frames.
void StartPeriod(FiirLevel* level, uint64_t now) noexcept {
  const uint32_t m = level->size;
  level->newest = level->newest + 1 >= level->partitionCount ? 0 : level->newest + 1;
  if (level->filled < level->partitionCount) ++level->filled;
  level->windowStart = static_cast<int64_t>(now) - 2 * int64_t{m};
  level->target = level->output + ((now / m + 1) & 1) * m;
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
  z->multiply(z->inputOrder, z->spectrumOrder, z->filled, bins, z->product, false);
  fftwf_execute_split_dft_c2r(z->plans->inverse, z->product, z->product + bins, z->tail);
  std::memcpy(z->window, z->window + length, length * sizeof(float));
}

}  // namespace

namespace {

// The growing levels: level k has partitions of M = B 4^k from tap 2M up to
// the next level's first tap; a level is added only when at least one whole
// partition of it would be used, otherwise the previous one runs to the end.
// Returns the tap the uniform partitions of B end at.
uint32_t LayLevels(FiirPartitions* z, uint32_t tapCount) {
  const uint32_t b = z->blockLength;
  uint32_t count = 0;
  for (uint64_t m = uint64_t{b} * 4; count < kMaxLevels && tapCount >= 3 * m; m *= 4) ++count;
  z->levelCount = count;
  return count ? 8 * b : tapCount;
}

bool BuildLevel(FiirPartitions* z, FiirLevel* level, const float* taps, uint32_t tapCount, uint32_t first,
                uint32_t size, uint32_t end) {
  level->size = size;
  level->first = first;
  level->partitionCount = (end - first + size - 1) / size;
  level->bins = (size + 1 + 15) / 16 * 16;
  level->frames = size / z->blockLength;
  const size_t spectrumFloats = size_t{2} * level->bins;
  if (!(level->fft = FourStepFor(size)) || !(level->spectra = AllocateFloats(spectrumFloats * level->partitionCount)) ||
      !(level->inputSpectra = AllocateFloats(spectrumFloats * level->partitionCount)) ||
      !(level->work = AllocateFloats(size_t{2} * size)) || !(level->product = AllocateFloats(spectrumFloats)) ||
      !(level->output = AllocateFloats(size_t{2} * size)) || !PlanPieces(level))
    return false;
  float* time = AllocateFloats(size_t{2} * size);
  if (!time) return false;
  // The transforms are unscaled and the real spectra come out doubled: the
  // way there and back multiplies by 8M.
  const float scale = 1.0f / (8.0f * static_cast<float>(size));
  for (uint32_t p = 0; p < level->partitionCount; ++p) {
    const uint32_t from = first + p * size;
    const uint32_t length = end - from < size ? end - from : size;
    std::memset(time, 0, size_t{2} * size * sizeof(float));
    std::memcpy(time, taps + from, length * sizeof(float));
    for (uint32_t i = 0; i < level->pieceCount; ++i) {
      const FiirPiece& piece = level->pieces[i];
      if (piece.kind == PieceKind::Multiply || piece.kind == PieceKind::Unspectrum) break;
      RunPiece(level, piece, nullptr, 0, time, z->multiply);
    }
    float* spectrum = level->spectra + spectrumFloats * p;
    for (uint32_t k = 0; k < spectrumFloats; ++k) spectrum[k] = level->product[k] * scale;
  }
  (void)tapCount;
  std::free(time);
  return true;
}

}  // namespace

bool FiirPartitionsCreate(const float* taps, uint32_t tapCount, uint32_t blockLength, bool graded,
                          FiirPartitions** out) {
  *out = nullptr;
  auto* z = static_cast<FiirPartitions*>(std::calloc(1, sizeof(FiirPartitions)));
  if (!z) return false;
  const uint32_t b = blockLength;
  z->blockLength = b;
  z->bins = (b + 1 + 15) / 16 * 16;
  const uint32_t uniformEnd = graded ? LayLevels(z, tapCount) : tapCount;
  z->partitionCount = uniformEnd > b ? (uniformEnd - b + b - 1) / b : 0;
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
      const uint32_t length = uniformEnd - first < b ? uniformEnd - first : b;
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
  if (built && z->levelCount > 0) {
    z->levels = static_cast<FiirLevel*>(std::calloc(z->levelCount, sizeof(FiirLevel)));
    built = z->levels != nullptr;
    uint32_t size = 4 * b;
    for (uint32_t k = 0; built && k < z->levelCount; ++k, size *= 4) {
      const uint32_t end = k + 1 == z->levelCount ? tapCount : 8 * size;
      built = BuildLevel(z, &z->levels[k], taps, tapCount, 2 * size, size, end);
    }
    // 4 x the largest M: a period reads a window of 2M inputs while M more arrive.
    const uint32_t ringLength = size;  // size is now 4 x the largest M
    built = built && (z->ring = AllocateFloats(ringLength));
    z->ringMask = ringLength - 1;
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
  // The levels restart their periods; their outputs are read only once a
  // period after the reset has written them, and the ring's older inputs
  // count as zero.
  for (uint32_t k = 0; k < z->levelCount; ++k) {
    z->levels[k].newest = 0;
    z->levels[k].filled = 0;
  }
}

void FiirPartitionsRelease(FiirPartitions* z) noexcept {
  if (!z) return;
  FiirRelease(z->head);
  for (float* buffer : {z->spectra, z->inputSpectra, z->window, z->product, z->tail, z->history, z->delayed, z->addend})
    std::free(buffer);
  std::free(z->inputOrder);
  std::free(z->spectrumOrder);
  for (uint32_t k = 0; z->levels && k < z->levelCount; ++k) {
    FiirLevel& level = z->levels[k];
    for (float* buffer : {level.spectra, level.inputSpectra, level.work, level.product, level.output})
      std::free(buffer);
    std::free(level.pieces);
    std::free(level.stepStart);
  }
  std::free(z->levels);
  std::free(z->ring);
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
    if (z->ring) {
      const uint32_t mask = z->ringMask;
      const uint64_t at = z->samples;
      for (uint32_t i = 0; i < count; ++i) z->ring[(at + i) & mask] = frame[i];
    }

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
      for (uint32_t k = 0; k < z->levelCount; ++k) {
        // Frames 0 and 1 of a level have no input past its first tap yet.
        const FiirLevel& level = z->levels[k];
        const uint64_t levelFrame = z->samples / level.size;
        if (levelFrame < 2) continue;
        const float* from = level.output + (levelFrame & 1) * level.size + z->samples % level.size;
        for (uint32_t i = 0; i < count; ++i) addend[i] += from[i];
      }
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
      for (uint32_t k = 0; k < z->levelCount; ++k) {
        FiirLevel* level = &z->levels[k];
        if (z->samples < level->size) continue;
        const uint32_t step = static_cast<uint32_t>(z->samples / b % level->frames);
        if (step == 0) StartPeriod(level, z->samples);
        for (uint32_t i = level->stepStart[step]; i < level->stepStart[step + 1]; ++i)
          RunPiece(level, level->pieces[i], z->ring, z->ringMask, nullptr, z->multiply);
      }
    }
    input += size_t{count} * stride;
    output += size_t{count} * stride;
    frames -= count;
  }
}

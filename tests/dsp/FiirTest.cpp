// The FIIR filter: every variant against a double-precision reference, over
// block sizes, in place, with channel offset and stride; the section groups;
// silence after a loud signal; no allocation while processing.
#include "AllocationGuard.h"
#include "FiirInternal.h"
#include "tavro/dsp/Fiir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace {

struct Section {
  float a1, a2, b0, b1;
};

struct Coefficients {
  std::vector<float> taps;
  std::vector<Section> sections;
};

// y[n] = sum h[k] x[n-k] + sum_s v_s[n], v_s = b0 u + b1 u[-1] - a1 v[-1] - a2 v[-2], u[n] = x[n-N].
std::vector<double> Reference(const Coefficients& c, const std::vector<float>& x) {
  const size_t n = c.taps.size();
  std::vector<double> y(x.size(), 0.0);
  std::vector<double> v1(c.sections.size(), 0.0), v2(c.sections.size(), 0.0);
  for (size_t i = 0; i < x.size(); ++i) {
    double sum = 0.0;
    for (size_t k = 0; k < n && k <= i; ++k) sum += double(c.taps[k]) * x[i - k];
    const double u = i >= n ? x[i - n] : 0.0, uPrevious = i >= n + 1 ? x[i - n - 1] : 0.0;
    for (size_t s = 0; s < c.sections.size(); ++s) {
      const Section& q = c.sections[s];
      const double v = double(q.b0) * u + double(q.b1) * uPrevious - double(q.a1) * v1[s] - double(q.a2) * v2[s];
      v2[s] = v1[s];
      v1[s] = v;
      sum += v;
    }
    y[i] = sum;
  }
  return y;
}

// Relative RMS error in dB.
double ErrorDb(const std::vector<double>& reference, const std::vector<float>& y) {
  double error = 0.0, power = 0.0;
  for (size_t i = 0; i < y.size(); ++i) {
    error += (y[i] - reference[i]) * (y[i] - reference[i]);
    power += reference[i] * reference[i];
  }
  return error == 0.0 ? -400.0 : 10.0 * std::log10(error / power);
}

FiirHandle Build(FiirVariant variant, const Coefficients& c) {
  FiirHandle h = nullptr;
  EXPECT_TRUE(FiirCreate(variant, &h));
  EXPECT_TRUE(FiirSetTaps(h, c.taps.data(), uint32_t(c.taps.size())));
  for (const Section& s : c.sections) EXPECT_TRUE(FiirAddSection(h, s.a1, s.a2, s.b0, s.b1));
  EXPECT_TRUE(FiirFinalize(h));
  return h;
}

// A room-correction-like set: decaying random taps, resonant sections (poles
// at radius 0.9..0.995), some all-zero sections in between.
Coefficients Random(size_t taps, size_t sections, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  Coefficients c;
  for (size_t k = 0; k < taps; ++k) c.taps.push_back(uniform(rng) * std::exp(-4.0f * k / taps));
  for (size_t s = 0; s < sections; ++s) {
    if (s % 3 == 2) {
      c.sections.push_back({0, 0, 0, 0});
      continue;
    }
    const double radius = 0.9 + 0.095 * (uniform(rng) + 1) / 2, angle = 0.05 + 0.3 * (uniform(rng) + 1);
    c.sections.push_back({float(-2 * radius * std::cos(angle)), float(radius * radius),
                          0.01f * uniform(rng), 0.01f * uniform(rng)});
  }
  return c;
}

std::vector<float> Noise(size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(frames);
  for (float& v : x) v = uniform(rng);
  return x;
}

std::vector<FiirVariant> Variants() {
  std::vector<FiirVariant> all;
  for (FiirVariant v : kFiirVariants)
    if (FiirVariantSupported(v)) all.push_back(v);
  return all;
}

// Runs `x` through the filter in blocks of the given sizes (cycled), with the
// channel at `offset` of `stride` interleaved channels, in place or not.
std::vector<float> Filter(FiirHandle h, const std::vector<float>& x, const std::vector<uint32_t>& blocks,
                       uint32_t offset = 0, uint32_t stride = 1, bool inPlace = false) {
  std::vector<float> in(x.size() * stride, 7.0f), out(x.size() * stride, -7.0f);
  for (size_t i = 0; i < x.size(); ++i) in[offset + i * stride] = x[i];
  float* target = inPlace ? in.data() : out.data();
  size_t done = 0;
  for (size_t b = 0; done < x.size(); ++b) {
    const uint32_t frames = uint32_t(std::min<size_t>(blocks[b % blocks.size()], x.size() - done));
    FiirProcess(h, in.data() + done * stride, target + done * stride, frames, offset, stride);
    done += frames;
  }
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = target[offset + i * stride];
  for (size_t i = 0; i < x.size() * stride; ++i) {  // other channels untouched
    if (i % stride != offset) {
      EXPECT_EQ(target[i], inPlace ? 7.0f : -7.0f);
    }
  }
  return y;
}

class FiirVariants : public ::testing::TestWithParam<FiirVariant> {};

TEST_P(FiirVariants, MatchesTheDoubleReferenceAcrossLengthsAndBlockings) {
  struct Shape {
    size_t taps, sections;
    std::vector<uint32_t> blocks;
    uint32_t offset, stride;
    bool inPlace;
  };
  // Around the partitioned variants' frame of 512: no tail, a tail of one
  // tap, whole and partial partitions, blocks that straddle frames; the
  // growing partitions from 6144 taps (one level at 12289, two at 30000 and
  // 70000, the last one longer than the rest), blocks spanning periods.
  const std::vector<Shape> shapes = {
      {1, 0, {512}, 0, 1, false},        {1, 3, {1}, 0, 1, true},
      {3, 1, {7}, 1, 2, false},          {5, 5, {512}, 0, 1, true},
      {13, 9, {3, 250, 1, 700}, 2, 3, true}, {64, 16, {512}, 0, 1, false},
      {513, 3, {1}, 0, 1, true},         {1001, 11, {511, 1, 512}, 3, 16, false},
      {1024, 4, {777}, 1, 2, false},     {1537, 0, {7, 512, 1000, 1}, 0, 1, true},
      {4099, 2, {512}, 0, 1, true},      {12289, 1, {777}, 1, 2, false},
      {30000, 0, {1, 4096, 511, 9000}, 0, 1, true},
      {70000, 5, {512, 777, 1, 7, 3000}, 3, 16, false},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(::testing::Message() << "N=" << s.taps << " sections=" << s.sections << " stride=" << s.stride);
    const Coefficients c = Random(s.taps, s.sections, unsigned(s.taps * 31 + s.sections));
    // Past the last tap by a few thousand samples, so every partition is heard.
    const std::vector<float> x = Noise(std::max<size_t>(6000, s.taps + 2500), unsigned(s.taps));
    // The reference of the longest shape takes seconds: one per shape for all variants.
    static std::map<std::pair<size_t, size_t>, std::vector<double>> references;
    std::vector<double>& reference = references[{s.taps, s.sections}];
    if (reference.empty()) reference = Reference(c, x);
    FiirHandle h = Build(GetParam(), c);
    const std::vector<float> y = Filter(h, x, s.blocks, s.offset, s.stride, s.inPlace);
    // Every variant keeps its float partial sums short: the scalar ones add
    // runs of 128 products into a double total, the 4-lane one starts fresh
    // accumulators every 512 taps, the wide ones every 504 or 1024 taps; the
    // partitioned one sums at most 512 products per output directly and the
    // rest in transforms whose error grows with log N. One float sum over
    // all taps would reach only -107 dB at N = 70000.
    const double error = ErrorDb(reference, y);
    const double bound = s.taps > 20000 ? -125.0 : -120.0;
    EXPECT_LT(error, bound);
    if (s.taps > 20000) RecordProperty("errorDbAtLongestN", std::to_string(error));
    FiirRelease(h);
  }
}

TEST_P(FiirVariants, ImpulseShowsTapsThenSections) {
  const Coefficients c{{0.5f, -0.25f, 0.125f, 1.0f, -1.0f}, {{-1.2f, 0.5f, 1.0f, 0.5f}, {0, 0, 0, 0}, {0.3f, 0.1f, -0.5f, 0}}};
  std::vector<float> x(64, 0.0f);
  x[0] = 1.0f;
  FiirHandle h = Build(GetParam(), c);
  EXPECT_EQ(FiirGroupCount(h), 1u);  // the all-zero section is dropped
  const std::vector<float> y = Filter(h, x, {64});
  const std::vector<double> ref = Reference(c, x);
  for (size_t i = 0; i < 5; ++i) EXPECT_NEAR(y[i], c.taps[i], 1e-7) << i;
  EXPECT_NEAR(y[5], 0.5, 1e-6);  // b0 + b0' of the sections
  for (size_t i = 5; i < y.size(); ++i) EXPECT_NEAR(y[i], ref[i], 1e-5) << i;

  // Reset clears every state: the same impulse gives the same response.
  FiirReset(h);
  EXPECT_EQ(Filter(h, x, {17}), y);
  FiirRelease(h);
}

TEST_P(FiirVariants, PassThroughAndPureDelay) {
  const std::vector<float> x = Noise(2000, 5);
  FiirHandle unity = Build(GetParam(), {{1.0f}, {{0, 0, 0, 0}}});
  EXPECT_EQ(FiirGroupCount(unity), 0u);
  EXPECT_EQ(Filter(unity, x, {512}), x);
  FiirRelease(unity);

  for (uint32_t n : {1u, 6u, 37u, 1500u}) {
    FiirHandle delay = Build(GetParam(), {std::vector<float>(n, 0.0f), {{0, 0, 1, 0}}});
    const std::vector<float> y = Filter(delay, x, {100});
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], i >= n ? x[i - n] : 0.0f, 1e-18) << n << " " << i;
    FiirRelease(delay);
  }
}

TEST_P(FiirVariants, LongSilenceAfterALoudSignalLeavesNoSubnormals) {
  // A sharp resonance (pole radius 0.999) rings for a long time; its decay
  // must never pass through the subnormal range.
  const Coefficients c{{0.5f, 0.25f}, {{-1.99f, 0.998001f, 1.0f, 0.0f}, {-1.9f, 0.95f, 0.5f, 0.2f}}};
  FiirHandle h = Build(GetParam(), c);
  std::vector<float> block(512);
  size_t subnormal = 0;
  for (int b = 0; b < 1200; ++b) {  // 10 blocks loud, then ~12 s of silence at 48 kHz
    for (size_t i = 0; i < block.size(); ++i) block[i] = b < 10 ? (i % 2 ? 1000.0f : -1000.0f) : 0.0f;
    FiirProcess(h, block.data(), block.data(), 512, 0, 1);
    for (float v : block) subnormal += std::fpclassify(v) == FP_SUBNORMAL;
  }
  EXPECT_EQ(subnormal, 0u);
  for (uint32_t s = 0; s < h->sectionCount; ++s)
    for (int k = 4; k < 6; ++k) EXPECT_NE(std::fpclassify(h->sections[s * 6 + k]), FP_SUBNORMAL);
  for (uint32_t k = 16; k < 24 * h->groupCount; ++k)
    EXPECT_NE(std::fpclassify(h->sectionGroups[k]), FP_SUBNORMAL);
  FiirRelease(h);
}

TEST_P(FiirVariants, ProcessingAllocatesAndLocksNothingAndFlipsTheOffsetEveryCall) {
  // Long enough for the partitioned variants' tails and every growing level
  // (their periods of 2048 and 8192 samples run).
  const bool partitioned = GetParam() == Partitioned || GetParam() == NonUniform || GetParam() == Auto;
  const Coefficients c = Random(partitioned ? 30000 : 3000, 6, 9);
  FiirHandle h = Build(GetParam(), c);
  std::vector<float> block = Noise(4096, 1);
  const float before = h->antiDenormalOffset;
  {
    tavro::test::AllocationGuard guard;
    for (int i = 0; i < (partitioned ? 6 : 1); ++i) FiirProcess(h, block.data(), block.data(), 4096, 0, 1);
    FiirProcess(h, block.data(), block.data(), 0, 0, 1);
    FiirProcess(h, block.data(), block.data(), 3, 0, 1);
    FiirReset(h);  // the engine resets filters on the audio thread too
    FiirProcess(h, block.data(), block.data(), 700, 0, 1);
    EXPECT_EQ(guard.count(), 0u);
    EXPECT_EQ(guard.locks(), 0u);
  }
  EXPECT_EQ(h->antiDenormalOffset, -before);
  FiirRelease(h);
}

// A reset in the middle of every period (frames and growing levels) leaves
// nothing of the past: the filter then runs exactly as a new one.
TEST(Fiir, PartitionedResetMidStreamActsAsANewFilter) {
  const Coefficients c = Random(30000, 3, 4);
  for (FiirVariant variant : {Partitioned, NonUniform}) {
    SCOPED_TRACE(FiirVariantName(variant));
    FiirHandle used = Build(variant, c), fresh = Build(variant, c);
    Filter(used, Noise(13001, 8), {4096});
    FiirReset(used);
    const std::vector<float> x = Noise(40000, 9);
    EXPECT_EQ(Filter(used, x, {777, 1, 512}), Filter(fresh, x, {777, 1, 512}));
    FiirRelease(used);
    FiirRelease(fresh);
  }
}

INSTANTIATE_TEST_SUITE_P(All, FiirVariants, ::testing::ValuesIn(Variants()),
                         [](const auto& info) { return std::string(FiirVariantName(info.param)); });

TEST(Fiir, VariantsAgreeOnTheSameFilter) {
  const Coefficients c = Random(777, 7, 3);
  const std::vector<float> x = Noise(3000, 3);
  std::vector<std::vector<float>> outputs;
  for (FiirVariant v : Variants()) {
    FiirHandle h = Build(v, c);
    outputs.push_back(Filter(h, x, {512}));
    FiirRelease(h);
  }
  std::vector<double> first(outputs[0].begin(), outputs[0].end());
  for (const auto& y : outputs) EXPECT_LT(ErrorDb(first, y), -120.0);
}

TEST(Fiir, BuildFailuresAndNullHandles) {
  FiirHandle h = nullptr;
  ASSERT_TRUE(FiirCreate(Simd, &h));
  ASSERT_TRUE(FiirAddSection(h, 0.1f, 0.2f, 1, 0));
  const float tap = 1.0f;
  EXPECT_FALSE(FiirSetTaps(h, &tap, 0));
  EXPECT_EQ(FiirTapCount(h), 0u);
  EXPECT_EQ(FiirSectionCount(h), 0u);  // zeroed
  float sample = 3.0f;
  FiirProcess(h, &sample, &sample, 1, 0, 1);  // no process function left: untouched
  EXPECT_EQ(sample, 3.0f);
  FiirRelease(h);

  // An unknown variant builds but processes nothing.
  ASSERT_TRUE(FiirCreate(static_cast<FiirVariant>(99), &h));
  EXPECT_TRUE(FiirSetTaps(h, &tap, 1));
  FiirProcess(h, &sample, &sample, 1, 0, 1);
  EXPECT_EQ(sample, 3.0f);
  FiirRelease(h);

  FiirReset(nullptr);
  FiirReset(RemovalMark);
  FiirRelease(nullptr);
  FiirProcess(nullptr, &sample, &sample, 1, 0, 1);
  EXPECT_FALSE(FiirCreate(Auto, nullptr));
}

TEST(Fiir, RotatedTablesAndGroupsFollowTheLayout) {
  const Coefficients c{{1, 2, 3, 4, 5}, {{1, 2, 3, 4}, {0, 0, 0, 0}, {5, 6, 7, 8}}};
  FiirHandle h = Build(Simd, c);
  ASSERT_EQ(h->paddedLength, 8u);
  EXPECT_EQ(h->padCount, 3u);
  const std::vector<float> t0(h->tapTables[0], h->tapTables[0] + 16);
  EXPECT_EQ(t0, (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
  for (int r = 1; r < 4; ++r)
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(h->tapTables[r][(i % 8 + r) % 8 + (i / 8) * 8], t0[i]);
  ASSERT_EQ(h->groupCount, 1u);
  const std::vector<float> group(h->sectionGroups, h->sectionGroups + 16);
  EXPECT_EQ(group, (std::vector<float>{3, 7, 0, 0, 4, 8, 0, 0, 1, 5, 0, 0, 2, 6, 0, 0}));
  FiirRelease(h);
}

}  // namespace

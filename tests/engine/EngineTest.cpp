// The filtering engine: fades on every filter change and switch, the
// gain-and-delay stage, master gain, routing, rate changes; no allocation on
// the audio path; control threads racing the audio thread (run under TSan).
#include "AllocationGuard.h"
#include "tavro/dsp/FilteringEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using tavrodsp::CFilteringEngine;

namespace {

constexpr uint32_t kFrames = 512;

FiirHandle Gain(float gain) {  // a one-tap filter: the filtered signal is gain x dry
  FiirHandle h = nullptr;
  FiirCreate(Auto, &h);
  FiirSetTaps(h, &gain, 1);
  FiirFinalize(h);
  return h;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.AddSampleRates({44100, 48000, 88200, 96000});
    ASSERT_TRUE(engine.Setup(48000, kFrames, kChannels, 4800));
    CFilteringEngine::FadeWeights(weights.data(), kFrames);
  }
  void TearDown() override {
    for (FiirHandle h : handles) FiirRelease(h);
  }
  FiirHandle Make(float gain) { return handles.emplace_back(Gain(gain)); }

  // Channel `channel` of a block whose channel c sample i is signal(c, i, block).
  std::vector<float> Block(int index) const {
    std::vector<float> b(kFrames * kChannels);
    for (uint32_t i = 0; i < kFrames; ++i)
      for (uint32_t c = 0; c < kChannels; ++c) b[i * kChannels + c] = Signal(c, index * kFrames + i);
    return b;
  }
  static float Signal(uint32_t c, uint32_t n) { return std::sin(0.01f * n + c) + 0.1f * c; }

  // Processes block `index` on channel 0 in place and returns channel 0.
  std::vector<float> Process(int index, FiirHandle* retired = nullptr) {
    std::vector<float> b = Block(index);
    EXPECT_TRUE(engine.ProcessChannel(b.data(), b.data(), kFrames, 0, kChannels, retired));
    for (uint32_t i = 0; i < kFrames; ++i)  // the other channel is untouched
      if (b[i * kChannels + 1] != Signal(1, index * kFrames + i)) ADD_FAILURE() << "channel 1 changed";
    std::vector<float> out(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) out[i] = b[i * kChannels];
    return out;
  }

  enum class Expect { Dry, Filtered, FadeIn, FadeOut };
  void Check(const std::vector<float>& out, int index, Expect expect, float gain) {
    for (uint32_t i = 0; i < kFrames; ++i) {
      const float dry = Signal(0, index * kFrames + i), filtered = gain * dry, w = weights[i];
      float want = dry;
      if (expect == Expect::Filtered) want = filtered;
      if (expect == Expect::FadeIn) want = (0.5f - w) * filtered + (0.5f + w) * dry;
      if (expect == Expect::FadeOut) want = (0.5f - w) * dry + (0.5f + w) * filtered;
      ASSERT_NEAR(out[i], want, 1e-6f) << "frame " << i;
    }
  }

  static constexpr uint32_t kChannels = 2;
  CFilteringEngine engine{16};
  std::vector<float> weights = std::vector<float>(kFrames);
  std::vector<FiirHandle> handles;
};

TEST_F(Engine, FadeWeightsFollowTheCosine) {
  // Within float rounding of the cosine, whatever the block length.
  for (uint32_t frames : {1u, 7u, 512u, 4096u}) {
    std::vector<float> w(frames);
    CFilteringEngine::FadeWeights(w.data(), frames);
    double worst = 0.0;
    for (uint32_t i = 0; i < frames; ++i) worst = std::max(worst, std::fabs(w[i] - 0.5 * std::cos(M_PI * i / frames)));
    EXPECT_LT(worst, 3e-8) << frames;
  }
}

TEST_F(Engine, HandleArrivesFadesInThenFilters) {
  int block = 0;
  Check(Process(block), block, Expect::Dry, 1), ++block;  // no handle: untouched
  FiirHandle a = Make(0.5f);
  engine.SetFilter(48000, 0, a);
  FiirHandle retired = RemovalMark;
  Check(Process(block, &retired), block, Expect::Dry, 1), ++block;  // taken over at the end of this block
  EXPECT_EQ(retired, nullptr);
  EXPECT_TRUE(engine.HasFilters());
  Check(Process(block), block, Expect::FadeIn, 0.5f), ++block;
  Check(Process(block), block, Expect::Filtered, 0.5f), ++block;

  // Filtering off: one fade-out block, then dry; on again: one fade-in.
  engine.SetFilteringEnabled(false);
  Check(Process(block), block, Expect::FadeOut, 0.5f), ++block;
  Check(Process(block), block, Expect::Dry, 1), ++block;
  engine.SetFilteringEnabled(true);
  Check(Process(block), block, Expect::FadeIn, 0.5f), ++block;
  Check(Process(block), block, Expect::Filtered, 0.5f), ++block;

  // Replacing: fade-out of the old (handed back), then fade-in of the new.
  FiirHandle b = Make(-2.0f);
  engine.SetFilter(48000, 0, b);
  retired = nullptr;
  Check(Process(block, &retired), block, Expect::FadeOut, 0.5f), ++block;
  EXPECT_EQ(retired, a);
  Check(Process(block), block, Expect::FadeIn, -2.0f), ++block;
  Check(Process(block), block, Expect::Filtered, -2.0f), ++block;

  // Rate 0 reaches every slot of the channel; the out-pointer ends with the
  // old handle of the last slot that changed (none at 96 kHz).
  FiirHandle c = Make(3.0f);
  engine.SetFilter(0, 0, c);
  retired = RemovalMark;
  Check(Process(block, &retired), block, Expect::FadeOut, -2.0f), ++block;
  EXPECT_EQ(retired, nullptr);
  Check(Process(block), block, Expect::FadeIn, 3.0f), ++block;

  // Removal: fade-out, then dry, and no handle held any more.
  engine.ClearAllFilters();
  Check(Process(block, &retired), block, Expect::FadeOut, 3.0f), ++block;
  EXPECT_FALSE(engine.HasFilters());
  Check(Process(block), block, Expect::Dry, 1), ++block;
}

TEST_F(Engine, UnknownRatesAndChannelsChangeNothing) {
  FiirHandle a = Make(0.5f);
  engine.SetFilter(32000, 0, a);
  engine.SetFilter(48000, 16, a);
  engine.SetChannelGain(16, 3.0f);
  EXPECT_FALSE(engine.HasFilters());
  Process(0);
  EXPECT_FALSE(engine.HasFilters());
  std::vector<float> b = Block(0);
  EXPECT_FALSE(engine.ProcessChannel(b.data(), b.data(), kFrames, 16, kChannels, nullptr));
  EXPECT_FALSE(engine.ProcessChannel(b.data(), b.data(), kFrames + 1, 0, kChannels, nullptr));  // too big
  EXPECT_EQ(b, Block(0));
}

TEST_F(Engine, RateChangeKeepsAnActiveChannelFilteringWithoutFade) {
  FiirHandle at48 = Make(0.5f), at96 = Make(0.25f);
  engine.SetFilter(48000, 0, at48);
  engine.SetFilter(96000, 0, at96);
  Process(0);
  Process(1);
  Check(Process(2), 2, Expect::Filtered, 0.5f);
  ASSERT_TRUE(engine.Setup(96000, kFrames, kChannels, 9600));
  Check(Process(3), 3, Expect::Filtered, 0.25f);
  // A rate without a filter leaves the channel dry.
  ASSERT_TRUE(engine.Setup(44100, kFrames, kChannels, 4410));
  Check(Process(4), 4, Expect::Dry, 1);
}

TEST_F(Engine, GainRampsLinearlyAndDelayIsLimited) {
  FiirHandle unity = Make(1.0f);
  engine.SetFilter(48000, 0, unity);
  for (int b = 0; b < 3; ++b) Process(b);  // now steadily filtering
  engine.SetChannelGain(0, 0.5f);
  std::vector<float> out = Process(3);
  for (uint32_t i = 0; i < kFrames; ++i)
    ASSERT_NEAR(out[i], Signal(0, 3 * kFrames + i) * (1.0f - 0.5f * i / kFrames), 1e-5f) << i;
  Check(Process(4), 4, Expect::Filtered, 0.5f);

  engine.SetChannelGain(0, 1.0f);
  struct {
    float ms;
    uint32_t samples;
  } delays[] = {{1.0f, 48}, {150.0f, 4800}, {0.01f, 0}, {0.0105f, 1}};
  int block = 5;
  for (; block < 15; ++block) Process(block);  // more than 100 ms of history
  for (const auto& d : delays) {
    engine.SetChannelDelay(0, d.ms);
    Process(block++);  // the new delay reads stale samples for one block
    out = Process(block);
    for (uint32_t i = 0; i < kFrames; ++i)
      ASSERT_NEAR(out[i], Signal(0, block * kFrames + i - d.samples), 1e-6f) << d.ms << " ms, frame " << i;
    ++block;
  }

  // Off: no delay and no gain; on again: the delay line starts empty.
  engine.SetGainDelayEnabled(false);
  engine.SetChannelDelay(0, 1.0f);
  Check(Process(block), block, Expect::Filtered, 1), ++block;
  engine.SetGainDelayEnabled(true);
  out = Process(block);
  for (uint32_t i = 0; i < kFrames; ++i)
    ASSERT_EQ(out[i], i < 48 ? 0.0f : Signal(0, block * kFrames + i - 48)) << i;
}

TEST_F(Engine, SettersLimitAndMasterGainAppliesEverywhere) {
  engine.SetMasterGain(2.0f);
  EXPECT_EQ(engine.GetMasterGain(), 1.0f);
  engine.SetChannelDelay(3, -3.0f);
  EXPECT_EQ(engine.GetChannelDelay(3), 0.0f);
  engine.SetChannelGain(3, 7.5f);
  EXPECT_EQ(engine.GetChannelGain(3), 7.5f);
  engine.SetMasterGain(0.25f);
  const std::vector<float> out = Process(0);  // dry channel, master gain still applies
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_FLOAT_EQ(out[i], 0.25f * Signal(0, i));
}

TEST_F(Engine, MixChannelsRoutesByMask) {
  const uint32_t inChannels = 3, outChannels = 2, frames = 6;
  std::vector<float> in(frames * inChannels), out(frames * outChannels, 99.0f);
  for (size_t i = 0; i < in.size(); ++i) in[i] = float(i + 1);
  const uint32_t identity[] = {1, 2}, summed[] = {3, 4};
  CFilteringEngine::MixChannels(in.data(), out.data(), 0, frames, inChannels, outChannels, identity);
  for (uint32_t f = 0; f < frames; ++f) {
    EXPECT_EQ(out[f * 2], in[f * 3]);
    EXPECT_EQ(out[f * 2 + 1], in[f * 3 + 1]);
  }
  CFilteringEngine::MixChannels(in.data(), out.data(), 2, frames, inChannels, outChannels, summed);
  for (uint32_t f = 0; f < frames; ++f) {
    EXPECT_EQ(out[f * 2], f < 2 ? 0.0f : in[f * 3] + in[f * 3 + 1]);
    EXPECT_EQ(out[f * 2 + 1], f < 2 ? 0.0f : in[f * 3 + 2]);
  }
}

TEST_F(Engine, SetupFailureLeavesTheBlockAlone) {
  EXPECT_FALSE(engine.Setup(48000, 0x40000000u, 16, 4800));  // the work buffer cannot exist
  std::vector<float> b = Block(0);
  EXPECT_FALSE(engine.ProcessChannel(b.data(), b.data(), kFrames, 0, kChannels, nullptr));
  EXPECT_EQ(b, Block(0));
  EXPECT_TRUE(engine.Setup(48000, kFrames, kChannels, 4800));
  EXPECT_TRUE(engine.ProcessChannel(b.data(), b.data(), kFrames, 0, kChannels, nullptr));

  // Delay lines that cannot exist: pass-through as well, until a Setup succeeds.
  EXPECT_FALSE(engine.Setup(48000, kFrames, kChannels, 0x7fffffffu));
  b = Block(0);
  EXPECT_FALSE(engine.ProcessChannel(b.data(), b.data(), kFrames, 0, kChannels, nullptr));
  EXPECT_EQ(b, Block(0));
  EXPECT_TRUE(engine.Setup(48000, kFrames, kChannels, 4800));
  EXPECT_EQ(engine.DelayMask(), 8191u);  // 4801 samples fit in 8192
}

TEST_F(Engine, ABlockThatIsNotFiniteGoesOutSilentAndTheFilterStartsAfresh) {
  const float taps[3] = {0.5f, 0.25f, 0.125f};
  FiirHandle filter = nullptr;
  FiirCreate(Auto, &filter);
  FiirSetTaps(filter, taps, 3);
  FiirFinalize(filter);
  handles.push_back(filter);
  engine.SetFilter(48000, 0, filter);
  Process(0);  // fades in
  Process(1);  // filters

  std::vector<float> poisoned = Block(2);
  poisoned[100 * kChannels] = std::nanf("");
  poisoned[200 * kChannels] = INFINITY;
  ASSERT_TRUE(engine.ProcessChannel(poisoned.data(), poisoned.data(), kFrames, 0, kChannels, nullptr));
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(poisoned[i * kChannels], 0.0f) << "frame " << i;
  EXPECT_EQ(engine.NonFiniteBlocks(), 1u);

  // The next block is the filter's answer to it alone, as from silence
  // (a float64 reference of the three taps).
  const std::vector<float> out = Process(3);
  for (uint32_t n = 0; n < kFrames; ++n) {
    double want = 0;
    for (uint32_t k = 0; k < 3 && k <= n; ++k) want += double(taps[k]) * double(Signal(0, 3 * kFrames + n - k));
    ASSERT_NEAR(out[n], want, 1e-6) << "frame " << n;
  }
  EXPECT_EQ(engine.NonFiniteBlocks(), 1u);
}

TEST_F(Engine, AudioPathAllocatesNothing) {
  FiirHandle a = Make(0.5f), b = Make(0.7f);
  engine.SetFilter(48000, 0, a);
  engine.SetChannelGain(0, 0.5f);
  engine.SetChannelDelay(0, 2.0f);
  engine.SetMasterGain(0.9f);
  std::vector<float> in = Block(0), out(in.size());
  const uint32_t masks[] = {1, 2};
  FiirHandle retired = nullptr;
  tavro::test::AllocationGuard guard;
  for (int i = 0; i < 6; ++i) {
    if (i == 3) engine.SetFilter(48000, 0, b);  // SetFilter runs on the audio thread too
    CFilteringEngine::MixChannels(in.data(), out.data(), 0, kFrames, 2, 2, masks);
    for (uint32_t c = 0; c < 2; ++c) engine.ProcessChannel(out.data(), out.data(), kFrames, c, 2, &retired);
  }
  EXPECT_EQ(guard.count(), 0u);
}

TEST_F(Engine, ControlThreadRacesTheAudioThread) {
  FiirHandle a = Make(0.5f);
  engine.SetFilter(48000, 0, a);
  std::atomic<bool> done{false};
  std::thread control([&] {
    for (int i = 0; !done.load(); ++i) {
      engine.SetChannelGain(i % 2, 0.5f + (i % 3) * 0.1f);
      engine.SetChannelDelay(i % 2, float(i % 7));
      engine.SetFilteringEnabled(i % 5 != 0);
      engine.SetGainDelayEnabled(i % 4 != 0);
      engine.SetMasterGain(i % 2 ? 1.0f : 0.8f);
      (void)engine.HasFilters();
      (void)engine.GetChannelGain(0);
    }
  });
  std::vector<float> block = Block(0);
  for (int b = 0; b < 400; ++b)
    for (uint32_t c = 0; c < kChannels; ++c) engine.ProcessChannel(block.data(), block.data(), kFrames, c, kChannels, nullptr);
  done = true;
  control.join();
  for (float v : block) ASSERT_TRUE(std::isfinite(v));
}

// The same operations on two engines, one running direct filters and one
// partitioned filters of the same taps: every output block agrees within the
// float rounding of the two, through fades, resets and pending handles, with
// blocks shorter than a partition; the partitioned engine allocates and locks
// nothing.
TEST(EnginePartitioned, SwitchesAndFadesMatchTheDirectVariant) {
  constexpr uint32_t kStride = 2;
  std::vector<float> tapsA(9000), tapsB(1800);
  uint32_t seed = 1;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return float(seed >> 8) / float(1 << 24) - 0.5f;
  };
  for (size_t k = 0; k < tapsA.size(); ++k) tapsA[k] = next() * std::exp(-3.0f * k / tapsA.size());
  for (size_t k = 0; k < tapsB.size(); ++k) tapsB[k] = next() * std::exp(-3.0f * k / tapsB.size());
  const auto build = [](FiirVariant variant, const std::vector<float>& taps) {
    FiirHandle h = nullptr;
    EXPECT_TRUE(FiirCreate(variant, &h));
    EXPECT_TRUE(FiirSetTaps(h, taps.data(), uint32_t(taps.size())));
    EXPECT_TRUE(FiirAddSection(h, -1.9f, 0.92f, 0.01f, -0.005f));
    EXPECT_TRUE(FiirFinalize(h));
    return h;
  };
  // Both partitioned variants; the first filter is long enough for the
  // growing partitions (from tap 4096) to take part in every switch.
  for (FiirVariant variant : {Partitioned, NonUniform}) {
    SCOPED_TRACE(FiirVariantName(variant));
    struct Side {
      CFilteringEngine engine{16};
      FiirHandle a = nullptr, b = nullptr;
      std::vector<float> output;
      std::vector<int> retired;  // 0 none, 1 a, 2 b
    } direct, partitioned;
    direct.a = build(FiirAutoVariant(), tapsA);
    direct.b = build(FiirAutoVariant(), tapsB);
    partitioned.a = build(variant, tapsA);
    partitioned.b = build(variant, tapsB);
    ASSERT_EQ(FiirGetVariant(partitioned.a), variant);
    for (Side* side : {&direct, &partitioned}) {
      side->engine.AddSampleRates({44100, 48000, 88200, 96000});
      ASSERT_TRUE(side->engine.Setup(48000, kFrames, kStride, 4800));
      side->engine.SetChannelGain(1, 0.7f);
      side->engine.SetChannelDelay(1, 0.5f);
    }

    const uint32_t lengths[] = {512, 100, 412, 7, 512, 511, 1};
    uint64_t sample = 0, allocations = 0, locks = 0;
    for (int block = 0; block < 40; ++block) {
      for (Side* side : {&direct, &partitioned}) {
        CFilteringEngine& e = side->engine;
        // Filter events reach the engine on the audio thread, between blocks.
        if (block == 0) e.SetFilter(48000, 0, side->a), e.SetFilter(48000, 1, side->b);
        if (block == 8) e.SetFilteringEnabled(false);
        if (block == 11) e.SetFilteringEnabled(true);
        if (block == 15) e.SetFilter(48000, 0, side->b), e.SetFilter(48000, 1, side->a);
        if (block == 22) e.ClearAllFilters();
        if (block == 26) e.SetFilter(0, 0, side->a);  // back again: reset, so it starts afresh
        if (block == 27) e.SetFilter(48000, 0, side->b), e.SetFilter(48000, 0, side->a);  // pending replaced
      }
      const uint32_t frames = lengths[block % 7];
      std::vector<float> in(size_t{frames} * kStride);
      for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < kStride; ++c) in[i * kStride + c] = std::sin(0.003f * (sample + i) * (c + 1)) + 0.3f * next();
      sample += frames;
      for (Side* side : {&direct, &partitioned}) {
        std::vector<float> out = in;
        FiirHandle retired[kStride] = {};
        bool processed = true;
        {
          tavro::test::AllocationGuard guard;
          for (uint32_t c = 0; c < kStride; ++c)
            processed &= side->engine.ProcessChannel(out.data(), out.data(), frames, c, kStride, &retired[c]);
          if (side == &partitioned) allocations += guard.count(), locks += guard.locks();
        }
        ASSERT_TRUE(processed);
        for (FiirHandle h : retired) side->retired.push_back(h == side->a ? 1 : h == side->b ? 2 : 0);
        side->output.insert(side->output.end(), out.begin(), out.end());
      }
    }
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(locks, 0u);
    EXPECT_EQ(direct.retired, partitioned.retired);
    ASSERT_EQ(direct.output.size(), partitioned.output.size());
    double error = 0, power = 0, worst = 0;
    for (size_t i = 0; i < direct.output.size(); ++i) {
      const double d = double(direct.output[i]) - partitioned.output[i];
      error += d * d;
      power += double(direct.output[i]) * direct.output[i];
      worst = std::max(worst, std::fabs(d));
    }
    EXPECT_LT(10 * std::log10(error / power), -110.0);
    EXPECT_LT(worst, 2e-5);
    for (Side* side : {&direct, &partitioned}) FiirRelease(side->a), FiirRelease(side->b);
  }
}

}  // namespace

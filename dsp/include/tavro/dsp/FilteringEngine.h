#pragma once
// The filtering engine: runs the room correction of every output channel on
// the audio thread. Per channel it holds one FIIR filter slot per supported
// sample rate, the channel's gain and delay, and whether the last block ended
// filtered; filter changes and the filtering switch are heard as a one-block
// cosine fade between the dry and the filtered signal.
//
// Threading:
// - ProcessChannel: the real-time audio thread only. Allocates nothing, takes
//   no lock, makes no system call.
// - SetFilter, ClearAllFilters: the audio thread, or a control thread while
//   audio is stopped (SetFilter resets handles the audio thread uses).
// - Flag, gain, delay and master-gain setters and getters, HasFilters: any
//   thread at any time; each is one relaxed atomic store or load that the
//   audio thread reads once per block, so a change takes effect at the next
//   block.
// - Construction, AddSampleRates, Setup, ForgetAllFilters, ResetChannel,
//   ResetAll, destruction: while audio is stopped.
// The engine never creates or frees a FiirHandle (the collector owns them).

#include "tavro/dsp/Fiir.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace tavrodsp {

/// The filters of one sample rate of one channel. `pending` is taken over by
/// the next ProcessChannel; RemovalMark there removes the current filter.
struct RateSlot {
  std::atomic<FiirHandle> current{nullptr};
  std::atomic<FiirHandle> pending{nullptr};
};

/// One output channel.
struct EngineChannel {
  std::map<uint32_t, RateSlot> rateSlots;  ///< by sample rate, Hz
  std::atomic<float> delay{0.0f};          ///< ms, never negative
  std::atomic<float> targetGain{1.0f};     ///< linear
  float* delayLine = nullptr;              ///< ring of the gain-and-delay stage
  uint32_t delayLineBytes = 0;
  float currentGain = 1.0f;      ///< linear gain reached at the end of the last block
  uint32_t delayWriteIndex = 0;  ///< runs freely; masked on use
  bool active = false;           ///< the last block ended filtered
  uint32_t delayClearSeen = 0;   ///< last delay-line clear request honoured (audio thread)
};

class CFilteringEngine {
 public:
  /// `channelCount` channel records (16 in the controller); flags on, master gain 1.0.
  explicit CFilteringEngine(uint32_t channelCount = 16);
  ~CFilteringEngine();
  CFilteringEngine(const CFilteringEngine&) = delete;
  CFilteringEngine& operator=(const CFilteringEngine&) = delete;

  /// Makes a slot for each rate in every channel, or empties the existing one.
  void AddSampleRates(const std::vector<uint32_t>& sampleRates);
  /// Prepares a stream: work buffer of frames x channels floats, delay lines
  /// holding `maximumDelay` samples, then ResetAll. False when a buffer cannot
  /// be allocated: the engine then processes nothing (ProcessChannel returns
  /// false and leaves the block as it is) until a later Setup succeeds.
  bool Setup(uint32_t sampleRate, uint32_t framesPerBlock, uint32_t channelsPerFrame,
             uint32_t maximumDelay);

  /// Makes `handle` the pending filter of `channel` at `sampleRate` (every rate
  /// when 0), resetting it and the channel. Ignored for an unknown channel or rate.
  void SetFilter(uint32_t sampleRate, uint32_t channel, FiirHandle handle);
  /// Marks every slot's filter for removal.
  void ClearAllFilters();
  /// Drops every handle at once (audio stopped).
  void ForgetAllFilters();
  /// Whether any slot still has a current filter.
  bool HasFilters() const;
  /// The filter `channel` runs at `sampleRate` (null when none, or for an
  /// unknown channel or rate). Any thread; the answer may be one block old.
  FiirHandle CurrentFilter(uint32_t channel, uint32_t sampleRate) const;

  void SetFilteringEnabled(bool enabled);
  bool IsFilteringEnabled() const;
  /// Switching gain-and-delay on asks the audio thread to clear every delay
  /// line before its next block uses it.
  void SetGainDelayEnabled(bool enabled);
  bool IsGainDelayEnabled() const;
  /// Linear gain, stored unchanged; reached by a linear ramp over one block.
  void SetChannelGain(uint32_t channel, float gain);
  float GetChannelGain(uint32_t channel) const;
  /// Delay in ms; a value not above 0 is stored as 0.
  void SetChannelDelay(uint32_t channel, float milliseconds);
  float GetChannelDelay(uint32_t channel) const;
  /// Linear master gain, limited to at most 1.0.
  void SetMasterGain(float gain);
  float GetMasterGain() const;

  void ResetChannel(uint32_t channel);
  void ResetAll();

  /// Filters channel `channel` of the interleaved block (`stride` channels per
  /// frame) from `input` to `output` (may be the same). A filter taken out of
  /// service is written to `*retired`. False, writing nothing, when the block
  /// does not fit the work buffer or the channel is out of range. A block
  /// that comes out with a sample that is not finite is written as silence,
  /// the channel's filters and delay line are reset, and NonFiniteBlocks
  /// counts it.
  bool ProcessChannel(const float* input, float* output, uint32_t frames, uint32_t channel,
                      uint32_t stride, FiirHandle* retired) noexcept;

  /// Routes interleaved input channels into interleaved output channels: the
  /// output's first endFrame frames are zeroed, then every output channel o of
  /// frames firstFrame..endFrame-1 gets the sum of the input channels j whose
  /// bit j is set in masks[o].
  static void MixChannels(const float* input, float* output, uint32_t firstFrame, uint32_t endFrame,
                          uint32_t inputChannels, uint32_t outputChannels,
                          const uint32_t* masks) noexcept;

  /// The fade weights 0.5 cos(pi i / frames), i = 0..frames-1, by the
  /// recurrence the audio thread uses (one cosine per block).
  static void FadeWeights(float* weights, uint32_t frames) noexcept;

  /// Channel blocks silenced because a sample was not finite (any thread).
  uint64_t NonFiniteBlocks() const { return nonFiniteBlocks_.load(std::memory_order_relaxed); }

  uint32_t ChannelCount() const { return channelCount_; }
  uint32_t SampleRate() const { return sampleRate_; }
  uint32_t MaximumDelay() const { return maximumDelay_; }
  uint32_t DelayMask() const { return delayMask_; }

 private:
  void GainAndDelay(EngineChannel& channel, float* block, uint32_t frames, uint32_t offset,
                    uint32_t stride) noexcept;

  const uint32_t channelCount_;
  float* workBuffer_ = nullptr;
  uint32_t workBufferSize_ = 0;  // bytes
  uint32_t sampleRate_ = 0;
  uint32_t stride_ = 0;
  float samplesPerMillisecond_ = 0.0f;
  uint32_t maximumDelay_ = 0;
  uint32_t delayLineSize_ = 0;  // bytes, a power of two
  uint32_t delayMask_ = 0;
  std::atomic<bool> filteringEnabled_{true};
  std::atomic<bool> gainDelayEnabled_{true};
  std::atomic<uint32_t> delayClearRequest_{0};
  std::unique_ptr<EngineChannel[]> channels_;
  std::atomic<float> masterGain_{1.0f};
  std::atomic<uint64_t> nonFiniteBlocks_{0};
};

}  // namespace tavrodsp

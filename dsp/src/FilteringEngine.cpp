#include "tavro/dsp/FilteringEngine.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tavrodsp {

// Control threads reach the audio thread by plain atomic stores, never a lock.
static_assert(std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<FiirHandle>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

namespace {

constexpr size_t kAlignment = 32;  // at least the 16 the fades need; 32 suits AVX

float* AllocateZeroed(size_t bytes) {
  const size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  void* memory = std::aligned_alloc(kAlignment, rounded ? rounded : kAlignment);
  if (memory) std::memset(memory, 0, rounded ? rounded : kAlignment);
  return static_cast<float*>(memory);
}

bool IsSet(FiirHandle handle) { return handle != nullptr; }

}  // namespace

CFilteringEngine::CFilteringEngine(uint32_t channelCount)
    : channelCount_(channelCount), channels_(new EngineChannel[channelCount]) {}

CFilteringEngine::~CFilteringEngine() {
  std::free(workBuffer_);
  for (uint32_t c = 0; c < channelCount_; ++c) std::free(channels_[c].delayLine);
}

void CFilteringEngine::AddSampleRates(const std::vector<uint32_t>& sampleRates) {
  for (uint32_t c = 0; c < channelCount_; ++c)
    for (uint32_t rate : sampleRates) {
      RateSlot& slot = channels_[c].rateSlots[rate];
      slot.current.store(nullptr, std::memory_order_relaxed);
      slot.pending.store(nullptr, std::memory_order_relaxed);
    }
}

bool CFilteringEngine::Setup(uint32_t sampleRate, uint32_t framesPerBlock, uint32_t channelsPerFrame,
                             uint32_t maximumDelay) {
  sampleRate_ = sampleRate;
  stride_ = channelsPerFrame;
  samplesPerMillisecond_ = static_cast<float>(sampleRate) / 1000.0f;

  const uint64_t workBytes = uint64_t{framesPerBlock} * channelsPerFrame * sizeof(float);
  if (workBytes > UINT32_MAX) {
    std::free(workBuffer_);
    workBuffer_ = nullptr;
    workBufferSize_ = 0;
    return false;
  }
  if (workBytes != workBufferSize_ || !workBuffer_) {
    std::free(workBuffer_);
    workBuffer_ = AllocateZeroed(workBytes);
    workBufferSize_ = workBuffer_ ? static_cast<uint32_t>(workBytes) : 0;
    if (!workBuffer_) return false;
  }

  bool linesMissing = false;
  for (uint32_t c = 0; c < channelCount_; ++c) linesMissing |= channels_[c].delayLine == nullptr;
  if (maximumDelay != maximumDelay_ || linesMissing) {
    // The ring holds at least maximumDelay + 1 samples, so that a delay of
    // exactly maximumDelay never reads the sample just stored.
    uint64_t size = sizeof(float);
    while (size < (uint64_t{maximumDelay} + 1) * sizeof(float)) size *= 2;
    if (size > (uint64_t{1} << 31)) size = 0;
    for (uint32_t c = 0; c < channelCount_ && size; ++c) {
      EngineChannel& channel = channels_[c];
      if (channel.delayLineBytes != size || !channel.delayLine) {
        std::free(channel.delayLine);
        channel.delayLine = AllocateZeroed(size);
        channel.delayLineBytes = channel.delayLine ? static_cast<uint32_t>(size) : 0;
        if (!channel.delayLine) size = 0;
      }
    }
    if (size == 0) {
      // Without every delay line the gain-and-delay stage cannot run: pass
      // audio through untouched until a later Setup succeeds.
      std::free(workBuffer_);
      workBuffer_ = nullptr;
      workBufferSize_ = 0;
      maximumDelay_ = 0;
      return false;
    }
    maximumDelay_ = maximumDelay;
    delayLineSize_ = static_cast<uint32_t>(size);
    delayMask_ = delayLineSize_ / sizeof(float) - 1;
  }
  ResetAll();
  return true;
}

void CFilteringEngine::SetFilter(uint32_t sampleRate, uint32_t channel, FiirHandle handle) {
  if (channel >= channelCount_) return;
  EngineChannel& record = channels_[channel];
  for (auto& [rate, slot] : record.rateSlots) {
    if (sampleRate != 0 && rate != sampleRate) continue;
    if (handle == slot.current.load(std::memory_order_relaxed) ||
        handle == slot.pending.load(std::memory_order_relaxed))
      continue;
    slot.pending.store(handle, std::memory_order_relaxed);
    if (handle != RemovalMark) FiirReset(handle);
    ResetChannel(channel);
  }
}

void CFilteringEngine::ClearAllFilters() {
  for (uint32_t c = 0; c < channelCount_; ++c)
    for (auto& [rate, slot] : channels_[c].rateSlots) slot.pending.store(RemovalMark, std::memory_order_relaxed);
}

void CFilteringEngine::ForgetAllFilters() {
  for (uint32_t c = 0; c < channelCount_; ++c)
    for (auto& [rate, slot] : channels_[c].rateSlots) {
      slot.current.store(nullptr, std::memory_order_release);
      slot.pending.store(nullptr, std::memory_order_relaxed);
    }
}

bool CFilteringEngine::HasFilters() const {
  for (uint32_t c = 0; c < channelCount_; ++c)
    for (const auto& [rate, slot] : channels_[c].rateSlots)
      // Acquire pairs with the audio thread's release when it lets a handle go:
      // once this says false, the caller may free every handle.
      if (slot.current.load(std::memory_order_acquire)) return true;
  return false;
}

FiirHandle CFilteringEngine::CurrentFilter(uint32_t channel, uint32_t sampleRate) const {
  if (channel >= channelCount_) return nullptr;
  const auto found = channels_[channel].rateSlots.find(sampleRate);
  return found == channels_[channel].rateSlots.end() ? nullptr
                                                     : found->second.current.load(std::memory_order_acquire);
}

void CFilteringEngine::SetFilteringEnabled(bool enabled) {
  filteringEnabled_.store(enabled, std::memory_order_relaxed);
}
bool CFilteringEngine::IsFilteringEnabled() const { return filteringEnabled_.load(std::memory_order_relaxed); }

void CFilteringEngine::SetGainDelayEnabled(bool enabled) {
  if (enabled && !gainDelayEnabled_.load(std::memory_order_relaxed)) {
    // The audio thread owns the delay lines: ask it to clear them before it
    // next uses them instead of clearing them under its feet. The release
    // store of the flag publishes the request with it.
    delayClearRequest_.fetch_add(1, std::memory_order_relaxed);
  }
  gainDelayEnabled_.store(enabled, std::memory_order_release);
}
bool CFilteringEngine::IsGainDelayEnabled() const { return gainDelayEnabled_.load(std::memory_order_relaxed); }

void CFilteringEngine::SetChannelGain(uint32_t channel, float gain) {
  if (channel < channelCount_) channels_[channel].targetGain.store(gain, std::memory_order_relaxed);
}
float CFilteringEngine::GetChannelGain(uint32_t channel) const {
  return channel < channelCount_ ? channels_[channel].targetGain.load(std::memory_order_relaxed) : 0.0f;
}

void CFilteringEngine::SetChannelDelay(uint32_t channel, float milliseconds) {
  if (channel < channelCount_)
    channels_[channel].delay.store(milliseconds > 0.0f ? milliseconds : 0.0f, std::memory_order_relaxed);
}
float CFilteringEngine::GetChannelDelay(uint32_t channel) const {
  return channel < channelCount_ ? channels_[channel].delay.load(std::memory_order_relaxed) : 0.0f;
}

void CFilteringEngine::SetMasterGain(float gain) {
  masterGain_.store(gain <= 1.0f ? gain : 1.0f, std::memory_order_relaxed);  // NaN gives 1.0
}
float CFilteringEngine::GetMasterGain() const { return masterGain_.load(std::memory_order_relaxed); }

void CFilteringEngine::ResetChannel(uint32_t channel) {
  if (channel >= channelCount_) return;
  EngineChannel& record = channels_[channel];
  if (record.delayLine) std::memset(record.delayLine, 0, record.delayLineBytes);
  record.delayWriteIndex = 0;
  record.currentGain = record.targetGain.load(std::memory_order_relaxed);
  for (auto& [rate, slot] : record.rateSlots) {
    FiirReset(slot.current.load(std::memory_order_relaxed));
    FiirReset(slot.pending.load(std::memory_order_relaxed));
  }
}

void CFilteringEngine::ResetAll() {
  for (uint32_t c = 0; c < channelCount_; ++c) ResetChannel(c);
  if (workBuffer_) std::memset(workBuffer_, 0, workBufferSize_);
}

// The weights come from the recurrence w[i+1] = 2 cos(pi/frames) w[i] - w[i-1]
// (one cosine per block). It runs in double: in float the rounded factor
// detunes it, and at 512 frames the last weights drift by 2.5e-4 (1.2 % at
// 4096), leaving a step of about -72 dB between a fade and the next block.
namespace {
struct FadeRecurrence {
  explicit FadeRecurrence(uint32_t frames)
      : factor(2.0 * std::cos(M_PI / frames)), previous(0.5 * std::cos(M_PI / frames)) {}
  float Next() {
    const double now = weight;
    weight = factor * weight - previous;
    previous = now;
    return static_cast<float>(now);
  }
  double factor, previous, weight = 0.5;
};
}  // namespace

void CFilteringEngine::FadeWeights(float* weights, uint32_t frames) noexcept {
  if (frames == 0) return;
  FadeRecurrence fade(frames);
  for (uint32_t i = 0; i < frames; ++i) weights[i] = fade.Next();
}

void CFilteringEngine::GainAndDelay(EngineChannel& channel, float* block, uint32_t frames, uint32_t offset,
                                    uint32_t stride) noexcept {
  float samples = channel.delay.load(std::memory_order_relaxed) * samplesPerMillisecond_ + 0.5f;
  if (!(samples > 0.0f)) samples = 0.0f;
  uint32_t delay = samples >= static_cast<float>(maximumDelay_) ? maximumDelay_ : static_cast<uint32_t>(samples);
  if (delay > maximumDelay_) delay = maximumDelay_;
  float gain = channel.currentGain;
  const float target = channel.targetGain.load(std::memory_order_relaxed);
  const float step = (target - gain) / static_cast<float>(frames);
  channel.currentGain = target;
  float* line = channel.delayLine;
  const uint32_t mask = delayMask_;
  uint32_t write = channel.delayWriteIndex;
  for (uint32_t i = 0; i < frames; ++i) {
    float& sample = block[offset + size_t{i} * stride];
    line[write & mask] = sample;
    sample = gain * line[(write - delay) & mask];
    gain += step;
    ++write;
  }
  channel.delayWriteIndex = write;
}

bool CFilteringEngine::ProcessChannel(const float* input, float* output, uint32_t frames, uint32_t channel,
                                      uint32_t stride, FiirHandle* retired) noexcept {
  if (channel >= channelCount_ || !workBuffer_) return false;
  if (uint64_t{frames} * stride * sizeof(float) > workBufferSize_) return false;
  EngineChannel& record = channels_[channel];

  // Every control value is read once per block.
  const bool filtering = filteringEnabled_.load(std::memory_order_relaxed);
  const bool gainDelay = gainDelayEnabled_.load(std::memory_order_acquire) && record.delayLine;
  if (gainDelay) {
    const uint32_t request = delayClearRequest_.load(std::memory_order_relaxed);
    if (request != record.delayClearSeen) {
      std::memset(record.delayLine, 0, record.delayLineBytes);
      record.delayWriteIndex = 0;
      record.delayClearSeen = request;
    }
  }

  for (auto& [rate, slot] : record.rateSlots) {
    const FiirHandle current = slot.current.load(std::memory_order_relaxed);
    const FiirHandle pending = slot.pending.load(std::memory_order_relaxed);
    if (rate == sampleRate_ && IsSet(current)) {
      const bool active = filtering && !(IsSet(pending) && pending != current);
      if (active != record.active) {
        float* work = workBuffer_;
        FiirProcess(current, input, work, frames, channel, stride);
        if (gainDelay) GainAndDelay(record, work, frames, channel, stride);
        FadeRecurrence fade(frames);
        for (uint32_t i = 0; i < frames; ++i) {
          const size_t at = channel + size_t{i} * stride;
          const float dry = input[at], filtered = work[at], weight = fade.Next();
          output[at] = active ? (0.5f - weight) * filtered + (0.5f + weight) * dry
                              : (0.5f - weight) * dry + (0.5f + weight) * filtered;
        }
        if (!active) FiirReset(current);
        record.active = active;
      } else if (active) {
        FiirProcess(current, input, output, frames, channel, stride);
        if (gainDelay) GainAndDelay(record, output, frames, channel, stride);
      }
    }
    if (IsSet(pending)) {
      if (pending != current) {
        if (retired) *retired = current;
        // Release: the last use of `current` above happens before HasFilters
        // can see it gone.
        slot.current.store(pending == RemovalMark ? nullptr : pending, std::memory_order_release);
      }
      slot.pending.store(nullptr, std::memory_order_relaxed);
    }
  }

  const float master = masterGain_.load(std::memory_order_relaxed);
  if (master != 1.0f)
    for (uint32_t i = 0; i < frames; ++i) output[channel + size_t{i} * stride] *= master;

  // One pass per block: x * 0 is 0 for every finite x and NaN for NaN and
  // infinity, so the sum says whether any sample of the block is not finite.
  // Such a block (an unstable filter, or input that was not finite) goes out
  // silent, and the filter and delay line it came through start afresh, so
  // that it cannot poison every block after it.
  float probe = 0.0f;
  for (uint32_t i = 0; i < frames; ++i) probe += output[channel + size_t{i} * stride] * 0.0f;
  if (probe != 0.0f) {  // NaN compares unequal to everything
    for (uint32_t i = 0; i < frames; ++i) output[channel + size_t{i} * stride] = 0.0f;
    for (auto& [rate, slot] : record.rateSlots) {
      const FiirHandle current = slot.current.load(std::memory_order_relaxed);
      if (IsSet(current)) FiirReset(current);
    }
    if (record.delayLine) {
      std::memset(record.delayLine, 0, record.delayLineBytes);
      record.delayWriteIndex = 0;
    }
    nonFiniteBlocks_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void CFilteringEngine::MixChannels(const float* input, float* output, uint32_t firstFrame, uint32_t endFrame,
                                   uint32_t inputChannels, uint32_t outputChannels,
                                   const uint32_t* masks) noexcept {
  std::memset(output, 0, size_t{endFrame} * outputChannels * sizeof(float));
  const uint32_t routable = inputChannels < 32 ? inputChannels : 32;
  for (uint32_t o = 0; o < outputChannels; ++o) {
    // The routed channels first, in ascending order, so that the frame loop
    // adds only those (testing all 32 bits per sample took a quarter of
    // tavro-render's time at 16 channels with a 4096-tap filter).
    uint32_t sources[32];
    uint32_t count = 0;
    const uint32_t mask = routable == 32 ? masks[o] : masks[o] & ((1u << routable) - 1u);
    for (uint32_t bits = mask; bits != 0; bits &= bits - 1) sources[count++] = uint32_t(__builtin_ctz(bits));
    if (count == 0) continue;
    for (uint32_t f = firstFrame; f < endFrame; ++f) {
      const float* frame = input + size_t{f} * inputChannels;
      float sum = 0.0f;
      for (uint32_t k = 0; k < count; ++k) sum += frame[sources[k]];
      output[size_t{f} * outputChannels + o] = sum;
    }
  }
}

}  // namespace tavrodsp

/*
 * Collects the filters of a parsed filter file for the parser, which calls OnHeader, then each
 * OnChannel followed by that channel's OnCoefficients sets. OnChannel checks and keeps the
 * channel's gain and delay, and OnCoefficients checks one set, builds its FIIR handle and files it
 * under the phase-kind table, the channel key and the sample rate. Every handle filed stays owned
 * here until ReleaseAll or the destructor frees it.
 */
#include "tavro/filter/FIIRFilter.h"

#include "tavro/Log.h"
#include "tavro/filter/FilterFile.h"

#include <cmath>
#include <new>

namespace tavro::filter {

bool IsStableSection(float a1, float a2) noexcept {
  // Schur-Cohn conditions for z^2 + a1 z + a2.
  const double d1 = a1, d2 = a2;
  // Example: a1 = -1.5, a2 = 0.56 has poles 0.8 and 0.7, and 0.56 < 1 with 1.5 < 1.56 passes; a1 =
  // -1.6 fails, since 1.6 > 1.56, and its pole of about 1.08 lies outside the circle.
  return std::isfinite(d1) && std::isfinite(d2) && std::fabs(d2) < 1.0 && std::fabs(d1) < 1.0 + d2;
}

CFIIRFilter::~CFIIRFilter() { ReleaseAll(); }

void CFIIRFilter::ReleaseAll() {
  for (FilterTable* table : {&nonMinimumPhaseTable, &minimumPhaseTable}) {
    for (auto& [key, channel] : *table)
      for (auto& [rate, handle] : channel.filters) FiirRelease(handle);
    table->clear();
  }
}

unsigned CFIIRFilter::GetWantedParts() {
  return parser::FIIR::WantHeader | parser::FIIR::WantChannels | parser::FIIR::WantCoefficients;
}

bool CFIIRFilter::OnHeader(const char*, const char*, int32_t, const char*, const char*, const char*) {
  // A new parse starts with neither table marked as installed.
  installedKind = InstalledKind::None;
  return true;
}

bool CFIIRFilter::OnChannel(int32_t, const char*, int32_t number, float gainDb, float delayMs, float) {
  if (!IsUsableGainDb(gainDb) || !IsUsableDelayMs(delayMs)) {
    TLOG_ERROR("Filter refused: channel " << number << " has gain " << gainDb << " dB and delay " << delayMs
                                          << " ms; a gain must lie within " << kMinGainDb << " ... " << kMaxGainDb
                                          << " dB and a delay within " << -kMaxDelayMs << " ... " << kMaxDelayMs
                                          << " ms");
    return false;
  }
  // Kept for the coefficient sets that follow, since the parser calls OnChannel before that
  // channel's sets.
  currentChannelNumber = number;
  currentGainDb = gainDb;
  currentDelayMs = delayMs;
  return true;
}

bool CFIIRFilter::OnCoefficients(int32_t, int32_t sampleRate, bool minPhase, const float* taps,
                                 unsigned tapCount, const float* sections, unsigned sectionCount) {
  // All values are checked before anything is allocated, so a refused set builds nothing; a1 and
  // a2 are checked for finiteness inside IsStableSection.
  for (unsigned i = 0; i < tapCount; ++i)
    if (!std::isfinite(taps[i])) {
      TLOG_ERROR("Filter refused, sr = " << sampleRate << " Hz: tap " << i << " is not a finite number");
      return false;
    }
  for (unsigned s = 0; s < sectionCount; ++s) {
    const float* c = sections + size_t{s} * 4;
    if (!std::isfinite(c[2]) || !std::isfinite(c[3]) || !IsStableSection(c[0], c[1])) {
      TLOG_ERROR("Filter refused, sr = " << sampleRate << " Hz: IIR section " << s
                                         << " is not finite or not stable (a1 = " << c[0]
                                         << ", a2 = " << c[1] << ")");
      return false;
    }
  }

  FiirHandle handle = nullptr;
  // Each build step runs only after the previous one succeeded, and any failure releases the
  // partly built handle.
  bool built = FiirCreate(variant_, &handle) && FiirSetTaps(handle, taps, tapCount);
  for (unsigned s = 0; built && s < sectionCount; ++s) {
    const float* c = sections + size_t{s} * 4;
    built = FiirAddSection(handle, c[0], c[1], c[2], c[3]);
  }
  if (!built || !FiirFinalize(handle)) {
    FiirRelease(handle);
    return false;
  }

  try {
    FilterTable& table = minPhase ? minimumPhaseTable : nonMinimumPhaseTable;
    // Number 1 gives key 0; Number 0 wraps to the largest unsigned key.
    ChannelFilters& channel = table[static_cast<uint32_t>(currentChannelNumber) - 1u];
    channel.gainDb = currentGainDb;
    channel.delayMs = currentDelayMs;
    // For a repeated sample rate the first filter stays and the new one is released, and the set
    // still counts as accepted.
    if (!channel.filters.emplace(static_cast<uint32_t>(sampleRate), handle).second) FiirRelease(handle);
  } catch (const std::bad_alloc&) {
    FiirRelease(handle);
    return false;
  }
  TLOG_TRACE("Filter parsed, sr = " << sampleRate << " Hz, FIR length = " << tapCount
                                    << ", IIR sections = " << sectionCount);
  return true;
}

}  // namespace tavro::filter

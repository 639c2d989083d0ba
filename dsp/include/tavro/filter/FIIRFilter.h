#pragma once
// The filter collector: while a filter file is parsed it builds one FIIR
// filter per coefficient set and files it by phase kind, channel and sample
// rate, with the channel's gain and delay.
//
// Owns every handle in its tables; the filtering engine only refers to them.
// Threading: the thread that parses (the message thread); the tables are read
// by whoever hands the filters over, never concurrently with a parse.

#include "tavro/dsp/Fiir.h"
#include "tavro/parser/FIIR.h"

#include <cstdint>
#include <map>

namespace tavro::filter {

/// Which table the processor currently runs.
enum class InstalledKind : int32_t { None = 0, NonMinimumPhase = 1, MinimumPhase = 2 };

/// The filters of one channel: sample rate (Hz) -> handle, with the channel's gain and delay.
struct ChannelFilters {
  std::map<uint32_t, FiirHandle> filters;
  float gainDb = 0.0f;   ///< `GaindB`
  float delayMs = 0.0f;  ///< `Delayms`
};

/// Channel key (`Number` - 1, unsigned) -> that channel's filters.
using FilterTable = std::map<uint32_t, ChannelFilters>;

class CFIIRFilter : public parser::FIIR::IFIIRCallback {
 public:
  /// `variant` is the per-sample scheme of every filter built (Auto in the controller).
  explicit CFIIRFilter(FiirVariant variant = Auto) : variant_(variant) {}
  ~CFIIRFilter() override;
  CFIIRFilter(const CFIIRFilter&) = delete;
  CFIIRFilter& operator=(const CFIIRFilter&) = delete;

  unsigned GetWantedParts() override;
  bool OnHeader(const char* projectName, const char* technology, int32_t channelCount,
                const char* creationDate, const char* fileName,
                const char* numberRepresentation) override;
  bool OnChannel(int32_t channelIndex, const char* name, int32_t number, float gainDb,
                 float delayMs, float maxFilterGainDb) override;
  /// Builds the set's filter and files it. Refuses (false, so the parse ends
  /// `Rejected`) a set whose filter cannot be built, a set with a non-finite
  /// value and a set with an unstable section (a pole on or outside the unit
  /// circle): such a filter could only send garbage or a runaway signal to the
  /// speakers.
  bool OnCoefficients(int32_t channelIndex, int32_t sampleRate, bool minPhase, const float* taps,
                      unsigned tapCount, const float* sections, unsigned sectionCount) override;

  /// Releases every handle and empties both tables.
  void ReleaseAll();

  void* owner = nullptr;               ///< back-reference set by the owner
  FilterTable nonMinimumPhaseTable;    ///< sets with `MinPhase` 0
  FilterTable minimumPhaseTable;       ///< sets with `MinPhase` non-zero
  int32_t currentChannelNumber = 0;    ///< `Number` of the channel being parsed
  float currentGainDb = 0.0f;          ///< `GaindB` of the channel being parsed
  float currentDelayMs = 0.0f;         ///< `Delayms` of the channel being parsed
  InstalledKind installedKind = InstalledKind::None;

 private:
  FiirVariant variant_;
};

/// Whether the section 1 / (1 + a1 z^-1 + a2 z^-2) has both poles strictly
/// inside the unit circle.
bool IsStableSection(float a1, float a2) noexcept;

}  // namespace tavro::filter

#pragma once
// Reading a filter file from disk, and the summary of a filter file that the
// filter slots show.
//
// Threading: any thread but the render thread.

#include "tavro/parser/FIIR.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavro::filter {

/// Result of `ReadFilterFile`.
enum class EResult : int32_t {
  Ok = 0,
  ParseFailed = 2,     ///< the reader returned anything but `Ok`
  FileUnreadable = 3,  ///< the file cannot be opened or read
};

/// Reads the whole file at `path` and runs the reader over its text. Only a
/// regular file of at most 512 MiB is read (`input::kMaxFilterFileBytes`);
/// anything else, refused at once, is `FileUnreadable`. When `parseResult` is
/// given it receives the reader's own result (or `Ok` when the file could not
/// be read); `problem`, when given, why the file could not be read ("is a
/// directory, not a file", "is larger than 512 MiB"; empty otherwise).
EResult ReadFilterFile(const std::string& path, parser::FIIR::IFIIRCallback& callback,
                       parser::FIIR::EResult* parseResult = nullptr, std::string* problem = nullptr);

/// Bounds of a channel's `GaindB` and `Delayms`. Real files carry gains of a
/// few tens of dB at most and delays of a few tens of milliseconds; a value
/// outside these bounds (or not a finite number) cannot come from a real
/// measurement, so both callbacks refuse the channel and the parse ends
/// `Rejected`. A negative delay plays as none; the controller's delay lines
/// hold 100 ms, so a longer delay plays as 100 ms.
inline constexpr float kMinGainDb = -200.0f;
inline constexpr float kMaxGainDb = 40.0f;
inline constexpr float kMaxDelayMs = 1000.0f;  ///< in magnitude

/// Whether a file's channel gain (dB) is finite and within the bounds above.
bool IsUsableGainDb(float gainDb) noexcept;
/// Whether a file's channel delay (ms) is finite and within the bounds above.
bool IsUsableDelayMs(float delayMs) noexcept;

/// One channel of a filter file as the user sees it.
struct ChannelSummary {
  std::optional<std::string> name;  ///< `Name`; nullopt when absent
  float gainDb = 0.0f;              ///< `GaindB`, dB
  float delayMs = 0.0f;             ///< `Delayms`, milliseconds
  int32_t index = 0;                ///< 0-based position of the `Channel` element in the file
};

/// Which phase kinds the file's coefficient sets have.
enum PhaseKinds : unsigned {
  NonMinimumPhase = 1,  ///< some set has `MinPhase` 0
  MinimumPhase = 2,     ///< some set has `MinPhase` non-zero
};

/// Summary of a filter file: header, channels, sample rates and phase kinds.
/// Keeps no coefficients. Refuses (false, so the parse ends `Rejected`) a
/// channel whose gain or delay is not usable (see the bounds above).
class CFilterInfo : public parser::FIIR::IFIIRCallback {
 public:
  unsigned GetWantedParts() override;
  bool OnHeader(const char* projectName, const char* technology, int32_t channelCount,
                const char* creationDate, const char* fileName,
                const char* numberRepresentation) override;
  bool OnChannel(int32_t channelIndex, const char* name, int32_t number, float gainDb,
                 float delayMs, float maxFilterGainDb) override;
  bool OnCoefficients(int32_t channelIndex, int32_t sampleRate, bool minPhase, const float* taps,
                      unsigned tapCount, const float* sections, unsigned sectionCount) override;

  std::optional<std::string> projectName;  ///< `ProjectName`; nullopt when absent
  std::optional<std::string> technology;   ///< `Technology`; nullopt when absent (shown as empty)
  int32_t channelCount = 0;                ///< `ChannelCount`
  /// Channels by key (`Number` - 1, unsigned); a later channel with the same key overwrites.
  std::map<uint32_t, ChannelSummary> channels;
  std::vector<int32_t> sampleRates;  ///< ascending, without repeats
  unsigned phaseKinds = 0;           ///< `PhaseKinds` bits
};

}  // namespace tavro::filter

/*
 * Reads a filter file into memory and parses it, and collects a summary of it through CFilterInfo,
 * a parse callback. ReadFilterFile runs the parse, and the parser calls CFilterInfo's handlers
 * with the header, each channel and each coefficient set. The range checks on gain and delay are
 * shared by the channel handler and its callers.
 */
#include "tavro/filter/FilterFile.h"

#include "ParserInternal.h"
#include "tavro/input/InputFile.h"

#include <algorithm>
#include <cmath>

namespace tavro::filter {

using ParseResult = parser::FIIR::EResult;

filter::EResult ReadFilterFile(const std::string& path, parser::FIIR::IFIIRCallback& callback,
                               parser::FIIR::EResult* parseResult, std::string* problem) {
  // The out-parameters start as success with no problem text, so they hold something meaningful on
  // every return path.
  if (parseResult) *parseResult = ParseResult::Ok;
  if (problem) problem->clear();
  std::string text;
  std::string reason;
  // A read failure leaves parseResult at Ok and reports the reader's reason in problem.
  if (input::ReadWholeFile(path, input::kMaxFilterFileBytes, text, &reason) != input::EInputResult::Ok) {
    if (problem) *problem = reason;
    return filter::EResult::FileUnreadable;
  }
  const size_t length = text.size();
  const ParseResult result = parser::FIIR::ParseOwnedText(text.data(), length, callback);
  if (parseResult) *parseResult = result;
  return result == ParseResult::Ok ? filter::EResult::Ok : filter::EResult::ParseFailed;
}

bool IsUsableGainDb(float gainDb) noexcept {
  return std::isfinite(gainDb) && gainDb >= kMinGainDb && gainDb <= kMaxGainDb;
}

bool IsUsableDelayMs(float delayMs) noexcept {
  // Delay may be negative; only its magnitude is bounded. NaN and infinity fail std::isfinite.
  return std::isfinite(delayMs) && std::fabs(delayMs) <= kMaxDelayMs;
}

namespace {
std::optional<std::string> Text(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}
}  // namespace

unsigned CFilterInfo::GetWantedParts() {
  return parser::FIIR::WantHeader | parser::FIIR::WantChannels | parser::FIIR::WantCoefficients;
}

bool CFilterInfo::OnHeader(const char* project, const char* tech, int32_t count, const char*,
                           const char*, const char*) {
  projectName = Text(project);
  technology = Text(tech);
  channelCount = count;
  return true;
}

bool CFilterInfo::OnChannel(int32_t channelIndex, const char* name, int32_t number, float gainDb,
                            float delayMs, float) {
  if (!IsUsableGainDb(gainDb) || !IsUsableDelayMs(delayMs)) return false;
  // Channel numbers are 1-based: number 1 fills channels[0].
  ChannelSummary& summary = channels[static_cast<uint32_t>(number) - 1u];
  summary.name = Text(name);
  summary.gainDb = gainDb;
  summary.delayMs = delayMs;
  summary.index = channelIndex;
  return true;
}

bool CFilterInfo::OnCoefficients(int32_t, int32_t sampleRate, bool minPhase, const float*, unsigned,
                                 const float*, unsigned) {
  // Keeps sampleRates sorted and free of duplicates. With [44100, 48000], another 48000 leaves it
  // unchanged and 96000 is inserted at the end.
  auto at = std::lower_bound(sampleRates.begin(), sampleRates.end(), sampleRate);
  if (at == sampleRates.end() || *at != sampleRate) sampleRates.insert(at, sampleRate);
  // The bits accumulate over every coefficient set, so both kinds can be set at once.
  phaseKinds |= minPhase ? MinimumPhase : NonMinimumPhase;
  return true;
}

}  // namespace tavro::filter

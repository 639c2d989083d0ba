#include "tavro/filter/FilterFile.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <new>

namespace tavro::filter {

using ParseResult = parser::FIIR::EResult;

filter::EResult ReadFilterFile(const std::string& path, parser::FIIR::IFIIRCallback& callback,
                               parser::FIIR::EResult* parseResult) {
  if (parseResult) *parseResult = ParseResult::Ok;
  std::string text;
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) return filter::EResult::FileUnreadable;
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (file.bad()) return filter::EResult::FileUnreadable;
  } catch (const std::exception&) {
    return filter::EResult::FileUnreadable;
  }
  const ParseResult result = parser::FIIR::Parse(text.c_str(), callback);
  if (parseResult) *parseResult = result;
  return result == ParseResult::Ok ? filter::EResult::Ok : filter::EResult::ParseFailed;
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
  ChannelSummary& summary = channels[static_cast<uint32_t>(number) - 1u];
  summary.name = Text(name);
  summary.gainDb = gainDb;
  summary.delayMs = delayMs;
  summary.index = channelIndex;
  return true;
}

bool CFilterInfo::OnCoefficients(int32_t, int32_t sampleRate, bool minPhase, const float*, unsigned,
                                 const float*, unsigned) {
  auto at = std::lower_bound(sampleRates.begin(), sampleRates.end(), sampleRate);
  if (at == sampleRates.end() || *at != sampleRate) sampleRates.insert(at, sampleRate);
  phaseKinds |= minPhase ? MinimumPhase : NonMinimumPhase;
  return true;
}

}  // namespace tavro::filter

// tavro-filterinfo FILE [--json] [--coefficients]: reads one filter file the
// way the filter slots do and prints its summary and the reader's result.
// Exit status: 0 for Ok, otherwise the reader's result value (1..13); 64 for a
// usage error, 66 when the file cannot be read.
#include "tavro/cli/Cli.h"
#include "tavro/filter/FilterFile.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

using tavro::parser::FIIR::EResult;

// One coefficient set copied out of the reader; sections holds four floats per section.
struct RecordedSet {
  int32_t channelIndex, sampleRate;
  bool minPhase;
  std::vector<float> taps, sections;
};

// The summary, plus (on request) every coefficient set.
class Inspector : public tavro::filter::CFilterInfo {
 public:
  explicit Inspector(bool keepCoefficients) : keep_(keepCoefficients) {}
  // Copies the set only when asked, then passes the same arguments to CFilterInfo and returns its
  // answer, so the summary is the same with or without --coefficients.
  bool OnCoefficients(int32_t channelIndex, int32_t sampleRate, bool minPhase, const float* taps,
                      unsigned tapCount, const float* sections, unsigned sectionCount) override {
    if (keep_)
      sets.push_back({channelIndex, sampleRate, minPhase, {taps, taps + tapCount},
                      {sections, sections + size_t{sectionCount} * 4}});
    return CFilterInfo::OnCoefficients(channelIndex, sampleRate, minPhase, taps, tapCount, sections,
                                       sectionCount);
  }
  std::vector<RecordedSet> sets;

 private:
  bool keep_;
};

// The shortest decimal that reads back as the same float (0.1f prints as 0.1).
nlohmann::ordered_json Float(float value) {
  // to_chars with no format writes the shortest text that reads back as the same float; strtod
  // then gives the double that JSON prints as 0.1 rather than 0.10000000149011612.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  *end = '\0';
  return std::strtod(text, nullptr);
}

// An absent value becomes JSON null, so a missing name differs from an empty one.
nlohmann::ordered_json Text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json ToJson(EResult result, const Inspector& info, bool withSets) {
  // ordered_json keeps the keys in the order they are set here.
  nlohmann::ordered_json out;
  out["result"] = static_cast<int>(result);
  out["resultName"] = tavro::parser::FIIR::ResultName(result);
  out["projectName"] = Text(info.projectName);
  out["technology"] = Text(info.technology);
  out["channelCount"] = info.channelCount;
  out["channels"] = nlohmann::ordered_json::array();
  for (const auto& [key, channel] : info.channels)
    out["channels"].push_back({{"key", key},
                               {"index", channel.index},
                               {"name", Text(channel.name)},
                               {"gainDb", Float(channel.gainDb)},
                               {"delayMs", Float(channel.delayMs)}});
  out["sampleRates"] = info.sampleRates;
  // Each phase kind is its own flag, so a file may report both, either or neither.
  out["phaseKinds"] = {{"nonMinimum", (info.phaseKinds & tavro::filter::NonMinimumPhase) != 0},
                       {"minimum", (info.phaseKinds & tavro::filter::MinimumPhase) != 0}};
  if (withSets) {
    out["sets"] = nlohmann::ordered_json::array();
    for (const RecordedSet& set : info.sets) {
      nlohmann::ordered_json taps = nlohmann::ordered_json::array(), sections = nlohmann::ordered_json::array();
      for (float tap : set.taps) taps.push_back(Float(tap));
      // Only whole groups of four are emitted; a trailing partial group is skipped.
      for (size_t s = 0; s + 3 < set.sections.size(); s += 4)
        sections.push_back({Float(set.sections[s]), Float(set.sections[s + 1]), Float(set.sections[s + 2]),
                            Float(set.sections[s + 3])});
      out["sets"].push_back({{"channelIndex", set.channelIndex},
                             {"sampleRate", set.sampleRate},
                             {"minPhase", set.minPhase},
                             {"taps", taps},
                             {"sections", sections}});
    }
  }
  return out;
}

void PrintText(EResult result, const Inspector& info, bool withSets) {
  std::cout << "result: " << static_cast<int>(result) << " " << tavro::parser::FIIR::ResultName(result) << "\n"
            << "project: " << info.projectName.value_or("(none)") << "\n"
            << "technology: " << info.technology.value_or("") << "\n"
            << "channel count: " << info.channelCount << "\n";
  // Channels print with key plus one, so the first key shows as 1, and the stored index follows
  // "#".
  for (const auto& [key, channel] : info.channels)
    std::cout << "channel " << key + 1 << " (#" << channel.index << ") " << channel.name.value_or("(no name)")
              << ": gain " << channel.gainDb << " dB, delay " << channel.delayMs << " ms\n";
  std::cout << "sample rates:";
  for (int32_t rate : info.sampleRates) std::cout << " " << rate;
  // Bit 1 prints non-minimum and bit 2 prints minimum; both may appear.
  std::cout << "\nphase kinds:" << ((info.phaseKinds & 1) ? " non-minimum" : "")
            << ((info.phaseKinds & 2) ? " minimum" : "") << "\n";
  if (withSets)
    for (const RecordedSet& set : info.sets)
      std::cout << "set: channel #" << set.channelIndex << ", " << set.sampleRate << " Hz, "
                << (set.minPhase ? "minimum" : "non-minimum") << " phase, " << set.taps.size()
                << " taps, " << set.sections.size() / 4 << " sections\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Reads a filter file as the filter slots do and prints the reader's result and the summary. Exit "
               "status: 0, or the reader's result code when the file does not read.",
               "tavro-filterinfo");
  tavro::cli::Configure(app);
  std::string path;
  bool json = false, coefficients = false;
  app.add_option("FILE", path, "the filter file")->required();
  app.add_flag("--json", json, "print JSON instead of text");
  app.add_flag("--coefficients", coefficients, "list every coefficient set (with --json: every value)");
  if (auto status = tavro::cli::Parse(app, argc, argv)) return *status;
  if (auto status = tavro::cli::CheckReadable(app, path)) return *status;
  Inspector info(coefficients);
  EResult result = EResult::Ok;
  std::string problem;
  // Only FileUnreadable aborts, with 66 and the reader's text; any other result still prints the
  // summary, so a file that reads in part shows what was read.
  if (tavro::filter::ReadFilterFile(path, info, &result, &problem) == tavro::filter::EResult::FileUnreadable)
    return tavro::cli::Fail(app, EX_NOINPUT, path + " " + problem);
  if (json) std::cout << ToJson(result, info, coefficients).dump() << "\n";
  else PrintText(result, info, coefficients);
  // The exit status is the reader's result: 0 for Ok, otherwise its code.
  return static_cast<int>(result);
}

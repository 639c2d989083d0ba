// The filter collector: tables by phase kind, channel key and rate; the first
// handle of a duplicate kept; refusal of sets that cannot be built or would
// be unstable.
#include "tavro/filter/FIIRFilter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

using tavro::filter::CFIIRFilter;
using tavro::filter::InstalledKind;
using tavro::parser::FIIR::EResult;
using tavro::parser::FIIR::Parse;

namespace {

std::string CoefficientSet(int rate, int minPhase, const std::string& taps, int tapCount,
                           const std::string& section = "-0.5 0.1 1 0") {
  return "<Coefficients Topology=\"FIIR\" Fs=\"" + std::to_string(rate) + "\" MinPhase=\"" +
         std::to_string(minPhase) + "\"><FIR NbrOfTaps=\"" + std::to_string(tapCount) + "\"><taps>" +
         taps + "</taps></FIR><IIR NbrOfSections=\"1\"><section>" + section + "</section></IIR></Coefficients>";
}

std::string File(const std::string& channels) {
  return "<Tavro><Kesta ProjectName=\"P\">" + channels + "</Kesta></Tavro>";
}

TEST(Collector, FilesSetsByPhaseKindChannelAndRateKeepingTheFirst) {
  const std::string text = File(
      "<Channel Number=\"1\" GaindB=\"-2\" Delayms=\"1.5\">" + CoefficientSet(48000, 0, "1 2", 2) +
      CoefficientSet(48000, 0, "9 9 9", 3) + CoefficientSet(96000, 0, "1", 1) +
      CoefficientSet(48000, 1, "3", 1) + "</Channel>"
      "<Channel Number=\"3\">" + CoefficientSet(44100, 5, "4", 1) + "</Channel>");
  CFIIRFilter collector;
  collector.installedKind = InstalledKind::MinimumPhase;
  ASSERT_EQ(Parse(text.c_str(), collector), EResult::Ok);
  EXPECT_EQ(collector.installedKind, InstalledKind::None);  // cleared by the header

  ASSERT_EQ(collector.nonMinimumPhaseTable.size(), 1u);  // channel 3 has only minimum-phase sets
  const auto& left = collector.nonMinimumPhaseTable.at(0);
  EXPECT_FLOAT_EQ(left.gainDb, -2.0f);
  EXPECT_FLOAT_EQ(left.delayMs, 1.5f);
  ASSERT_EQ(left.filters.size(), 2u);
  EXPECT_EQ(FiirTapCount(left.filters.at(48000)), 2u);  // the first of the two 48 kHz sets
  EXPECT_EQ(FiirTapCount(left.filters.at(96000)), 1u);

  ASSERT_EQ(collector.minimumPhaseTable.size(), 2u);
  EXPECT_EQ(collector.minimumPhaseTable.at(0).filters.count(48000), 1u);
  EXPECT_EQ(collector.minimumPhaseTable.at(2).filters.count(44100), 1u);
  EXPECT_EQ(FiirGetVariant(left.filters.at(48000)), FiirAutoVariant());

  collector.ReleaseAll();
  EXPECT_TRUE(collector.nonMinimumPhaseTable.empty());
  EXPECT_TRUE(collector.minimumPhaseTable.empty());
}

TEST(Collector, RefusesSetsThatCannotBeBuiltOrWouldMisbehave) {
  struct Case {
    const char* name;
    std::string taps;
    int tapCount;
    std::string section;
  };
  const Case cases[] = {
      {"no taps in a later set", "", 0, "0 0 1 0"},
      {"nan tap", "1 nan", 2, "0 0 1 0"},
      {"infinite tap", "inf 1", 2, "0 0 1 0"},
      {"tap overflowing a float", "1e39", 1, "0 0 1 0"},
      {"infinite b0", "1", 1, "0 0 inf 0"},
      {"pole on the unit circle", "1", 1, "-2 1 1 0"},
      {"pole outside the unit circle", "1", 1, "0 -1.5 1 0"},
      {"a2 of exactly 1", "1", 1, "0 1 1 0"},
      {"nan a1", "1", 1, "nan 0.5 1 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A good set first, so that the reader has a tap buffer and the refusal comes from the collector.
    const std::string text = File("<Channel Number=\"1\">" + CoefficientSet(44100, 0, "1", 1) +
                                  CoefficientSet(48000, 0, c.taps, c.tapCount, c.section) + "</Channel>");
    CFIIRFilter collector;
    EXPECT_EQ(Parse(text.c_str(), collector), EResult::Rejected);
    // The earlier set stays for the owner to release.
    EXPECT_EQ(collector.nonMinimumPhaseTable.at(0).filters.size(), 1u);
  }
  // Stable sections near the edge are accepted.
  CFIIRFilter collector;
  EXPECT_EQ(Parse(File("<Channel Number=\"1\">" + CoefficientSet(48000, 0, "1", 1, "-1.998 0.999 1 0") +
                       "</Channel>").c_str(), collector),
            EResult::Ok);
}

TEST(Collector, StabilityTriangle) {
  EXPECT_TRUE(tavro::filter::IsStableSection(0, 0));
  EXPECT_TRUE(tavro::filter::IsStableSection(-1.9f, 0.95f));
  EXPECT_TRUE(tavro::filter::IsStableSection(1.9f, 0.95f));
  EXPECT_FALSE(tavro::filter::IsStableSection(-1.95f, 0.95f));  // real pole at 1.0...
  EXPECT_FALSE(tavro::filter::IsStableSection(0, -1.0f));
  EXPECT_FALSE(tavro::filter::IsStableSection(std::numeric_limits<float>::infinity(), 0));
}

}  // namespace

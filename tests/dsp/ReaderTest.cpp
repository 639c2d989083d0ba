// The filter-file reader: a table of small documents with their exact result
// and the values the callback receives.
#include "tavro/filter/FIIRFilter.h"
#include "tavro/filter/FilterFile.h"
#include "tavro/parser/FIIR.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

using tavro::parser::FIIR::EResult;
using tavro::parser::FIIR::IFIIRCallback;
using tavro::parser::FIIR::Parse;

namespace {

// One OnCoefficients call as received; sections are flattened to four floats each.
struct Set {
  int32_t channel, rate;
  bool minPhase;
  std::vector<float> taps, sections;
};

// Records every call; wants `mask`, refuses at the `rejectAt`-th call.
class Recorder : public IFIIRCallback {
 public:
  // The default mask 7 gets header, channel and coefficient calls alike, as the ordering test
  // counts five calls with it.
  explicit Recorder(unsigned mask = 7) : mask_(mask) {}
  unsigned GetWantedParts() override { return mask_; }
  bool OnHeader(const char* p, const char* t, int32_t count, const char* d, const char* f,
                const char* r) override {
    // The count is kept as decimal text, and null pointers become "<null>", so an absent attribute
    // stays distinguishable from an empty one.
    header = {Text(p), Text(t), std::to_string(count), Text(d), Text(f), Text(r)};
    return Next();
  }
  bool OnChannel(int32_t index, const char* name, int32_t number, float gain, float delay,
                 float maxGain) override {
    channels.push_back({index, Text(name), number, gain, delay, maxGain});
    return Next();
  }
  bool OnCoefficients(int32_t channel, int32_t rate, bool minPhase, const float* taps, unsigned n,
                      const float* sections, unsigned s) override {
    // Copies 4 * s floats, the section count times four coefficients.
    sets.push_back({channel, rate, minPhase, {taps, taps + n}, {sections, sections + 4 * s}});
    return Next();
  }
  static std::string Text(const char* t) { return t ? t : "<null>"; }
  // Every callback counts. The call whose number equals rejectAt returns false; the default -1 is
  // never reached because calls only grows from 1.
  bool Next() { return ++calls != rejectAt; }

  struct Channel {
    int32_t index;
    std::string name;
    int32_t number;
    float gain, delay, maxGain;
  };
  std::vector<std::string> header;
  std::vector<Channel> channels;
  std::vector<Set> sets;
  int calls = 0, rejectAt = -1;

 private:
  unsigned mask_;
};

// Builds one 48000 Hz set that is not minimum phase. The declared NbrOfTaps n and NbrOfSections
// are independent of the tap and section text, which is how mismatch cases are made. extraSets
// follows the closing tag, giving further sets in the same channel.
std::string Set(const std::string& taps, int n = 3, const std::string& extraSets = "",
                const std::string& sections = "<section>0.5 0.25 1 0</section>", int sectionCount = 1) {
  return "<Coefficients Topology=\"FIIR\" Fs=\"48000\" MinPhase=\"0\"><FIR NbrOfTaps=\"" +
         std::to_string(n) + "\"><taps>" + taps + "</taps></FIR><IIR NbrOfSections=\"" +
         std::to_string(sectionCount) + "\">" + sections + "</IIR></Coefficients>" + extraSets;
}

// Replaces the first occurrence only. `from` must be present, since find returning npos makes
// replace throw std::out_of_range.
std::string Sub(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// ChannelCount is always 2, whatever channels are passed in.
std::string Document(const std::string& channels) {
  return "<Tavro><Kesta ProjectName=\"Living room\" ChannelCount=\"2\">" + channels +
         "</Kesta></Tavro>";
}

std::string OneChannel(const std::string& sets) {
  return Document("<Channel Name=\"L\" Number=\"1\" GaindB=\"-1.5\" Delayms=\"0.25\">" + sets +
                  "</Channel>");
}

struct Case {
  const char* name;
  std::string text;
  EResult result;
  // When left empty, the case checks only the result, not the values received.
  std::vector<float> taps;  // of the first set, when given
};

// The one-channel document with `levels` nested elements inside its channel
// (so that the deepest lies levels + 3 deep).
std::string Nested(size_t levels, const std::string& inside = "") {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) open += "<x>", close += "</x>";
  // Tavro, Kesta and Channel take three levels, so 253 nested x elements put the deepest at level
  // 256, the last depth the cases expect to pass.
  return Document("<Channel Number=\"1\">" + open + inside + close + Set("1 2 3") + "</Channel>");
}

std::vector<Case> Cases() {
  const std::string good = OneChannel(Set("1 2 3"));
  // Tag-like text hidden in a comment, CDATA, a processing instruction and attribute values. With
  // 250 real levels plus three, the case passes only if none of these count toward depth.
  const std::string hidden = "<!-- <a><a><a> --><![CDATA[<a><a>]]><?pi <a><a>?><y v=\"<a>\" w='>'/>";
  // The expected results fix reader behaviour precisely. An empty first set ends in OutOfMemory,
  // while the collector test puts a good set first to get a refusal instead. A whitespace-only
  // token repeats the previous number, giving 0.1 0.2 0.2. Letters read as zero. Bracketed lists
  // may hold more numbers than declared but not fewer. An error in a later set stops the parse
  // after the first set was already delivered.
  return {
      {"plain", good, EResult::Ok, {1, 2, 3}},
      {"bom and declaration", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + good, EResult::Ok, {1, 2, 3}},
      {"comment doctype and several top-level nodes", "  <!DOCTYPE x><!-- c --><Other/>" + good + "<?pi x?>", EResult::Ok, {1, 2, 3}},
      {"text before the first element", "x" + good, EResult::XmlSyntaxError, {}},
      {"unclosed element", "<Tavro><Kesta>", EResult::XmlSyntaxError, {}},
      {"character reference above U+10FFFF", OneChannel(Set("&#x110000;")), EResult::XmlSyntaxError, {}},
      {"entity and character references", OneChannel(Set("&#49; &#x32; 3&amp;")), EResult::Ok, {1, 2, 3}},
      {"empty text: no element at all", "", EResult::MissingRoot, {}},
      {"other root", "<tavro><Kesta/></tavro>", EResult::MissingRoot, {}},
      {"root without Kesta", "<Tavro><Other/></Tavro>", EResult::MissingKesta, {}},
      {"Kesta without Channel", "<Tavro><Kesta/></Tavro>", EResult::MissingChannel, {}},
      {"lower-case fiir with suffix", OneChannel(Sub(Set("1 2 3"), "\"FIIR\"", "\"fiirX\"")), EResult::Ok, {1, 2, 3}},
      {"topology FIR", OneChannel(Sub(Set("1 2 3"), "\"FIIR\"", "\"FIR\"")), EResult::BadTopology, {}},
      {"topology absent", OneChannel("<Coefficients Fs=\"48000\"/>"), EResult::BadTopology, {}},
      {"no FIR", OneChannel("<Coefficients Topology=\"FIIR\"><IIR/></Coefficients>"), EResult::MissingFir, {}},
      {"FIR without taps", OneChannel("<Coefficients Topology=\"FIIR\"><FIR NbrOfTaps=\"1\"/></Coefficients>"), EResult::MissingFir, {}},
      {"no IIR", OneChannel("<Coefficients Topology=\"FIIR\"><FIR NbrOfTaps=\"1\"><taps>1</taps></FIR></Coefficients>"), EResult::MissingIir, {}},
      {"bracketed list, 3 of 5", OneChannel(Set("[1 2 3 4 5]")), EResult::Ok, {1, 2, 3}},
      {"bracketed list, 6 of 5", OneChannel(Set("[1 2 3 4 5]", 6)), EResult::TapCountMismatch, {}},
      {"one tap per line", OneChannel(Set("1\n2\n3")), EResult::TapCountMismatch, {}},
      {"whitespace-only token reads the next number again", OneChannel(Set("0.1 \n 0.2 0.3")), EResult::Ok, {0.1f, 0.2f, 0.2f}},
      {"number with letters, exponent, sign", OneChannel(Set("2abc -1e-1 +4")), EResult::Ok, {2, -0.1f, 4}},
      {"letters read as zero", OneChannel(Set("x 1 ]]2")), EResult::Ok, {0, 1, 2}},
      {"empty taps with count 1", OneChannel(Set("", 1)), EResult::TapCountMismatch, {}},
      {"first set with no taps", OneChannel(Set("", 0)), EResult::OutOfMemory, {}},
      {"negative tap count", OneChannel(Set("1 2", -2)), EResult::TapCountMismatch, {}},
      {"huge tap count", OneChannel(Set("1 2", 2147483647)), EResult::TapCountMismatch, {}},
      {"section count absent", OneChannel(Sub(Set("1 2 3"), "NbrOfSections", "Other")), EResult::MissingSectionCount, {}},
      {"section count 0", OneChannel(Set("1 2 3", 3, "", "<section>1 2 3 4</section>", 0)), EResult::MissingSectionCount, {}},
      {"negative section count", OneChannel(Set("1 2 3", 3, "", "<section>1 2 3 4</section>", -1)), EResult::SectionMismatch, {}},
      {"section of three", OneChannel(Set("1 2 3", 3, "", "<section>0.1 0.2 1</section>")), EResult::SectionMismatch, {}},
      {"empty section", OneChannel(Set("1 2 3", 3, "", "<section/>")), EResult::SectionMismatch, {}},
      {"two declared, three present", OneChannel(Set("1 2 3", 3, "", "<section>1 2 3 4</section><section>1 2 3 4</section><section>1 2 3 4</section>", 2)), EResult::SectionMismatch, {}},
      {"two declared, one present", OneChannel(Set("1 2 3", 3, "", "<section>1 2 3 4</section>", 2)), EResult::SectionMismatch, {}},
      {"second set error stops the parse", OneChannel(Set("1 2 3", 3, "<Coefficients/>")), EResult::BadTopology, {1, 2, 3}},
      {"channel without coefficients", Document("<Channel Number=\"1\"/>"), EResult::Ok, {}},
      {"nested 256 levels", Nested(256 - 3), EResult::Ok, {1, 2, 3}},
      {"nested 257 levels", Nested(257 - 3), EResult::XmlSyntaxError, {}},
      {"nested 200,000 levels", Nested(200000), EResult::XmlSyntaxError, {}},
      {"nested without end tags", [] { std::string t; for (int i = 0; i < 300000; ++i) t += "<a>"; return t; }(),
       EResult::XmlSyntaxError, {}},
      {"tags in comments, CDATA, instructions and attributes do not nest", Nested(250, hidden), EResult::Ok, {1, 2, 3}},
  };
}

TEST(Reader, ResultsAndValuesOfTheEdgeCases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    // A fresh recorder per case, with all parts wanted and no rejection.
    EXPECT_EQ(Parse(c.text.c_str(), recorder), c.result);
    if (!c.taps.empty()) {
      // An ASSERT here ends the whole test at the first case that delivered no set.
      ASSERT_FALSE(recorder.sets.empty());
      EXPECT_EQ(recorder.sets[0].taps, c.taps);
    }
  }
}

TEST(Reader, HeaderChannelsAndSetsArriveInOrderWithDefaults) {
  // Covers the edge cases one by one. ChannelCount " 12x" reads as 12, and Technology="" arrives
  // as an empty string while absent attributes arrive null. The first section has five numbers of
  // which four are kept, and the second is bracketed. An Other element after the channel is taken
  // as a channel, with MinPhase 7 reading as true.
  const std::string text =
      "<Tavro><Kesta ProjectName=\"R&amp;D\" Technology=\"\" ChannelCount=\" 12x\" FileName=\"f.xml\">"
      "<Channel Name=\"L\" Number=\"1\" GaindB=\"-1.5\" Delayms=\"0.25\" MaxFilterGaindB=\"6\">" +
      Set("1 2 3", 3, "", "<section>0.1 0.2 0.3 0.4 0.5</section><section>[1 2 3 4]</section>", 2) +
      "</Channel>text<Other Number=\"3\"><Coefficients Topology=\"FIIR\" Fs=\"96000\" MinPhase=\"7\">"
      "<FIR NbrOfTaps=\"1\"><taps>9</taps></FIR><IIR NbrOfSections=\"1\"><section>0 0 0 0</section></IIR>"
      "</Coefficients></Other></Kesta></Tavro>";
  Recorder r;
  ASSERT_EQ(Parse(text.c_str(), r), EResult::Ok);
  EXPECT_EQ(r.header, (std::vector<std::string>{"R&D", "", "12", "<null>", "f.xml", "<null>"}));
  ASSERT_EQ(r.channels.size(), 2u);  // the follower is taken whatever its name
  EXPECT_EQ(r.channels[0].name, "L");
  EXPECT_EQ(r.channels[0].number, 1);
  EXPECT_FLOAT_EQ(r.channels[0].gain, -1.5f);
  EXPECT_FLOAT_EQ(r.channels[0].delay, 0.25f);
  EXPECT_FLOAT_EQ(r.channels[0].maxGain, 6.0f);
  // Index counts channels in document order from 0, whatever element names them.
  EXPECT_EQ(r.channels[1].index, 1);
  EXPECT_EQ(r.channels[1].name, "<null>");
  EXPECT_EQ(r.channels[1].number, 3);
  // An absent GaindB arrives as 0.
  EXPECT_EQ(r.channels[1].gain, 0.0f);
  ASSERT_EQ(r.sets.size(), 2u);
  // Four values from the five-number section, then the bracketed four.
  EXPECT_EQ(r.sets[0].sections, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 1, 2, 3, 4}));
  EXPECT_EQ(r.sets[1].channel, 1);
  EXPECT_EQ(r.sets[1].rate, 96000);
  EXPECT_TRUE(r.sets[1].minPhase);
  // Header first, then each channel followed by its sets, in document order.
  EXPECT_EQ(r.calls, 5);  // header, channel, set, channel, set
}

TEST(Reader, WantedPartsSelectTheCallsAndRejectionStops) {
  // Only the header: errors inside coefficient sets go unseen, a missing channel does not.
  Recorder headerOnly(tavro::parser::FIIR::WantHeader);
  // The set declares three taps but holds one. It still gives Ok, since unwanted sets are never
  // checked.
  EXPECT_EQ(Parse(OneChannel(Set("1", 3)).c_str(), headerOnly), EResult::Ok);
  EXPECT_EQ(headerOnly.calls, 1);
  // A missing channel is reported even when channels are not wanted.
  EXPECT_EQ(Parse("<Tavro><Kesta/></Tavro>", headerOnly), EResult::MissingChannel);

  // Rejecting at the header, channel or set call in turn. Parse stops at once, so the call count
  // equals rejectAt.
  for (int rejectAt = 1; rejectAt <= 3; ++rejectAt) {
    Recorder r;
    r.rejectAt = rejectAt;
    EXPECT_EQ(Parse(OneChannel(Set("1 2 3")).c_str(), r), EResult::Rejected);
    EXPECT_EQ(r.calls, rejectAt);
  }
  // The base operations refuse.
  struct Minimal : IFIIRCallback {
    // Only OnHeader is overridden, so whichever other calls mask 6 requests reach the base class,
    // whose refusal makes the parse Rejected.
    unsigned GetWantedParts() override { return 6; }
    bool OnHeader(const char*, const char*, int32_t, const char*, const char*, const char*) override { return true; }
  } minimal;
  EXPECT_EQ(Parse(OneChannel(Set("1 2 3")).c_str(), minimal), EResult::Rejected);
}

TEST(Reader, NumbersAreReadInTheCLocaleWhateverTheProcessLocale) {
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later setlocale call may overwrite the string that previous
  // points to.
  const std::string saved = previous ? previous : "C";
  // Tries two decimal-comma locales. If neither is installed, the test still runs in whatever
  // locale is current.
  const bool haveComma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  Recorder r;
  EXPECT_EQ(Parse(OneChannel(Set("0.5 1.25 -2.5e1")).c_str(), r), EResult::Ok);
  // The locale is restored before any assertion, so a failure cannot leave it changed for later
  // tests.
  std::setlocale(LC_NUMERIC, saved.c_str());
  ASSERT_EQ(r.sets.size(), 1u);
  EXPECT_EQ(r.sets[0].taps, (std::vector<float>{0.5f, 1.25f, -25.0f}));
  // The channel's GaindB attribute must also be read with a decimal point.
  EXPECT_FLOAT_EQ(r.channels[0].gain, -1.5f);
  if (!haveComma) GTEST_LOG_(INFO) << "no decimal-comma locale installed; checked in the C locale only";
}

TEST(FilterInfo, SummarisesChannelsRatesAndPhaseKinds) {
  const std::string minSet = Sub(Set("1 2 3"), "MinPhase=\"0\"", "MinPhase=\"1\"");
  const std::string text = Document(
      "<Channel Name=\"L\" Number=\"1\" GaindB=\"-1\">" + Set("1 2 3") + minSet + "</Channel>"
      "<Channel Name=\"R\" Number=\"2\" Delayms=\"1.5\"/>"
      "<Channel Name=\"R again\" Number=\"2\" GaindB=\"2\"/>");
  tavro::filter::CFilterInfo info;
  ASSERT_EQ(Parse(text.c_str(), info), EResult::Ok);
  EXPECT_EQ(info.projectName, "Living room");
  EXPECT_FALSE(info.technology.has_value());
  EXPECT_EQ(info.channelCount, 2);
  ASSERT_EQ(info.channels.size(), 2u);
  // Both R channels share number 2, so the summary keeps one entry for it, filled by the later one
  // (document index 2).
  EXPECT_EQ(info.channels[1].name, "R again");  // the later channel with the same key wins
  EXPECT_EQ(info.channels[1].index, 2);
  EXPECT_FLOAT_EQ(info.channels[1].gainDb, 2.0f);
  // Two sets at 48000 Hz list that rate only once.
  EXPECT_EQ(info.sampleRates, (std::vector<int32_t>{48000}));
  EXPECT_EQ(info.phaseKinds, 3u);
}

// Files as a user may name them: each is refused at once with its result and
// the reason a tool shows, without reading what it would not keep.
TEST(FilterInfo, ReadFilterFileResults) {
  char dir[] = "/tmp/tavro-reader-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so dir names the created directory afterwards.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  const std::string good = OneChannel(Set("1 2 3"));
  // Each temporary stream flushes and closes at the end of its statement, before the reads below.
  std::ofstream(base + "/good.xml") << good;
  std::ofstream(base + "/bad.xml") << "<Tavro/>";
  std::ofstream(base + "/truncated.xml") << good.substr(0, good.size() / 2);
  // A reader that opened the pipe would block with no writer, so it must be refused by file type
  // alone.
  ASSERT_EQ(mkfifo((base + "/fifo.xml").c_str(), 0600), 0);
  // Larger than the bound, yet nothing on disk (a sparse file).
  std::ofstream(base + "/huge.xml").close();
  // One byte over 512 MiB. truncate extends the file sparsely, so nothing is written to disk.
  ASSERT_EQ(truncate((base + "/huge.xml").c_str(), (off_t{512} << 20) + 1), 0);

  using FileResult = tavro::filter::EResult;
  struct FileCase {
    std::string path;
    FileResult result;
    EResult parse;
    std::string problem;
  } cases[] = {
      {base + "/good.xml", FileResult::Ok, EResult::Ok, ""},
      {base + "/bad.xml", FileResult::ParseFailed, EResult::MissingKesta, ""},
      {base + "/truncated.xml", FileResult::ParseFailed, EResult::XmlSyntaxError, ""},
      {base + "/absent.xml", FileResult::FileUnreadable, EResult::Ok, "does not exist"},
      {base, FileResult::FileUnreadable, EResult::Ok, "is a directory, not a file"},
      {base + "/fifo.xml", FileResult::FileUnreadable, EResult::Ok, "is a pipe, not a regular file"},
      {"/dev/zero", FileResult::FileUnreadable, EResult::Ok, "is a device, not a regular file"},
      {base + "/huge.xml", FileResult::FileUnreadable, EResult::Ok, "is larger than 512 MiB"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.path);
    tavro::filter::CFilterInfo info;
    // Preset to values the function never reports, so each case shows it wrote both outputs:
    // unreadable files get Ok and a reason, parse failures get an empty reason.
    EResult parseResult = EResult::Rejected;
    std::string problem = "unset";
    EXPECT_EQ(tavro::filter::ReadFilterFile(c.path, info, &parseResult, &problem), c.result);
    EXPECT_EQ(parseResult, c.parse);
    EXPECT_EQ(problem, c.problem);
    if (c.result == FileResult::Ok) EXPECT_EQ(info.sampleRates, (std::vector<int32_t>{48000}));
  }
  // absent.xml was never created and /dev/zero is not ours, so only the five made files are
  // removed before the directory.
  for (const char* name : {"good.xml", "bad.xml", "truncated.xml", "fifo.xml", "huge.xml"})
    std::remove((base + "/" + name).c_str());
  rmdir(dir);
}

// Gains and delays as real files carry them pass; absurd or non-finite ones
// end the parse Rejected in both callbacks, so neither the summary nor the
// filters ever hold them.
TEST(FilterInfo, ChannelGainsAndDelaysAreFiniteAndBounded) {
  struct GainCase {
    const char* gain;
    const char* delay;
    bool usable;
  } cases[] = {
      {"-6.5", "2.25", true},     {"40", "1000", true},      {"-200", "-1000", true},
      {"1e30", "0", false},       {"-1e30", "0", false},     {"nan", "0", false},
      {"inf", "0", false},        {"-inf", "0", false},      {"40.01", "0", false},
      {"-200.5", "0", false},     {"0", "1e30", false},      {"0", "nan", false},
      {"0", "1000.5", false},     {"0", "-1e39", false},
  };
  for (const GainCase& c : cases) {
    SCOPED_TRACE(std::string("gain ") + c.gain + ", delay " + c.delay);
    const std::string text = Document(std::string("<Channel Number=\"1\" GaindB=\"") + c.gain + "\" Delayms=\"" +
                                      c.delay + "\">" + Set("1 2 3") + "</Channel>");
    const EResult expected = c.usable ? EResult::Ok : EResult::Rejected;
    tavro::filter::CFilterInfo info;
    // The summary reader and the filter collector must apply the same bounds.
    EXPECT_EQ(Parse(text.c_str(), info), expected);
    tavro::filter::CFIIRFilter collector;
    EXPECT_EQ(Parse(text.c_str(), collector), expected);
    // A refused channel ends the parse before its set is stored, so the collector's table stays
    // empty.
    EXPECT_EQ(collector.nonMinimumPhaseTable.empty(), !c.usable);
  }
}

}  // namespace

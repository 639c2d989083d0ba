// tavro-make-filters and tavro-filterinfo (and tavro-render where built), run
// as programs on files in a temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace fs = std::filesystem;

namespace {

struct Output {
  int status;
  std::string text;
};

Output RunTool(const std::string& command) {
  Output out{-1, {}};
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.text.append(buffer, n);
  const int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string Quote(const fs::path& path) { return "'" + path.string() + "'"; }

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavro-tools-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  nlohmann::json Info(const fs::path& file, int expectedStatus) {
    const Output out = RunTool(std::string(TAVRO_FILTERINFO) + " " + Quote(file) + " --json --coefficients");
    EXPECT_EQ(out.status, expectedStatus) << out.text;
    return nlohmann::json::parse(out.text, nullptr, false);
  }
  fs::path dir_;
};

std::string OneSet(const std::string& topology, const std::string& taps, int tapCount) {
  return "<Tavro><Kesta><Channel Number=\"2\"><Coefficients Topology=\"" + topology +
         "\" Fs=\"48000\" MinPhase=\"1\"><FIR NbrOfTaps=\"" + std::to_string(tapCount) + "\"><taps>" + taps +
         "</taps></FIR><IIR NbrOfSections=\"1\"><section>0.5 0.25 1 0 9</section></IIR></Coefficients>"
         "</Channel></Kesta></Tavro>";
}

TEST_F(Tools, FilterInfoReportsResultsValuesAndAbsentTexts) {
  nlohmann::json info = Info(Write("lists.xml", OneSet("fiir", "0.1 \n 0.2 0.3", 3)), 0);
  ASSERT_FALSE(info.is_discarded());
  EXPECT_EQ(info["resultName"], "Ok");
  EXPECT_TRUE(info["projectName"].is_null());
  EXPECT_TRUE(info["technology"].is_null());
  EXPECT_EQ(info["channelCount"], 0);
  EXPECT_EQ(info["channels"][0]["key"], 1);
  EXPECT_TRUE(info["channels"][0]["name"].is_null());
  EXPECT_EQ(info["sets"][0]["taps"], nlohmann::json::parse("[0.1, 0.2, 0.2]"));
  EXPECT_EQ(info["sets"][0]["sections"], nlohmann::json::parse("[[0.5, 0.25, 1, 0]]"));
  EXPECT_EQ(info["phaseKinds"], nlohmann::json::parse(R"({"nonMinimum": false, "minimum": true})"));

  const struct {
    std::string text;
    int result;
    const char* name;
  } failures[] = {
      {OneSet("FIR", "1", 1), 11, "BadTopology"},
      {OneSet("FIIR", "[1 2 3 4 5]", 6), 7, "TapCountMismatch"},
      {"<Tavro><Kesta ProjectName=\"x\"/></Tavro>", 10, "MissingChannel"},
      {"not xml", 1, "XmlSyntaxError"},
  };
  for (const auto& f : failures) {
    info = Info(Write("bad.xml", f.text), f.result);
    EXPECT_EQ(info["result"], f.result);
    EXPECT_EQ(info["resultName"], f.name);
  }
  EXPECT_EQ(RunTool(std::string(TAVRO_FILTERINFO) + " " + Quote(dir_ / "absent.xml")).status, 66);
  EXPECT_EQ(RunTool(std::string(TAVRO_FILTERINFO)).status, 64);
}

TEST_F(Tools, ExampleFiltersAreValidAndComplete) {
  ASSERT_EQ(RunTool(std::string(TAVRO_MAKE_FILTERS) + " " + Quote(dir_)).status, 0);
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    SCOPED_TRACE(entry.path().string());
    ++files;
    const nlohmann::json info = Info(entry.path(), 0);
    ASSERT_FALSE(info.is_discarded());
    EXPECT_EQ(info["sampleRates"], nlohmann::json::parse("[44100, 48000, 88200, 96000]"));
    EXPECT_EQ(info["phaseKinds"], nlohmann::json::parse(R"({"nonMinimum": true, "minimum": true})"));
    EXPECT_EQ(info["channels"].size(), info["channelCount"].get<size_t>());
    EXPECT_EQ(info["sets"].size(), 8 * info["channelCount"].get<size_t>());
  }
  EXPECT_EQ(files, 3u);
}

}  // namespace

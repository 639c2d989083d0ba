/*
 * Reads parametric-EQ text into an Equaliser and turns each band into a normalised biquad.
 * ParseEqualiser splits the text into lines, keeps only Filter and Preamp lines, and splits what
 * follows the colon into whitespace-separated words. Preamp values are summed, while filter words
 * go to ParseFilter, which reads an optional ON/OFF, the type, a shelf's optional slope and then
 * key/value pairs into a Band. Design is called separately for each band at each sample rate it
 * must run at, and BandTypeName gives the short name used in messages.
 */
#include "Peq.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace tavro::import {

namespace {

constexpr double kPi = 3.14159265358979323846;

std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Accepts only text that strtod consumes entirely and that is finite: "12" and "-5.0" pass, while
// "12dB", "", "inf" and "nan" fail.
bool Number(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  return *end == '\0' && std::isfinite(value);
}

// "12dB" or "12" followed by "dB": a shelf's slope in dB per octave.
bool Slope(const std::vector<std::string>& words, size_t& at, double& slope) {
  // Moves `at` past one word ("12dB") or two ("12", "dB"). ParseFilter passes a copy, so a failed
  // read leaves its position where it was.
  if (at >= words.size()) return false;
  std::string word = Upper(words[at]);
  // The size must exceed 2, so a lone "dB" is not read as an empty number.
  const bool unitAttached = word.size() > 2 && word.compare(word.size() - 2, 2, "DB") == 0;
  if (unitAttached) word.resize(word.size() - 2);
  if (!Number(word, slope)) return false;
  if (!unitAttached) {
    if (at + 1 >= words.size() || Upper(words[at + 1]) != "DB") return false;
    ++at;
  }
  ++at;
  return slope > 0;
}

struct TypeName {
  const char* name;
  BandType type;
};
// Several spellings map to one type; each upper-cased word is compared with every entry.
constexpr TypeName kTypes[] = {
    {"PK", BandType::Peaking},    {"PEQ", BandType::Peaking},   {"LS", BandType::LowShelf},
    {"LSC", BandType::LowShelf},  {"LSQ", BandType::LowShelf},  {"HS", BandType::HighShelf},
    {"HSC", BandType::HighShelf}, {"HSQ", BandType::HighShelf}, {"LP", BandType::LowPass},
    {"LPQ", BandType::LowPass},   {"HP", BandType::HighPass},   {"HPQ", BandType::HighPass},
    {"NO", BandType::Notch},      {"AP", BandType::AllPass},
};

// One "Filter N: ON TYPE ..." line without its "Filter N:" part; false with a reason.
bool ParseFilter(const std::vector<std::string>& words, Band& band, bool& skip, std::string& reason) {
  // ON is optional, and OFF marks the band as parsed but skipped.
  skip = false;
  size_t at = 0;
  if (at < words.size() && (Upper(words[at]) == "ON" || Upper(words[at]) == "OFF")) {
    skip = Upper(words[at]) == "OFF";
    ++at;
  }
  // A line with no type word, or with None, is skipped without error.
  if (at >= words.size() || Upper(words[at]) == "NONE") {
    skip = true;
    return true;
  }
  const std::string type = Upper(words[at++]);
  bool known = false;
  for (const TypeName& t : kTypes)
    if (type == t.name) band.type = t.type, known = true;
  if (!known) {
    reason = "unknown filter type " + words[at - 1] + " (use PK, LS, HS, LP, HP, NO or AP)";
    return false;
  }
  const bool shelf = band.type == BandType::LowShelf || band.type == BandType::HighShelf;
  // Defaults are set before the keys are read, so a later Q or BW replaces them.
  band.q = band.type == BandType::Notch ? 30.0 : 0.7071067811865476;
  double slope = 0;
  // A slope is tried only right after a shelf's type. When that word is not a slope, `at` stays
  // put and the word is read as a key such as "Fc".
  if (shelf) {
    size_t probe = at;
    if (Slope(words, probe, slope)) at = probe;
  }
  bool haveFrequency = false, haveGain = false, haveWidth = false;
  // Keys may come in any order. A repeated key overwrites the earlier value, and of Q and BW the
  // one read last sets the width.
  while (at < words.size()) {
    const std::string key = Upper(words[at++]);
    double value;
    if (key == "FC") {
      if (at >= words.size() || !Number(words[at], value) || value <= 0) {
        reason = "Fc needs a frequency";
        return false;
      }
      ++at;
      // The unit is optional: "8 kHz" gives 8000 and "80 Hz" or a bare "80" gives 80.
      if (at < words.size() && Upper(words[at]) == "KHZ") value *= 1000.0, ++at;
      else if (at < words.size() && Upper(words[at]) == "HZ") ++at;
      band.frequency = value;
      haveFrequency = true;
    } else if (key == "GAIN") {
      // A gain of 0 is accepted; only magnitudes above 60 dB are refused.
      if (at >= words.size() || !Number(words[at], value) || std::fabs(value) > 60) {
        reason = "Gain needs a value in dB (at most 60)";
        return false;
      }
      ++at;
      if (at < words.size() && Upper(words[at]) == "DB") ++at;
      band.gainDb = value;
      haveGain = true;
    } else if (key == "Q") {
      // Q must lie in (0, 1000].
      if (at >= words.size() || !Number(words[at], value) || value <= 0 || value > 1000) {
        reason = "Q needs a value above 0";
        return false;
      }
      ++at;
      band.q = value;
      haveWidth = true;
    } else if (key == "BW") {
      if (at < words.size() && Upper(words[at]) == "OCT") ++at;
      if (at >= words.size() || !Number(words[at], value) || value <= 0 || value > 10) {
        reason = "BW Oct needs a bandwidth in octaves above 0";
        return false;
      }
      ++at;
      // The width in octaves between the half-gain points, as Q.
      const double ratio = std::pow(2.0, value);
      // For example, BW 1 gives ratio 2 and Q = 1.414, and BW 0.1 gives ratio 1.0718 and Q of
      // about 14.42.
      band.q = std::sqrt(ratio) / (ratio - 1.0);
      haveWidth = true;
    } else {
      reason = "unexpected " + words[at - 1];
      return false;
    }
  }
  if (!haveFrequency) {
    reason = "no Fc";
    return false;
  }
  // LP, HP, NO and AP need no gain; theirs stays at the Band default of 0 dB.
  const bool needsGain = band.type == BandType::Peaking || shelf;
  if (needsGain && !haveGain) {
    reason = "no Gain";
    return false;
  }
  if (band.type == BandType::Peaking && !haveWidth) {
    reason = "no Q or BW";
    return false;
  }
  // The slope is used only when no Q or BW was given. LS 12dB gives s = 1 and Q = 0.7071, and a
  // steeper slope is clamped to s = 1. A 6 dB slope with 6 dB gain gives s = 0.5 and a = 1.4125,
  // so Q = 1/sqrt(2.1204 + 2), about 0.493.
  if (shelf && slope > 0 && !haveWidth) {
    // Slope S (1 = 12 dB per octave) as Q, as the cookbook relates them.
    const double s = std::min(slope / 12.0, 1.0), a = std::pow(10.0, band.gainDb / 40.0);
    band.q = 1.0 / std::sqrt((a + 1.0 / a) * (1.0 / s - 1.0) + 2.0);
  }
  return true;
}

}  // namespace

bool ParseEqualiser(const std::string& text, Equaliser& equaliser, std::string& error) {
  // The equaliser is cleared first, so nothing carries over between calls. After a failure it
  // holds the bands read before the bad line.
  equaliser = Equaliser{};
  std::istringstream lines(text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) {
    // Strips the carriage return of CRLF files so the last word reads cleanly.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    // A line without a colon gets an empty head and is skipped at the next test, before the substr
    // below uses the colon's position.
    std::string head = colon == std::string::npos ? "" : line.substr(0, colon);
    std::istringstream headWords(head);
    std::string first;
    headWords >> first;
    first = Upper(first);
    // The match is case-insensitive; "filter 3:" gives "FILTER".
    if (first != "FILTER" && first != "PREAMP") continue;
    std::istringstream rest(line.substr(colon + 1));
    std::vector<std::string> words;
    for (std::string word; rest >> word;) words.push_back(word);
    const std::string where = "line " + std::to_string(number) + ": ";
    if (first == "PREAMP") {
      std::string value = words.empty() ? "" : words[0];
      // Accepts "-6dB" as one word or "-6" followed by other words; only the first word after the
      // colon is read.
      if (Upper(value).size() > 2 && Upper(value).compare(value.size() - 2, 2, "DB") == 0) value.resize(value.size() - 2);
      double db;
      if (!Number(value, db) || std::fabs(db) > 60) {
        error = where + "Preamp needs a gain in dB";
        return false;
      }
      // Several Preamp lines add up: -3 and -2 give -5 dB.
      equaliser.preampDb += db;
      continue;
    }
    Band band;
    // The line number is kept for warnings given later, when Design drops the band at some rate.
    band.line = number;
    bool skip;
    std::string reason;
    if (!ParseFilter(words, band, skip, reason)) {
      error = where + reason;
      return false;
    }
    if (!skip) equaliser.bands.push_back(band);
  }
  return true;
}

std::optional<Biquad> Design(const Band& band, double sampleRate) {
  // The negated test also rejects a NaN frequency. A 30 kHz band at 44100 Hz, whose Nyquist
  // frequency is 22050 Hz, gives nothing.
  if (!(band.frequency > 0 && band.frequency < 0.5 * sampleRate)) return std::nullopt;
  const double w0 = 2.0 * kPi * band.frequency / sampleRate;
  const double cosine = std::cos(w0), alpha = std::sin(w0) / (2.0 * band.q);
  // The amplitude is the square root of the linear gain: 6 dB gives a of about 1.413. Only the
  // peaking and shelf cases use it.
  const double a = std::pow(10.0, band.gainDb / 40.0);
  double b0, b1, b2, a0, a1, a2;
  switch (band.type) {
    case BandType::Peaking:
      b0 = 1 + alpha * a, b1 = -2 * cosine, b2 = 1 - alpha * a;
      a0 = 1 + alpha / a, a1 = -2 * cosine, a2 = 1 - alpha / a;
      break;
    case BandType::LowShelf: {
      const double root = 2 * std::sqrt(a) * alpha;
      b0 = a * ((a + 1) - (a - 1) * cosine + root);
      b1 = 2 * a * ((a - 1) - (a + 1) * cosine);
      b2 = a * ((a + 1) - (a - 1) * cosine - root);
      a0 = (a + 1) + (a - 1) * cosine + root;
      a1 = -2 * ((a - 1) + (a + 1) * cosine);
      a2 = (a + 1) + (a - 1) * cosine - root;
      break;
    }
    case BandType::HighShelf: {
      const double root = 2 * std::sqrt(a) * alpha;
      b0 = a * ((a + 1) + (a - 1) * cosine + root);
      b1 = -2 * a * ((a - 1) + (a + 1) * cosine);
      b2 = a * ((a + 1) + (a - 1) * cosine - root);
      a0 = (a + 1) - (a - 1) * cosine + root;
      a1 = 2 * ((a - 1) - (a + 1) * cosine);
      a2 = (a + 1) - (a - 1) * cosine - root;
      break;
    }
    case BandType::LowPass:
      b0 = (1 - cosine) / 2, b1 = 1 - cosine, b2 = (1 - cosine) / 2;
      a0 = 1 + alpha, a1 = -2 * cosine, a2 = 1 - alpha;
      break;
    case BandType::HighPass:
      b0 = (1 + cosine) / 2, b1 = -(1 + cosine), b2 = (1 + cosine) / 2;
      a0 = 1 + alpha, a1 = -2 * cosine, a2 = 1 - alpha;
      break;
    case BandType::Notch:
      b0 = 1, b1 = -2 * cosine, b2 = 1;
      a0 = 1 + alpha, a1 = -2 * cosine, a2 = 1 - alpha;
      break;
    case BandType::AllPass:
      b0 = 1 - alpha, b1 = -2 * cosine, b2 = 1 + alpha;
      a0 = 1 + alpha, a1 = -2 * cosine, a2 = 1 - alpha;
      break;
    default:
      return std::nullopt;
  }
  // Dividing by a0 makes the leading feedback coefficient 1, which the Biquad form assumes.
  return Biquad{b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

const char* BandTypeName(BandType type) {
  switch (type) {
    case BandType::Peaking: return "PK";
    case BandType::LowShelf: return "LS";
    case BandType::HighShelf: return "HS";
    case BandType::LowPass: return "LP";
    case BandType::HighPass: return "HP";
    case BandType::Notch: return "NO";
    case BandType::AllPass: return "AP";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

}  // namespace tavro::import

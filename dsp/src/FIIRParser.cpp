#include "tavro/parser/FIIR.h"

#include "ParserInternal.h"
#include "tavro/input/XmlNesting.h"

#include <rapidxml/rapidxml.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <new>
#include <strings.h>
#include <vector>

namespace tavro::parser::FIIR {

const char* ResultName(EResult result) noexcept {
  switch (result) {
    case EResult::Ok: return "Ok";
    case EResult::XmlSyntaxError: return "XmlSyntaxError";
    case EResult::MissingRoot: return "MissingRoot";
    case EResult::MissingKesta: return "MissingKesta";
    case EResult::MissingFir: return "MissingFir";
    case EResult::MissingIir: return "MissingIir";
    case EResult::MissingSectionCount: return "MissingSectionCount";
    case EResult::TapCountMismatch: return "TapCountMismatch";
    case EResult::SectionMismatch: return "SectionMismatch";
    case EResult::MissingChannel: return "MissingChannel";
    case EResult::BadTopology: return "BadTopology";
    case EResult::Rejected: return "Rejected";
    case EResult::OutOfMemory: return "OutOfMemory";
  }
  return "Unknown";
}

bool IFIIRCallback::OnChannel(int32_t, const char*, int32_t, float, float, float) { return false; }

bool IFIIRCallback::OnCoefficients(int32_t, int32_t, bool, const float*, unsigned, const float*,
                                   unsigned) {
  return false;
}

namespace {

using Node = rapidxml::xml_node<char>;

// Numbers are read in the C locale whatever the process locale is: a filter
// written with "." must not read as 0 under a locale with a decimal comma.
locale_t CLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// atof in the C locale.
double ReadDecimal(const char* text) { return strtod_l(text, nullptr, CLocale()); }

// atoi in the C locale; values beyond the int range saturate (atoi's
// behaviour there is undefined).
int32_t ReadInteger(const char* text) {
  long value = strtol_l(text, nullptr, 10, CLocale());
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

const char* AttributeText(const Node* node, const char* name) {
  const auto* attribute = node->first_attribute(name);
  return attribute ? attribute->value() : nullptr;
}

int32_t IntegerAttribute(const Node* node, const char* name) {
  const char* text = AttributeText(node, name);
  return text ? ReadInteger(text) : 0;
}

float FloatAttribute(const Node* node, const char* name) {
  const char* text = AttributeText(node, name);
  return text ? static_cast<float>(ReadDecimal(text)) : 0.0f;
}

// The element's text: its first child node when that is text, exactly as written.
const char* ElementText(const Node* node) {
  const Node* child = node->first_node();
  if (child && (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata))
    return child->value();
  return "";
}

const Node* NextElement(const Node* node) {
  for (node = node->next_sibling(); node; node = node->next_sibling())
    if (node->type() == rapidxml::node_element) return node;
  return nullptr;
}

bool IsSeparator(char c) { return c == '[' || c == ']' || c == ' '; }

// Reads up to `wanted` values of a number list into `values`. Tokens are cut at
// '[', ']' and ' ' only; each token is read as a decimal from its first
// character over the rest of the text, as strtod reads it. Returns the count.
size_t ReadNumberList(const char* text, float* values, size_t wanted) {
  size_t count = 0;
  const char* p = text;
  while (count < wanted) {
    while (*p && IsSeparator(*p)) ++p;
    if (!*p) break;
    values[count++] = static_cast<float>(ReadDecimal(p));
    while (*p && !IsSeparator(*p)) ++p;
  }
  return count;
}

// Working buffers of the reader: grown when a larger set needs them, freed
// when the parse ends.
struct Buffer {
  std::unique_ptr<float[]> data;
  size_t capacity = 0;

  bool Reserve(size_t count) {
    if (data && count <= capacity) return true;
    if (count == 0) return false;  // no buffer can exist for an empty first set
    data.reset(new (std::nothrow) float[count]);
    capacity = data ? count : 0;
    return data != nullptr;
  }
};

class Reader {
 public:
  explicit Reader(IFIIRCallback& callback) : callback_(callback) {}

  EResult Run(char* text, unsigned wanted) {
    rapidxml::xml_document<char> document;
    try {
      document.parse<rapidxml::parse_default>(text);
    } catch (const rapidxml::parse_error&) {
      return EResult::XmlSyntaxError;
    }
    const Node* root = document.first_node("Tavro");
    if (!root) return EResult::MissingRoot;
    const Node* kesta = root->first_node("Kesta");
    if (!kesta) return EResult::MissingKesta;
    const int32_t channelCount = IntegerAttribute(kesta, "ChannelCount");

    if (wanted & WantHeader) {
      if (!callback_.OnHeader(AttributeText(kesta, "ProjectName"), AttributeText(kesta, "Technology"),
                              channelCount, AttributeText(kesta, "CreationDate"),
                              AttributeText(kesta, "FileName"),
                              AttributeText(kesta, "NumberRepresentation")))
        return EResult::Rejected;
    }

    const Node* channel = kesta->first_node("Channel");
    if (!channel) return EResult::MissingChannel;
    for (int32_t index = 0; channel; channel = NextElement(channel), ++index) {
      if (wanted & WantChannels) {
        const char* name = AttributeText(channel, "Name");
        if (!callback_.OnChannel(index, name, IntegerAttribute(channel, "Number"),
                                 FloatAttribute(channel, "GaindB"), FloatAttribute(channel, "Delayms"),
                                 FloatAttribute(channel, "MaxFilterGaindB")))
          return EResult::Rejected;
      }
      if (wanted & WantCoefficients) {
        for (const Node* set = channel->first_node("Coefficients"); set; set = NextElement(set)) {
          EResult result = ReadCoefficientSet(index, set);
          if (result != EResult::Ok) return result;
        }
      }
    }
    return EResult::Ok;
  }

 private:
  EResult ReadCoefficientSet(int32_t channelIndex, const Node* set) {
    const char* topology = AttributeText(set, "Topology");
    if (!topology || strncasecmp(topology, "FIIR", 4) != 0) return EResult::BadTopology;
    const int32_t sampleRate = IntegerAttribute(set, "Fs");
    const bool minPhase = IntegerAttribute(set, "MinPhase") != 0;

    const Node* fir = set->first_node("FIR");
    if (!fir) return EResult::MissingFir;
    const int32_t tapCount = IntegerAttribute(fir, "NbrOfTaps");
    const Node* tapsNode = fir->first_node("taps");
    if (!tapsNode) return EResult::MissingFir;
    const char* tapsText = ElementText(tapsNode);
    // Each value needs at least one character of text, so a count beyond the
    // text's length (or a negative one) can never be met: reject it before
    // allocating anything for it.
    if (tapCount < 0 || static_cast<size_t>(tapCount) > strlen(tapsText))
      return EResult::TapCountMismatch;
    if (!taps_.Reserve(static_cast<size_t>(tapCount))) return EResult::OutOfMemory;
    if (ReadNumberList(tapsText, taps_.data.get(), tapCount) < static_cast<size_t>(tapCount))
      return EResult::TapCountMismatch;

    const Node* iir = set->first_node("IIR");
    if (!iir) return EResult::MissingIir;
    const int32_t sectionCount = IntegerAttribute(iir, "NbrOfSections");
    if (sectionCount == 0) return EResult::MissingSectionCount;
    if (sectionCount < 0) return EResult::SectionMismatch;
    size_t found = 0;
    for (const Node* s = iir->first_node("section"); s && found <= static_cast<size_t>(sectionCount);
         s = NextElement(s))
      ++found;
    if (found != static_cast<size_t>(sectionCount)) return EResult::SectionMismatch;
    if (!sections_.Reserve(static_cast<size_t>(sectionCount) * 4)) return EResult::OutOfMemory;
    float* out = sections_.data.get();
    for (const Node* s = iir->first_node("section"); s; s = NextElement(s), out += 4)
      if (ReadNumberList(ElementText(s), out, 4) < 4) return EResult::SectionMismatch;

    if (!callback_.OnCoefficients(channelIndex, sampleRate, minPhase, taps_.data.get(),
                                  static_cast<unsigned>(tapCount), sections_.data.get(),
                                  static_cast<unsigned>(sectionCount)))
      return EResult::Rejected;
    return EResult::Ok;
  }

  IFIIRCallback& callback_;
  Buffer taps_;
  Buffer sections_;
};

}  // namespace

namespace {

EResult ParseWanted(char* text, size_t length, unsigned wanted, IFIIRCallback& callback) {
  // rapidxml descends one call per element level: a file nested far deeper
  // than any real one would overflow the stack. It is not well-formed for us.
  if (!input::XmlNestingWithin(text, length)) return EResult::XmlSyntaxError;
  try {
    Reader reader(callback);
    return reader.Run(text, wanted);
  } catch (const std::bad_alloc&) {
    return EResult::OutOfMemory;
  }
}

}  // namespace

EResult ParseOwnedText(char* text, size_t length, IFIIRCallback& callback) {
  const unsigned wanted = callback.GetWantedParts();
  return ParseWanted(text, length, wanted, callback);
}

EResult Parse(const char* text, IFIIRCallback& callback) {
  if (!text) text = "";
  const unsigned wanted = callback.GetWantedParts();
  std::vector<char> copy;
  try {
    copy.assign(text, text + strlen(text) + 1);
  } catch (const std::bad_alloc&) {
    return EResult::OutOfMemory;
  }
  return ParseWanted(copy.data(), copy.size() - 1, wanted, callback);
}

}  // namespace tavro::parser::FIIR

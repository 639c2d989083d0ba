// libFuzzer target for the filter-file reader: any bytes must give a result
// code, never a crash, an overread or a leak; every array handed to the
// callback must be readable over the length it claims.
#include "tavro/filter/FilterFile.h"
#include "tavro/parser/FIIR.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
struct Toucher : tavro::filter::CFilterInfo {
  bool OnCoefficients(int32_t index, int32_t rate, bool minPhase, const float* taps, unsigned tapCount,
                      const float* sections, unsigned sectionCount) override {
    for (unsigned i = 0; i < tapCount; ++i) sum += taps[i];
    for (unsigned i = 0; i < sectionCount * 4; ++i) sum += sections[i];
    return CFilterInfo::OnCoefficients(index, rate, minPhase, taps, tapCount, sections, sectionCount);
  }
  double sum = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Toucher callback;
  const auto result = tavro::parser::FIIR::Parse(text.c_str(), callback);
  if (static_cast<int>(result) < 0 || static_cast<int>(result) > 13 || static_cast<int>(result) == 8) __builtin_trap();
  return 0;
}

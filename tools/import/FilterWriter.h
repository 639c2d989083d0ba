#pragma once
// Writes a filter file in the format the controller reads: a Tavro root, the
// Kesta header, one Channel per output channel with one FIIR coefficient set
// per rate and phase kind. Taps are written as the shortest decimal that
// reads back as the same 32-bit float, separated by single spaces (the
// reader splits lists at spaces and brackets only). Every set carries at
// least one IIR section (the format requires one; an all-zero section is
// dropped when the filter is finalised). Threading: no state; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tavro::import {

struct CoefficientSet {
  uint32_t sampleRate = 0;
  bool minimumPhase = false;
  std::vector<float> taps;
  std::vector<std::array<float, 4>> sections;  ///< a1, a2, b0, b1; empty: one all-zero section
};

struct FilterChannel {
  std::string name;
  int number = 1;  ///< 1-based output channel
  float gainDb = 0, delayMs = 0, maxFilterGainDb = 0;
  std::vector<CoefficientSet> sets;
};

struct FilterDocument {
  std::string projectName, technology, creationDate, fileName;
  std::vector<FilterChannel> channels;
};

/// What of the document is not a finite number ("channel Left: a tap at
/// 48000 Hz"), or empty when every value is: a file with one would be refused
/// by the reader, so none is written.
std::string NonFiniteValue(const FilterDocument& document);

/// The document as text.
std::string FilterFileText(const FilterDocument& document);

/// Writes the document under a temporary name beside `path` and renames it
/// into place, so an existing file is replaced whole or not at all.
bool WriteFilterFile(const std::string& path, const FilterDocument& document, std::string& error);

}  // namespace tavro::import

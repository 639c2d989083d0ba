#pragma once
// Parametric EQ as room-correction and EQ programs write it as text, one
// filter a line:
//
//   Preamp: -6 dB
//   Filter 1: ON PK Fc 63.5 Hz Gain -5.0 dB Q 4.00
//   Filter 2: ON LS 12dB Fc 80 Hz Gain 3 dB
//   Filter 3: ON HSC Fc 8 kHz Gain -2 dB Q 0.7
//   Filter 4: ON NO Fc 50 Hz BW Oct 0.1
//   Filter 5: OFF PK Fc 1000 Hz Gain 3 dB Q 1      (skipped)
//   Filter 6: ON None                              (skipped)
//
// Types: PK (peaking), LS/HS (shelves; also LSC/HSC/LSQ/HSQ), LP/HP (also
// LPQ/HPQ), NO (notch), AP (all-pass). Width as Q or as "BW Oct N"; a
// shelf's slope as "N dB" after its type (12 dB per octave is the steepest
// monotonic shelf, Q 0.707). Defaults when no width is given: Q 0.7071 for
// shelves, LP, HP and AP, Q 30 for NO. A shelf's Fc is the frequency where
// it has half its gain in dB. Lines that start with neither "Filter" nor
// "Preamp" (a program's header, notes) are ignored; a filter line that does
// not read is an error that names the line.
//
// Every filter becomes a biquad by the standard cookbook formulas, designed
// at the rate it is to run at. Threading: no state; any thread.

#include <optional>
#include <string>
#include <vector>

namespace tavro::import {

enum class BandType { Peaking, LowShelf, HighShelf, LowPass, HighPass, Notch, AllPass };

struct Band {
  BandType type = BandType::Peaking;
  double frequency = 1000.0;  ///< Hz
  double gainDb = 0.0;
  double q = 0.7071067811865476;
  int line = 0;  ///< where it stood in the text (1 = first line)
};

struct Equaliser {
  double preampDb = 0.0;
  std::vector<Band> bands;  ///< in file order; they run one after another
};

/// Reads the text of an EQ file. On failure returns false with the reason
/// (naming the line) in `error`.
bool ParseEqualiser(const std::string& text, Equaliser& equaliser, std::string& error);

/// Normalised biquad: y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

/// The band's biquad at `sampleRate`; nothing when its frequency is not
/// below the rate's Nyquist frequency.
std::optional<Biquad> Design(const Band& band, double sampleRate);

const char* BandTypeName(BandType type);

}  // namespace tavro::import

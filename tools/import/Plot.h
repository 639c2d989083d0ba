#pragma once
// The picture tavro-import draws with --plot (PLplot): magnitude and group
// delay of every channel at one rate, what was given (dashed) and what was
// written (solid; the minimum-phase set's group delay dotted). PNG or SVG by
// the file's name. Threading: one plot at a time (PLplot keeps global state).

#include <string>
#include <vector>

namespace tavro::import {

struct PlotCurve {
  std::string label;
  std::vector<double> frequencies, magnitudeDb, groupDelay;  ///< Hz, dB, s
};

struct PlotChannel {
  std::string name;
  PlotCurve input, result, minimumPhase;
};

enum class PlotFormat { Png, Svg };

/// Draws the channels into `path`; false with `error` set when it cannot.
bool DrawPlot(const std::string& path, PlotFormat format, const std::string& title,
              const std::vector<PlotChannel>& channels, std::string& error);

}  // namespace tavro::import

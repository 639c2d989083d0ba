/*
 * Draws the magnitude and group delay of each channel's input, result and minimum-phase curves on
 * one page with PLplot, into a temporary file that replaces `path` only when drawing produced a
 * non-empty file. DrawPlot first checks that the temporary file can be created, then derives both
 * y ranges from all the curves and sets up colour map 0. It then draws the magnitude panel, the
 * group-delay panel and one shared legend, using Panel to place and frame each panel and Line to
 * draw each curve. PLplot keeps its device state globally, so the calls from plsdev to plend must
 * run in this order on one thread.
 */
#include "Plot.h"

#include <plplot.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavro::import {

namespace {

// Colour map 0 entries: 0 background, 1 axes and text, 2.. one per channel,
// then a lighter one per channel, then the grid.
constexpr int kChannelColours[][3] = {{31, 119, 180}, {214, 39, 40},  {44, 160, 44},  {148, 103, 189},
                                      {255, 127, 14}, {23, 190, 207}, {140, 86, 75},  {227, 119, 194},
                                      {127, 127, 127}, {188, 189, 34}};
// Ten channel colours, so kGrid is 2 + 20 = 22: after the background, the axis colour, 10 channel
// colours and 10 tints.
constexpr int kColourCount = int(sizeof kChannelColours / sizeof kChannelColours[0]);
constexpr int kGrid = 2 + 2 * kColourCount;

// Draws the points of a curve whose values are finite, in unbroken runs.
void Line(const std::vector<double>& frequencies, const std::vector<double>& values, double low, double high) {
  // x is kept as log10 of the frequency, matching the window that Panel sets.
  std::vector<PLFLT> x, y;
  auto flush = [&] {
    if (x.size() > 1) plline(PLINT(x.size()), x.data(), y.data());
    x.clear();
    y.clear();
  };
  for (size_t i = 0; i < frequencies.size() && i < values.size(); ++i) {
    // A non-finite value ends the current run. A run of a single point draws nothing, since plline
    // needs two.
    if (!std::isfinite(values[i])) {
      flush();
      continue;
    }
    x.push_back(std::log10(frequencies[i]));
    // Clamping pins values outside the panel's range to its edge, so they do not run off the
    // panel.
    y.push_back(std::clamp(values[i], low, high));
  }
  flush();
}

// One panel: its place on the page (bottom to top, as a share of the
// page), a logarithmic frequency axis, a grid, and its labels.
void Panel(double from, double to, double low, double high, double bottom, double top, double yStep,
           const char* xLabel, const char* yLabel, const char* title) {
  // Every panel spans 0.08 to 0.70 of the page's width, which leaves the right side for the
  // legend.
  plvpor(0.08, 0.70, from, to);
  plwind(low, high, bottom, top);
  plcol0(kGrid);
  // The light grid is drawn first, and the dark box and labels are drawn over it.
  plbox("g", 0, 0, "g", yStep, 0);
  plcol0(1);
  // With yStep 0, PLplot chooses the y ticks itself and no minor ticks are asked for; with a step,
  // three minor intervals are drawn per step.
  plbox("bclnst", 0, 0, "bcnstv", yStep, yStep > 0 ? 3 : 0);
  pllab(xLabel, yLabel, title);
}

}  // namespace

bool DrawPlot(const std::string& path, PlotFormat format, const std::string& title,
              const std::vector<PlotChannel>& channels, std::string& error) {
  // Drawn under a temporary name beside the picture and renamed when done.
  const std::string temporary = path + ".partial-" + std::to_string(::getpid());
  // Checks before any PLplot setup that the temporary file can be created, so the user gets a
  // plain error instead of a failed drawing.
  if (FILE* probe = std::fopen(temporary.c_str(), "wb")) {
    std::fclose(probe);
  } else {
    error = "cannot create " + path;
    return false;
  }
  // The ranges: magnitude from the curves (at most 60 dB down), group delay
  // from the written sets without the spikes of their notches.
  double top = -1e9, bottom = 1e9;
  std::vector<double> delays;
  for (const PlotChannel& channel : channels)
    for (const PlotCurve* curve : {&channel.input, &channel.result, &channel.minimumPhase}) {
      for (double m : curve->magnitudeDb)
        if (std::isfinite(m)) top = std::max(top, m), bottom = std::min(bottom, m);
      if (curve != &channel.input)
        for (double d : curve->groupDelay)
          if (std::isfinite(d)) delays.push_back(d * 1000.0);
    }
  // With no finite magnitude at all, the range starts as 0 to -1 before the rounding below.
  if (top < bottom) top = 0, bottom = -1;
  // The range gets 3 dB of headroom and is rounded outward to 6 dB steps, spanning at most 60 dB.
  // For example, top 4.2 becomes 12, and bottom -20 becomes -24, which is kept because it lies
  // above 12 - 60 = -48.
  top = std::ceil((top + 3.0) / 6.0) * 6.0;
  bottom = std::max(std::floor((bottom - 3.0) / 6.0) * 6.0, top - 60.0);
  std::sort(delays.begin(), delays.end());
  // About 2 % of the delays are ignored at each end, for example indices 20 and 979 of 1000. The
  // lower bound is never above 0 ms.
  double earliest = delays.empty() ? 0.0 : std::min(0.0, delays[delays.size() / 50]);
  double latest = delays.empty() ? 1.0 : delays[delays.size() - 1 - delays.size() / 50];
  // The margin is 15 % of the span plus 0.1 ms. It is added below only when the range goes
  // negative, and always added above.
  const double margin = 0.15 * (latest - earliest) + 0.1;
  earliest -= earliest < 0 ? margin : 0.0;
  latest += margin;
  // The frequency axis runs from 20 Hz to 20 kHz in log10 units.
  const double low = std::log10(20.0), high = std::log10(20000.0);

  plsdev(format == PlotFormat::Png ? "pngcairo" : "svgcairo");
  plsfnam(temporary.c_str());
  plsetopt("geometry", "1280x960");
  plscolbg(255, 255, 255);
  // The map has kGrid + 1 entries, so kGrid is its last index.
  plscmap0n(kGrid + 1);
  plscol0(kGrid, 215, 215, 215);
  plscol0(1, 40, 40, 40);
  for (int c = 0; c < kColourCount; ++c) {
    const int* rgb = kChannelColours[c];
    plscol0(2 + c, rgb[0], rgb[1], rgb[2]);
    // The input: the same colour, lighter, drawn wide underneath.
    plscol0(2 + kColourCount + c, 255 - (255 - rgb[0]) * 2 / 5, 255 - (255 - rgb[1]) * 2 / 5, 255 - (255 - rgb[2]) * 2 / 5);
  }
  plinit();
  plschr(0, 0.75);
  pladv(0);

  // Magnitude.
  Panel(0.56, 0.93, low, high, bottom, top, 6, "", "magnitude (dB)", title.c_str());
  std::vector<PLINT> options, colours, styles;
  std::vector<PLFLT> widths;
  std::vector<std::string> labels;
  for (size_t c = 0; c < channels.size(); ++c) {
    // Channels past the tenth reuse the colours from the start: the eleventh looks like the first.
    const int colour = 2 + int(c % kColourCount), tint = colour + kColourCount;
    plcol0(tint);
    plwidth(4.0);
    Line(channels[c].input.frequencies, channels[c].input.magnitudeDb, bottom, top);
    plcol0(colour);
    plwidth(1.2);
    Line(channels[c].result.frequencies, channels[c].result.magnitudeDb, bottom, top);
    // Legend entries are gathered here for both panels, three per channel. The minimum-phase entry
    // is dashed (style 2) even though that curve is drawn only in the group-delay panel.
    for (const auto& [label, style] : {std::pair{channels[c].input.label, 0}, std::pair{channels[c].result.label, 1},
                                       std::pair{channels[c].minimumPhase.label, 2}}) {
      options.push_back(PL_LEGEND_LINE);
      colours.push_back(style == 0 ? tint : colour);
      styles.push_back(style == 2 ? 2 : 1);
      widths.push_back(style == 0 ? 4.0 : 1.2);
      labels.push_back(channels[c].name + ": " + label);
    }
  }
  // Restores the solid style and default width so the next panel's frame is not drawn with the
  // last curve's settings.
  pllsty(1);
  plwidth(1.0);

  // Group delay.
  Panel(0.08, 0.46, low, high, earliest, latest, 0, "frequency (Hz)", "group delay (ms)", "");
  for (size_t c = 0; c < channels.size(); ++c) {
    const int colour = 2 + int(c % kColourCount);
    for (const auto& [curve, style] : {std::pair{&channels[c].input, 0}, std::pair{&channels[c].result, 1},
                                       std::pair{&channels[c].minimumPhase, 2}}) {
      plcol0(style == 0 ? colour + kColourCount : colour);
      pllsty(style == 2 ? 2 : 1);
      plwidth(style == 0 ? 4.0 : 1.2);
      std::vector<double> milliseconds;
      // Delays are stored in seconds and drawn in milliseconds, the same unit the range was
      // computed in.
      for (double d : curve->groupDelay) milliseconds.push_back(d * 1000.0);
      Line(curve->frequencies, milliseconds, earliest, latest);
    }
  }
  pllsty(1);
  plwidth(1.0);

  // One legend for both panels, beside them.
  plvpor(0.72, 0.99, 0.08, 0.93);
  plwind(0, 1, 0, 1);
  std::vector<const char*> texts;
  for (const std::string& label : labels) texts.push_back(label.c_str());
  // All legend text uses colour 1, the axis colour.
  std::vector<PLINT> textColours(labels.size(), 1);
  PLFLT legendWidth, legendHeight;
  pllegend(&legendWidth, &legendHeight, PL_LEGEND_BACKGROUND, PL_POSITION_TOP | PL_POSITION_LEFT | PL_POSITION_INSIDE,
           0.0, 0.0, 0.12, 0, 1, 1, PLINT(labels.size()), 1, PLINT(labels.size()), options.data(), 0.8, 0.7, 2.0,
           0.0, textColours.data(), texts.data(), nullptr, nullptr, nullptr, nullptr, colours.data(), styles.data(),
           widths.data(), nullptr, nullptr, nullptr, nullptr);
  // plend finishes the output file, so it is only complete after this call.
  plend();
  struct stat drawn {};
  // A missing or empty file counts as a failed drawing; the temporary file is removed and the
  // target is left untouched.
  if (::stat(temporary.c_str(), &drawn) != 0 || drawn.st_size == 0 || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace tavro::import

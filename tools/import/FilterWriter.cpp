/*
 * Turns a FilterDocument into the XML text the controller's reader expects and puts it on disk.
 * NonFiniteValue scans every number first, so a caller can refuse a document before any text is
 * built. FilterFileText builds the whole file in one string, escaping text attributes and printing
 * each float in its shortest exact form. WriteFilterFile writes that string to a temporary file
 * beside the target and renames it over the target, and no state is kept between calls.
 */
#include "FilterWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace tavro::import {

namespace {

// Replaces the five XML-special characters with entities so names, dates and labels can sit inside
// double-quoted attributes; for example "L&R" becomes "L&amp;R". Every other byte, including
// multi-byte UTF-8, is copied unchanged.
std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The shortest decimal that reads back as the same float.
void Append(std::string& out, float value) {
  // The shortest form of any float, such as "-1.1754944e-38", is well under 32 characters long.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, end);
}

std::string Number(float value) {
  std::string out;
  Append(out, value);
  return out;
}

}  // namespace

// Checks channels in order and, within a channel, the gain, delay and peak gain, then each set's
// taps and sections. Only the first non-finite value is described, so an empty result means every
// value is finite. For example, a NaN tap in the minimum-phase 48000 Hz set of channel Left gives
// "channel Left: a tap at 48000 Hz (minimum phase)".
std::string NonFiniteValue(const FilterDocument& document) {
  for (const FilterChannel& channel : document.channels) {
    const std::string where = "channel " + channel.name + ": ";
    if (!std::isfinite(channel.gainDb)) return where + "the gain";
    if (!std::isfinite(channel.delayMs)) return where + "the delay";
    if (!std::isfinite(channel.maxFilterGainDb)) return where + "the peak gain";
    for (const CoefficientSet& set : channel.sets) {
      const std::string at = std::to_string(set.sampleRate) + " Hz" + (set.minimumPhase ? " (minimum phase)" : "");
      for (float tap : set.taps)
        if (!std::isfinite(tap)) return where + "a tap at " + at;
      for (const auto& section : set.sections)
        for (float value : section)
          if (!std::isfinite(value)) return where + "an IIR section at " + at;
    }
  }
  return "";
}

std::string FilterFileText(const FilterDocument& document) {
  // The whole file is built in memory before anything is written, so a write never starts with
  // half-built text.
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tavro>\n";
  out += " <Kesta ProjectName=\"" + Escaped(document.projectName) + "\" Technology=\"" +
         Escaped(document.technology) + "\" ChannelCount=\"" + std::to_string(document.channels.size()) +
         "\" CreationDate=\"" + Escaped(document.creationDate) + "\" FileName=\"" + Escaped(document.fileName) +
         "\" NumberRepresentation=\"float32\">\n";
  for (const FilterChannel& channel : document.channels) {
    out += "  <Channel Name=\"" + Escaped(channel.name) + "\" Number=\"" + std::to_string(channel.number) +
           "\" GaindB=\"" + Number(channel.gainDb) + "\" Delayms=\"" + Number(channel.delayMs) +
           "\" MaxFilterGaindB=\"" + Number(channel.maxFilterGainDb) + "\">\n";
    for (const CoefficientSet& set : channel.sets) {
      out += "   <Coefficients Topology=\"FIIR\" Fs=\"" + std::to_string(set.sampleRate) + "\" MinPhase=\"" +
             (set.minimumPhase ? "1" : "0") + "\">\n    <FIR NbrOfTaps=\"" + std::to_string(set.taps.size()) +
             "\"><taps>[";
      for (size_t k = 0; k < set.taps.size(); ++k) {
        if (k) out += ' ';
        Append(out, set.taps[k]);
      }
      // A set with no sections still declares one section and writes it as four zeros, because the
      // format needs at least one.
      const size_t sections = set.sections.empty() ? 1 : set.sections.size();
      out += "]</taps></FIR>\n    <IIR NbrOfSections=\"" + std::to_string(sections) + "\">";
      if (set.sections.empty()) out += "<section>[0 0 0 0]</section>";
      for (const auto& section : set.sections) {
        out += "<section>[";
        // Each section's four values are written in stored order, separated by single spaces like
        // the taps.
        for (size_t i = 0; i < 4; ++i) {
          if (i) out += ' ';
          Append(out, section[i]);
        }
        out += "]</section>";
      }
      out += "</IIR>\n   </Coefficients>\n";
    }
    out += "  </Channel>\n";
  }
  out += " </Kesta>\n</Tavro>\n";
  return out;
}

bool WriteFilterFile(const std::string& path, const FilterDocument& document, std::string& error) {
  // The process id in the name keeps two processes writing the same path from sharing one
  // temporary file. Keeping it in the same directory lets the rename replace the target in one
  // step.
  const std::string temporary = path + ".partial-" + std::to_string(::getpid());
  {
    // This scope closes the stream before the rename, so the renamed file is complete.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) {
      error = "cannot create " + path + ": " + std::strerror(errno);
      return false;
    }
    const std::string text = FilterFileText(document);
    out.write(text.data(), std::streamsize(text.size()));
    out.close();
    // The check comes after close, so a failed write or a failed final flush is caught, and the
    // partial file is removed rather than left beside the target.
    if (!out) {
      std::remove(temporary.c_str());
      error = "cannot write " + path;
      return false;
    }
  }
  // The error names the target path, not the temporary one, since that is the name the user gave.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    error = "cannot create " + path + ": " + std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace tavro::import

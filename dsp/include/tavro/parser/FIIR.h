#pragma once
// Reader of the XML filter files the calibration tool writes.
//
// `Parse` walks the document and hands what it finds, in document order, to an
// `IFIIRCallback`; the reader itself keeps nothing. Numbers are read the way
// the C library's atoi/atof read them in the C locale, whatever the process
// locale is. The reader throws nothing: every failure is an `EResult`.
//
// Threading: any thread but the render thread (it allocates). Reentrant.

#include <cstdint>

namespace tavro::parser::FIIR {

/// Result of `Parse`. Value 8 is not produced.
enum class EResult : int32_t {
  Ok = 0,                   ///< the whole document was read
  XmlSyntaxError = 1,       ///< not well-formed XML (including "expected <")
  MissingRoot = 2,          ///< no top-level `Tavro` element
  MissingKesta = 3,         ///< no `Kesta` child in `Tavro`
  MissingFir = 4,           ///< a coefficient set lacks `FIR`, or `FIR` lacks `taps`
  MissingIir = 5,           ///< a coefficient set lacks `IIR`
  MissingSectionCount = 6,  ///< `NbrOfSections` absent or 0
  TapCountMismatch = 7,     ///< fewer tap values than `NbrOfTaps` (or a negative count)
  SectionMismatch = 9,      ///< a short section, or a section count other than `NbrOfSections`
  MissingChannel = 10,      ///< no `Channel` element in `Kesta`
  BadTopology = 11,         ///< `Topology` absent or not beginning with "FIIR"
  Rejected = 12,            ///< a callback operation returned false
  OutOfMemory = 13,         ///< a working buffer cannot be allocated
};

/// The result's enumerator name ("Ok", "TapCountMismatch", ...); "Unknown" otherwise.
const char* ResultName(EResult result) noexcept;

/// Bits of `IFIIRCallback::GetWantedParts`.
enum WantedParts : unsigned {
  WantHeader = 1,
  WantChannels = 2,
  WantCoefficients = 4,
};

/// Receiver of what `Parse` finds. Texts are NUL-terminated UTF-8; an absent
/// attribute is passed as nullptr, a present but empty one as "". The arrays
/// passed to `OnCoefficients` belong to the reader and are reused for the next
/// set: copy what you keep. Returning false stops the parse with `Rejected`.
class IFIIRCallback {
 public:
  virtual ~IFIIRCallback() = default;

  /// Mask of `WantedParts`; asked once, before anything else.
  virtual unsigned GetWantedParts() = 0;

  /// Once, before any channel, when `WantHeader` is set.
  virtual bool OnHeader(const char* projectName, const char* technology, int32_t channelCount,
                        const char* creationDate, const char* fileName,
                        const char* numberRepresentation) = 0;

  /// Each channel, before its coefficient sets, when `WantChannels` is set.
  /// `channelIndex` is the 0-based position of the `Channel` element.
  virtual bool OnChannel(int32_t channelIndex, const char* name, int32_t number, float gainDb,
                         float delayMs, float maxFilterGainDb);

  /// Each coefficient set when `WantCoefficients` is set. `sections` holds
  /// `sectionCount` groups of four floats: a1, a2, b0, b1.
  virtual bool OnCoefficients(int32_t channelIndex, int32_t sampleRate, bool minPhase,
                              const float* taps, unsigned tapCount, const float* sections,
                              unsigned sectionCount);
};

/// Parses `text` (the whole file, NUL-terminated UTF-8; not modified: the
/// reader works on a private copy) and feeds `callback`.
EResult Parse(const char* text, IFIIRCallback& callback);

}  // namespace tavro::parser::FIIR

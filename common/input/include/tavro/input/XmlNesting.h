#pragma once
// A bound on how deeply the elements of an XML text nest, checked before a
// recursive parser (rapidxml, JUCE's XmlDocument) sees the text: each level
// costs those parsers stack, and a file nested 200,000 levels deep would
// overflow it. Real files nest fewer than ten levels.
//
// The scan follows the parsers' own grammar for what may hide a '<' (comments,
// CDATA sections, processing instructions, declarations with an internal
// subset, quoted attribute values) and counts start tags against end tags. A
// text it cannot make sense of is left to the parser, which rejects it without
// going deep.
//
// Threading: no state; any thread. Allocation-free.

#include <cstddef>

namespace tavro::input {

/// The deepest nesting the system's XML readers accept.
inline constexpr unsigned kMaxXmlNesting = 256;

/// Whether no element of `text` (the first `length` bytes, or up to a NUL)
/// lies deeper than `maxDepth` levels (the root element is level 1).
bool XmlNestingWithin(const char* text, std::size_t length, unsigned maxDepth = kMaxXmlNesting) noexcept;

}  // namespace tavro::input

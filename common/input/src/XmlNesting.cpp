/*
 * Walks the text from each '<' to the next one, skipping comments, CDATA, processing instructions
 * and declarations, which cannot open an element. A start tag raises the depth unless it ends in
 * "/>"; an end tag lowers it but never below zero, and tag names are not matched. Returns false as
 * soon as the depth passes maxDepth. Reaching the end, or an unterminated start tag, returns true.
 */
#include "tavro/input/XmlNesting.h"

#include <cstring>

namespace tavro::input {

namespace {

bool StartsWith(const char* at, const char* end, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return std::size_t(end - at) >= n && std::memcmp(at, prefix, n) == 0;
}

// Just past the first `terminator` at or after `from`, or `end`.
const char* After(const char* from, const char* end, const char* terminator) {
  // memchr finds each candidate first byte and memcmp confirms the whole terminator; fewer than n
  // bytes left returns end, which ends the caller's loop.
  const std::size_t n = std::strlen(terminator);
  const char* p = from;
  while (std::size_t(end - p) >= n) {
    p = static_cast<const char*>(std::memchr(p, terminator[0], std::size_t(end - p)));
    if (!p || std::size_t(end - p) < n) return end;
    if (std::memcmp(p, terminator, n) == 0) return p + n;
    ++p;
  }
  return end;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool XmlNestingWithin(const char* text, std::size_t length, unsigned maxDepth) noexcept {
  if (!text) return true;
  const char* end = text + length;
  // Scanning stops at the first NUL, as the contract "up to a NUL" says.
  if (const void* nul = std::memchr(text, '\0', length)) end = static_cast<const char*>(nul);
  unsigned depth = 0;
  const char* p = text;
  while (p < end) {
    p = static_cast<const char*>(std::memchr(p, '<', std::size_t(end - p)));
    if (!p) break;
    if (StartsWith(p, end, "<!--")) {
      p = After(p + 4, end, "-->");
    } else if (StartsWith(p, end, "<![CDATA[")) {
      p = After(p + 9, end, "]]>");
    } else if (StartsWith(p, end, "<?")) {
      p = After(p + 2, end, "?>");
    } else if (StartsWith(p, end, "<!DOCTYPE") && p + 9 < end && IsSpace(p[9])) {
      // Up to the '>' outside the internal subset's brackets (no quoting).
      p += 9;
      while (p < end && *p != '>') {
        if (*p == '[') {
          // Counting nested brackets keeps a '>' inside the internal subset, such as that of an
          // entity declaration, from ending the DOCTYPE.
          unsigned brackets = 1;
          for (++p; p < end && brackets > 0; ++p) {
            if (*p == '[') ++brackets;
            else if (*p == ']') --brackets;
          }
        } else {
          ++p;
        }
      }
      if (p < end) ++p;
    } else if (StartsWith(p, end, "<!")) {
      p = After(p + 2, end, ">");
    } else if (StartsWith(p, end, "</")) {
      // An unmatched end tag leaves the depth at zero instead of wrapping the unsigned counter.
      if (depth > 0) --depth;
      p = After(p + 2, end, ">");
    } else {
      // A start tag: up to its '>' outside quoted attribute values; "/>" closes it at once.
      char quote = 0;
      const char* q = p + 1;
      for (; q < end; ++q) {
        if (quote) {
          if (*q == quote) quote = 0;
        } else if (*q == '"' || *q == '\'') {
          quote = *q;
        } else if (*q == '>') {
          break;
        }
      }
      if (q >= end) break;  // unterminated: the parser reports it
      // q[-1] is at least the '<' itself, so it is always in range. With maxDepth 256, the 257th
      // nested open tag makes depth 257 and fails.
      if (q[-1] != '/' && ++depth > maxDepth) return false;
      p = q + 1;
    }
  }
  return true;
}

}  // namespace tavro::input

#pragma once
// The reader's entry for a text the caller owns and lets it parse in place
// (ReadFilterFile's buffer): no second copy of a file of hundreds of megabytes.

#include "tavro/parser/FIIR.h"

#include <cstddef>

namespace tavro::parser::FIIR {

/// As Parse, over `text` (NUL-terminated, `length` bytes before the NUL),
/// which the reader changes.
EResult ParseOwnedText(char* text, std::size_t length, IFIIRCallback& callback);

}  // namespace tavro::parser::FIIR

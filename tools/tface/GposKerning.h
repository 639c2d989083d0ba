#pragma once
// Pair kerning from an OpenType font's GPOS table: the advance adjustments of
// the lookups that its 'kern' feature lists (pair positioning, formats 1 and
// 2, also behind extension lookups). Every read is bounds-checked, so a
// damaged table gives less kerning, never a crash.

#include <cstddef>
#include <cstdint>
#include <vector>

class GposKerning
{
public:
    /// `table`: the bytes of the font's GPOS table (empty when it has none).
    explicit GposKerning(std::vector<std::uint8_t> table);

    /// Whether the table has any pair-positioning lookup for kerning.
    bool hasKerning() const { return !lookups.empty(); }

    /// Font units added to the advance of glyph `first` when `second` follows.
    int adjustment(std::uint16_t first, std::uint16_t second) const;

private:
    std::uint16_t u16(std::size_t at) const;
    std::int16_t s16(std::size_t at) const;
    std::uint32_t u32(std::size_t at) const;
    int coverageIndex(std::size_t coverage, std::uint16_t glyph) const;
    int glyphClass(std::size_t classDefinition, std::uint16_t glyph) const;
    bool pairAdjustment(std::size_t subtable, std::uint16_t first, std::uint16_t second, int& amount) const;

    std::vector<std::uint8_t> bytes;
    std::vector<std::vector<std::size_t>> lookups;  // per lookup, its pair-positioning subtables
};

/*
 * Reads pair kerning from the raw bytes of a GPOS table. The constructor scans the feature list
 * for 'kern' records and gathers their lookup indexes into a set, which sorts them and drops
 * duplicates. For each lookup of type 2, or of type 9 wrapping type 2, it keeps the offsets of its
 * subtables. adjustment then sums over those lookups the XAdvance from the first subtable that
 * covers the pair, found through coverageIndex, glyphClass and pairAdjustment. Every read goes
 * through u16, which yields 0 past the end of the bytes, so an offset pointing outside the table
 * reads as zeros.
 */
#include "GposKerning.h"

#include <bitset>
#include <set>

namespace {

// These are the GPOS lookup types for pair positioning and extension, and the ValueFormat bit for
// XAdvance.
constexpr std::uint16_t kPairPositioning = 2;
constexpr std::uint16_t kExtension = 9;
constexpr std::uint16_t kXAdvance = 0x0004;

// A value record holds one 16-bit field per bit set in its format.
std::size_t valueRecordSize(std::uint16_t format)
{
    // Only the low eight bits are counted: format 0x0005 (XPlacement and XAdvance) has two bits
    // set, so its record takes 4 bytes.
    return 2u * std::bitset<16>(format & 0x00ffu).count();
}

// Where XAdvance sits inside a value record, after XPlacement and YPlacement.
std::size_t xAdvanceOffset(std::uint16_t format)
{
    // Counts XPlacement and YPlacement ahead of XAdvance: format 0x0005 gives offset 2, and format
    // 0x0004 gives 0.
    return 2u * std::bitset<16>(format & 0x0003u).count();
}

}  // namespace

GposKerning::GposKerning(std::vector<std::uint8_t> table) : bytes(std::move(table))
{
    // A table shorter than the 10-byte header, or one whose major version is not 1, leaves lookups
    // empty, so hasKerning reports false.
    if (bytes.size() < 10 || u16(0) != 1)
        return;
    const std::size_t featureList = u16(6);
    const std::size_t lookupList = u16(8);

    std::set<std::uint16_t> lookupIndexes;
    const std::uint16_t featureCount = u16(featureList);
    for (std::size_t i = 0; i < featureCount; ++i)
    {
        // Each feature record is a 4-byte tag and a 2-byte offset after the 2-byte count: record 2
        // starts at featureList + 14.
        const std::size_t record = featureList + 2 + i * 6;
        if (record + 6 > bytes.size())
            break;
        if (bytes[record] != 'k' || bytes[record + 1] != 'e' || bytes[record + 2] != 'r' || bytes[record + 3] != 'n')
            continue;
        // The feature table's offset is relative to the feature list; its lookup count sits at +2
        // and the indexes start at +4.
        const std::size_t feature = featureList + u16(record + 4);
        const std::uint16_t count = u16(feature + 2);
        for (std::size_t j = 0; j < count; ++j)
            lookupIndexes.insert(u16(feature + 4 + j * 2));
    }

    const std::uint16_t lookupCount = u16(lookupList);
    // The set yields the indexes in ascending order, so lookups are kept in lookup-list order.
    for (const auto index : lookupIndexes)
    {
        if (index >= lookupCount)
            continue;
        // Lookup offsets are relative to the lookup list; each lookup holds its type at +0, its
        // subtable count at +4 and its subtable offsets from +6.
        const std::size_t lookup = lookupList + u16(lookupList + 2 + index * 2u);
        const std::uint16_t type = u16(lookup);
        const std::uint16_t subtableCount = u16(lookup + 4);
        std::vector<std::size_t> subtables;
        for (std::size_t k = 0; k < subtableCount; ++k)
        {
            std::size_t subtable = lookup + u16(lookup + 6 + k * 2);
            if (type == kExtension)
            {
                // An extension subtable must be format 1 and wrap pair positioning; its 32-bit
                // offset is relative to the extension subtable itself.
                if (u16(subtable) != 1 || u16(subtable + 2) != kPairPositioning)
                    continue;
                subtable += u32(subtable + 4);
            }
            else if (type != kPairPositioning)
                continue;
            if (subtable < bytes.size())
                subtables.push_back(subtable);
        }
        if (!subtables.empty())
            lookups.push_back(std::move(subtables));
    }
}

std::uint16_t GposKerning::u16(std::size_t at) const
{
    // Big-endian read; bytes past the end give 0 instead of failing.
    if (at + 2 > bytes.size())
        return 0;
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::int16_t GposKerning::s16(std::size_t at) const
{
    return static_cast<std::int16_t>(u16(at));
}

std::uint32_t GposKerning::u32(std::size_t at) const
{
    return static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2);
}

int GposKerning::coverageIndex(std::size_t coverage, std::uint16_t glyph) const
{
    // Format 1 lists glyphs, and the position of the glyph is its index. Format 2 lists ranges as
    // start, end and first index: range 10..20 starting at index 5 gives glyph 13 index 8. Any
    // other format, or an absent glyph, gives -1.
    const std::uint16_t format = u16(coverage);
    const std::uint16_t count = u16(coverage + 2);
    if (format == 1)
    {
        for (std::size_t i = 0; i < count; ++i)
            if (u16(coverage + 4 + i * 2) == glyph)
                return static_cast<int>(i);
    }
    else if (format == 2)
    {
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::size_t range = coverage + 4 + i * 6;
            const std::uint16_t start = u16(range);
            if (glyph >= start && glyph <= u16(range + 2))
                return u16(range + 4) + (glyph - start);
        }
    }
    return -1;
}

int GposKerning::glyphClass(std::size_t classDefinition, std::uint16_t glyph) const
{
    const std::uint16_t format = u16(classDefinition);
    // Format 1 is an array from a start glyph: start 30 and glyph 32 read the value at +10. Format
    // 2 searches ranges. An unlisted glyph or an unknown format gives class 0.
    if (format == 1)
    {
        const std::uint16_t start = u16(classDefinition + 2);
        const std::uint16_t count = u16(classDefinition + 4);
        if (glyph >= start && glyph - start < count)
            return u16(classDefinition + 6 + static_cast<std::size_t>(glyph - start) * 2);
    }
    else if (format == 2)
    {
        const std::uint16_t count = u16(classDefinition + 2);
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::size_t range = classDefinition + 4 + i * 6;
            if (glyph >= u16(range) && glyph <= u16(range + 2))
                return u16(range + 4);
        }
    }
    return 0;
}

bool GposKerning::pairAdjustment(std::size_t subtable, std::uint16_t first, std::uint16_t second, int& amount) const
{
    const std::uint16_t format = u16(subtable);
    const int covered = coverageIndex(subtable + u16(subtable + 2), first);
    if (covered < 0)
        return false;
    // After the format and the coverage offset come the value formats of the first and second
    // glyph; only the first glyph's XAdvance is ever read.
    const std::uint16_t firstFormat = u16(subtable + 4);
    const std::uint16_t secondFormat = u16(subtable + 6);
    const std::size_t firstSize = valueRecordSize(firstFormat);
    const std::size_t secondSize = valueRecordSize(secondFormat);
    const auto advanceIn = [&](std::size_t record) {
        return (firstFormat & kXAdvance) != 0 ? s16(record + xAdvanceOffset(firstFormat)) : 0;
    };

    if (format == 1)
    {
        // A coverage index with no pair set is treated as no kerning.
        if (covered >= u16(subtable + 8))
            return false;
        const std::size_t pairSet = subtable + u16(subtable + 10 + static_cast<std::size_t>(covered) * 2);
        const std::uint16_t count = u16(pairSet);
        // A pair record is the second glyph plus both value records: formats 0x0004 and 0 give 4
        // bytes.
        const std::size_t recordSize = 2 + firstSize + secondSize;
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::size_t record = pairSet + 2 + i * recordSize;
            if (record + recordSize > bytes.size())
                return false;
            if (u16(record) == second)
            {
                amount = advanceIn(record + 2);
                return true;
            }
        }
        return false;
    }
    if (format == 2)
    {
        const int firstClass = glyphClass(subtable + u16(subtable + 8), first);
        const int secondClass = glyphClass(subtable + u16(subtable + 10), second);
        const std::uint16_t firstClassCount = u16(subtable + 12);
        const std::uint16_t secondClassCount = u16(subtable + 14);
        if (firstClass >= firstClassCount || secondClass >= secondClassCount)
            return false;
        // The class matrix has one row per first class: classes 2 and 1 with 3 second classes and
        // 2-byte records give offset 16 + (2*3+1)*2 = 30.
        const std::size_t record =
            subtable + 16 +
            (static_cast<std::size_t>(firstClass) * secondClassCount + static_cast<std::size_t>(secondClass)) *
                (firstSize + secondSize);
        if (record + firstSize + secondSize > bytes.size())
            return false;
        amount = advanceIn(record);
        return true;
    }
    return false;
}

int GposKerning::adjustment(std::uint16_t first, std::uint16_t second) const
{
    // Contributions of separate lookups add up; a pair that no lookup covers gives 0.
    int total = 0;
    for (const auto& subtables : lookups)
    {
        // Within one lookup the first subtable that covers the pair applies.
        for (const auto subtable : subtables)
        {
            int amount = 0;
            if (pairAdjustment(subtable, first, second, amount))
            {
                total += amount;
                break;
            }
        }
    }
    return total;
}

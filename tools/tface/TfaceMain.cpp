// tavro_tface: writes a typeface stream that juce::CustomTypeface reads back
// (family name, bold and italic flags, ascent, default character, glyph
// outlines with advances, kerning pairs; zlib-compressed by the writer).
//
//   tavro_tface --input Font.ttf --name "Family Name" [--bold] [--italic] --output Out.tface
//
// The glyph outlines and advances come from JUCE's FreeType typeface loaded
// from the font file's bytes. FreeType itself tells which characters the font
// really has: JUCE would quietly hand back a system font's glyph for a
// character the font lacks, and such a glyph must not end up in the stream.
// Kerning comes from the font's GPOS table (see GposKerning.h).
// The build runs this tool to make the controller's embedded typefaces.

#include "tavro/cli/Cli.h"

#include <juce_graphics/juce_graphics.h>

#include "GposKerning.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include FT_TRUETYPE_TAGS_H

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

using juce::juce_wchar;

struct Options
{
    juce::File input;
    juce::File output;
    juce::String name;
    bool bold = false;
    bool italic = false;
};

// Characters the user interface can meet: printable ASCII, Latin-1 and the
// common typographic signs of Western European text.
std::vector<juce_wchar> wantedCharacters()
{
    std::vector<juce_wchar> characters;
    for (juce_wchar c = 0x20; c <= 0x7e; ++c)
        characters.push_back(c);
    for (juce_wchar c = 0xa0; c <= 0xff; ++c)
        characters.push_back(c);
    const juce_wchar signs[] = { 0x152,  0x153,  0x160,  0x161,  0x178,  0x17d,  0x17e,  0x2013, 0x2014,
                                 0x2018, 0x2019, 0x201a, 0x201c, 0x201d, 0x201e, 0x2020, 0x2021, 0x2022,
                                 0x2026, 0x2030, 0x2039, 0x203a, 0x20ac, 0x2122, 0x2212 };
    characters.insert(characters.end(), std::begin(signs), std::end(signs));
    return characters;
}

// What FreeType tells about the font: the wanted characters it covers with
// their glyph numbers, the scale JUCE gives its outlines, its GPOS table.
struct FontFacts
{
    std::vector<juce_wchar> characters;
    std::vector<std::uint16_t> glyphs;
    float scale = 1.0f;  // font units to JUCE's typeface units (ascent + descent = 1)
    std::vector<std::uint8_t> gpos;
};

bool readFontFacts(const juce::MemoryBlock& fontData, const std::vector<juce_wchar>& wanted, FontFacts& facts,
                   juce::String& error)
{
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
    {
        error = "FreeType could not be initialised";
        return false;
    }
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(library, static_cast<const FT_Byte*>(fontData.getData()),
                           static_cast<FT_Long>(fontData.getSize()), 0, &face) != 0)
    {
        FT_Done_FreeType(library);
        error = "not a font file FreeType can read";
        return false;
    }
    for (auto c : wanted)
        if (const auto glyph = FT_Get_Char_Index(face, static_cast<FT_ULong>(c)); glyph != 0 && glyph <= 0xffff)
        {
            facts.characters.push_back(c);
            facts.glyphs.push_back(static_cast<std::uint16_t>(glyph));
        }
    if (face->ascender - face->descender > 0)
        facts.scale = 1.0f / static_cast<float>(face->ascender - face->descender);
    FT_ULong length = 0;
    if (FT_Load_Sfnt_Table(face, TTAG_GPOS, 0, nullptr, &length) == 0 && length > 0)
    {
        facts.gpos.resize(length);
        if (FT_Load_Sfnt_Table(face, TTAG_GPOS, 0, facts.gpos.data(), &length) != 0)
            facts.gpos.clear();
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    if (facts.characters.empty())
    {
        error = "the font has none of the wanted characters";
        return false;
    }
    return true;
}

// Copies the glyphs of the font's characters from `source` into `target`,
// with the kerning of every pair of them: from the GPOS table's 'kern'
// feature when the font has one, else what JUCE's typeface reports (the old
// 'kern' table). Returns the number of kerning pairs.
int copyGlyphs(juce::Typeface& source, juce::CustomTypeface& target, const FontFacts& facts)
{
    const auto& characters = facts.characters;
    std::vector<float> widths;
    widths.reserve(characters.size());
    for (auto c : characters)
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        source.getGlyphPositions(juce::String::charToString(c), glyphs, offsets);
        juce::Path outline;
        if (!glyphs.isEmpty())
            source.getOutlineForGlyph(glyphs.getFirst(), outline);
        const float width = offsets.size() > 1 ? offsets[1] : 0.0f;
        target.addGlyph(c, outline, width);
        widths.push_back(width);
    }

    const GposKerning gpos(facts.gpos);
    int pairs = 0;
    for (size_t first = 0; first < characters.size(); ++first)
    {
        for (size_t second = 0; second < characters.size(); ++second)
        {
            float extra = 0.0f;
            if (gpos.hasKerning())
            {
                extra = static_cast<float>(gpos.adjustment(facts.glyphs[first], facts.glyphs[second])) * facts.scale;
            }
            else
            {
                juce::Array<int> glyphs;
                juce::Array<float> offsets;
                source.getGlyphPositions(juce::String::charToString(characters[first]) +
                                             juce::String::charToString(characters[second]),
                                         glyphs, offsets);
                if (offsets.size() >= 2)
                    extra = offsets[1] - widths[first];
            }
            if (std::abs(extra) > 1.0e-6f)
            {
                target.addKerningPair(characters[first], characters[second], extra);
                ++pairs;
            }
        }
    }
    return pairs;
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app("Turns a font file into a JUCE custom-typeface stream (.tface).", "tavro_tface");
    tavro::cli::Configure(app);
    std::string input, output, name;
    Options options;
    app.add_option("--input", input, "the font file (TrueType or OpenType)")->required()->type_name("FILE");
    app.add_option("--name", name, "the typeface's family name")->required();
    app.add_flag("--bold", options.bold, "mark the typeface bold");
    app.add_flag("--italic", options.italic, "mark the typeface italic");
    app.add_option("--output", output, "the .tface file to write")->required()->type_name("FILE");
    if (auto status = tavro::cli::Parse(app, argc, argv))
        return *status;
    if (auto status = tavro::cli::CheckReadable(app, input))
        return *status;
    options.input = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(input.c_str()));
    options.output = juce::File::getCurrentWorkingDirectory().getChildFile(juce::String::fromUTF8(output.c_str()));
    options.name = juce::String::fromUTF8(name.c_str());

    juce::MemoryBlock fontData;
    if (!options.input.loadFileAsData(fontData) || fontData.getSize() == 0)
    {
        std::fprintf(stderr, "tavro_tface: cannot read %s\n", options.input.getFullPathName().toRawUTF8());
        return 1;
    }

    FontFacts facts;
    juce::String error;
    if (!readFontFacts(fontData, wantedCharacters(), facts, error))
    {
        std::fprintf(stderr, "tavro_tface: %s: %s\n", options.input.getFullPathName().toRawUTF8(),
                     error.toRawUTF8());
        return 1;
    }

    auto source = juce::Typeface::createSystemTypefaceFor(fontData.getData(), fontData.getSize());
    if (source == nullptr)
    {
        std::fprintf(stderr, "tavro_tface: cannot load %s\n", options.input.getFullPathName().toRawUTF8());
        return 1;
    }

    juce::CustomTypeface typeface;
    typeface.setCharacteristics(options.name, source->getAscent(), options.bold, options.italic, ' ');
    const int kerningPairs = copyGlyphs(*source, typeface, facts);

    // Write next to the target and rename, so that a failed run never
    // leaves a truncated stream that a later build would take as done.
    juce::TemporaryFile temporary(options.output);
    {
        auto stream = temporary.getFile().createOutputStream();
        if (stream == nullptr || !typeface.writeToStream(*stream))
        {
            std::fprintf(stderr, "tavro_tface: cannot write %s\n", options.output.getFullPathName().toRawUTF8());
            return 1;
        }
        stream->flush();
        if (stream->getStatus().failed())
        {
            std::fprintf(stderr, "tavro_tface: cannot write %s: %s\n", options.output.getFullPathName().toRawUTF8(),
                         stream->getStatus().getErrorMessage().toRawUTF8());
            return 1;
        }
    }
    if (!temporary.overwriteTargetFileWithTemporary())
    {
        std::fprintf(stderr, "tavro_tface: cannot replace %s\n", options.output.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf("tavro_tface: %s: \"%s\"%s%s, %d characters, %d kerning pairs\n",
                options.output.getFileName().toRawUTF8(), options.name.toRawUTF8(), options.bold ? " bold" : "",
                options.italic ? " italic" : "", static_cast<int>(facts.characters.size()), kerningPairs);
    return 0;
}

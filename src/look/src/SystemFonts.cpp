/*
 * Maps a font whose family JUCE does not list to the installed family that fontconfig picks for
 * it, asking with the font's bold and italic as weight and slant. resolveSystemFont first looks in
 * a cache keyed by family and style flags. On a miss it asks fontconfig only when JUCE's typeface
 * list lacks the family, and it keeps the answer only when JUCE lists the matched family. A kept
 * match replaces the typeface name, and also the style when JUCE lists that style for the family.
 */
#include "tavro/SystemFonts.h"

#include <fontconfig/fontconfig.h>

#include <map>
#include <utility>

namespace tavro::fonts {

namespace {

// Holds the family and style names that fontconfig reports for its best match. Both are empty when
// there is no match.
struct Match
{
    juce::String family;
    juce::String style;
};

// fontconfig's best match for a family with the given weight and slant; an
// empty family when there is none.
Match matchWithFontconfig(const juce::String& family, bool bold, bool italic)
{
    Match result;
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr)
        return result;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.toRawUTF8()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // FcFontMatch expects a fully substituted pattern. The config substitution, which supplies the
    // replacements for a missing family, and then the defaults have to run before it.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult outcome = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &outcome))
    {
        FcChar8* text = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &text) == FcResultMatch && text != nullptr)
            result.family = juce::String::fromUTF8(reinterpret_cast<const char*>(text));
        if (FcPatternGetString(match, FC_STYLE, 0, &text) == FcResultMatch && text != nullptr)
            result.style = juce::String::fromUTF8(reinterpret_cast<const char*>(text));
        // FcPatternGetString points into match, so both strings are copied into juce::String
        // before match is destroyed.
        FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
    return result;
}

}  // namespace

juce::Font resolveSystemFont(const juce::Font& font)
{
    const auto family = font.getTypefaceName();
    if (family.startsWithChar('<'))  // JUCE's placeholders ("<Sans-Serif>")
        return font;

    // An empty match keeps the font as it is: JUCE knows the family, or
    // fontconfig found nothing JUCE could load.
    static std::map<std::pair<juce::String, int>, Match> cache;
    // A bold italic "Verdana" is keyed as {"Verdana", bold | italic}, so each style of a family is
    // matched once.
    const int styleFlags = (font.isBold() ? juce::Font::bold : 0) | (font.isItalic() ? juce::Font::italic : 0);
    auto found = cache.find({ family, styleFlags });
    if (found == cache.end())
    {
        Match match;
        // The full list of typeface names is fetched only on a cache miss.
        const auto known = juce::Font::findAllTypefaceNames();
        if (!known.contains(family))
        {
            match = matchWithFontconfig(family, font.isBold(), font.isItalic());
            // A family JUCE cannot load would still draw nothing, so that match is dropped.
            if (!known.contains(match.family))
                match = {};
        }
        // Empty matches are cached as well, so a family that neither JUCE nor fontconfig can
        // supply is not looked up again.
        found = cache.emplace(std::make_pair(family, styleFlags), match).first;
    }
    const Match& match = found->second;
    if (match.family.isEmpty())
        return font;

    juce::Font resolved(font);
    resolved.setTypefaceName(match.family);
    // A style that JUCE does not list for the new family is not set here.
    if (juce::Font::findAllTypefaceStyles(match.family).contains(match.style))
        resolved.setTypefaceStyle(match.style);
    return resolved;
}

}  // namespace tavro::fonts

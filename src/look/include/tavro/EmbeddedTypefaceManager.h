#pragma once
// The typefaces read from the assets archive, by entry name
// ("assets/img/TitilliumText22L Rg_bold.tface"). Each is read once and kept
// until shutdown. TavroLookAndFeel fills and uses it.
//
// One instance, created on first use, deleted with JUCE's deleted-at-shutdown
// objects. Threading: message thread only (no locking).

#include <juce_graphics/juce_graphics.h>

#include <map>

class EmbeddedTypefaceManager : public juce::DeletedAtShutdown
{
public:
    /// The typeface stored under `entryName`, or null.
    juce::Typeface::Ptr find(const juce::String& entryName) const;
    bool contains(const juce::String& entryName) const;
    void add(const juce::String& entryName, juce::Typeface::Ptr typeface);

    ~EmbeddedTypefaceManager() override;

    JUCE_DECLARE_SINGLETON(EmbeddedTypefaceManager, false)

private:
    EmbeddedTypefaceManager() = default;

    std::map<juce::String, juce::Typeface::Ptr> typefaces;

    JUCE_DECLARE_NON_COPYABLE(EmbeddedTypefaceManager)
};

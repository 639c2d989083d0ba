#pragma once
// The assets archive built into the controller: its images and typefaces.
//
// The archive is a ZIP read in place from the program's memory. Entries are
// known by their full names ("assets/img/led_blue.png") or by their index in
// exact character-code order of those names (uppercase before lowercase,
// '-' before '.' before '_'). Before a lookup, a name that contains "_png"
// has its last "_png" replaced by ".png", so "assets/img/led_blue_png" finds
// the LED sprite too. Decoded images are cached under the name as requested;
// a missing entry is not cached, so a later request looks again.
//
// One instance, created on first use by any of the operations and deleted
// with JUCE's deleted-at-shutdown objects.
// Threading: message thread only (no locking).

#include <juce_graphics/juce_graphics.h>

#include <map>
#include <memory>

class ResourceManager : public juce::DeletedAtShutdown
{
public:
    /// The decoded image of the entry `name` (from the cache when present);
    /// a null image when there is no such entry or it cannot be read.
    static juce::Image getImage(const juce::String& name);
    /// getImage of the entry at `index`; out of range gives a null image.
    static juce::Image getImageByIndex(int index);

    /// Whether the archive has an entry called `name`.
    static bool exists(const juce::String& name);
    static bool existsByIndex(int index);

    /// A new stream over the entry's decompressed bytes; null when the entry
    /// does not exist.
    static std::unique_ptr<juce::InputStream> createStream(const juce::String& name);
    static std::unique_ptr<juce::InputStream> createStreamByIndex(int index);

    /// The entry's full name, or the empty text when `index` is out of range.
    static juce::String getEntryName(int index);
    static int getNumEntries();

    /// Whether an image is cached under exactly `name` (diagnostics, tests).
    static bool isCached(const juce::String& name);

    /// `name` with its last "_png" replaced by ".png" (unchanged without one).
    static juce::String normaliseName(const juce::String& name);

    ~ResourceManager() override;

    JUCE_DECLARE_SINGLETON(ResourceManager, false)

private:
    ResourceManager();
    int indexOf(const juce::String& name) const;

    juce::MemoryInputStream archiveStream;
    juce::ZipFile archive;
    std::map<juce::String, juce::Image> imageCache;

    JUCE_DECLARE_NON_COPYABLE(ResourceManager)
};

/*
 * Keeps typefaces in a map keyed by archive entry name, in a singleton that JUCE deletes at
 * shutdown.
 */
#include "tavro/EmbeddedTypefaceManager.h"

JUCE_IMPLEMENT_SINGLETON(EmbeddedTypefaceManager)

EmbeddedTypefaceManager::~EmbeddedTypefaceManager()
{
    // Clears the singleton pointer so a later getInstance does not hand back the deleted object.
    clearSingletonInstance();
}

juce::Typeface::Ptr EmbeddedTypefaceManager::find(const juce::String& entryName) const
{
    const auto found = typefaces.find(entryName);
    return found == typefaces.end() ? nullptr : found->second;
}

bool EmbeddedTypefaceManager::contains(const juce::String& entryName) const
{
    return typefaces.find(entryName) != typefaces.end();
}

void EmbeddedTypefaceManager::add(const juce::String& entryName, juce::Typeface::Ptr typeface)
{
    // Adding under a name already present replaces the typeface stored there.
    typefaces[entryName] = std::move(typeface);
}

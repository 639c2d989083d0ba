/*
 * Serves images and entry streams from the assets archive compiled into the program, through a
 * singleton that JUCE deletes at shutdown. Each static operation goes through getInstance, which
 * builds the instance on first use. The memory stream reads the archive's bytes without copying
 * them, and the ZipFile reads that stream, sorted once by name so that indexes follow name order.
 * Name lookups pass through normaliseName, and the index forms turn the index into the entry name
 * first.
 */
#include "tavro/ResourceManager.h"

#include "tavro/EmbeddedImages.h"
#include "tavro/Log.h"

JUCE_IMPLEMENT_SINGLETON(ResourceManager)

ResourceManager::ResourceManager()
    : archiveStream(tavro::embedded::assetsArchive().bytes, tavro::embedded::assetsArchive().size, false),
      archive(archiveStream)
{
    // Sorting here fixes the meaning of every index used by the index forms for the rest of the
    // run.
    archive.sortEntriesByFilename();
}

ResourceManager::~ResourceManager()
{
    clearSingletonInstance();
}

juce::String ResourceManager::normaliseName(const juce::String& name)
{
    const int at = name.lastIndexOf("_png");
    // "assets/img/led_blue_png" has "_png" at 19, which gives "assets/img/led_blue.png".
    return at < 0 ? name : name.replaceSection(at, 4, ".png");
}

int ResourceManager::indexOf(const juce::String& name) const
{
    // The false makes the match exact in case; -1 means there is no such entry.
    return archive.getIndexOfFileName(normaliseName(name), false);
}

juce::Image ResourceManager::getImage(const juce::String& name)
{
    auto& self = *getInstance();
    if (const auto cached = self.imageCache.find(name); cached != self.imageCache.end())
        return cached->second;

    const int index = self.indexOf(name);
    if (index < 0)
        return {};

    std::unique_ptr<juce::InputStream> stream(self.archive.createStreamForEntry(index));
    if (stream == nullptr)
    {
        TLOG_WARN("ResourceManager: cannot open the archive entry " << name.toStdString());
        return {};
    }
    auto image = juce::ImageFileFormat::loadFrom(*stream);
    if (!image.isValid())
        TLOG_WARN("ResourceManager: the archive entry " << name.toStdString() << " is not an image");
    // An image that does not decode is cached as well, so its warning comes once per name. The key
    // is the name as requested, so "led_blue_png" and "led_blue.png" get separate cache entries.
    return self.imageCache[name] = image;
}

juce::Image ResourceManager::getImageByIndex(int index)
{
    return getImage(getEntryName(index));
}

bool ResourceManager::exists(const juce::String& name)
{
    return getInstance()->indexOf(name) >= 0;
}

bool ResourceManager::existsByIndex(int index)
{
    return exists(getEntryName(index));
}

std::unique_ptr<juce::InputStream> ResourceManager::createStream(const juce::String& name)
{
    auto& self = *getInstance();
    const int index = self.indexOf(name);
    if (index < 0)
        return nullptr;
    return std::unique_ptr<juce::InputStream>(self.archive.createStreamForEntry(index));
}

std::unique_ptr<juce::InputStream> ResourceManager::createStreamByIndex(int index)
{
    return createStream(getEntryName(index));
}

juce::String ResourceManager::getEntryName(int index)
{
    if (const auto* entry = getInstance()->archive.getEntry(index))
        return entry->filename;
    return {};
}

int ResourceManager::getNumEntries()
{
    return getInstance()->archive.getNumEntries();
}

bool ResourceManager::isCached(const juce::String& name)
{
    const auto& cache = getInstance()->imageCache;
    return cache.find(name) != cache.end();
}

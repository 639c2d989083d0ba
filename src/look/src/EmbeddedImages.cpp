/*
 * Hands out the byte spans that TavroAssetsData compiles into the program, and decodes image spans
 * through JUCE's image cache.
 */
#include "tavro/EmbeddedImages.h"

#include "TavroAssetsData.h"

namespace tavro::embedded {

Data assetsArchive()
{
    return { TavroAssetsData::assets_zip, static_cast<std::size_t>(TavroAssetsData::assets_zipSize) };
}

Data defaultLogoPng()
{
    return { TavroAssetsData::tavro_horizontal_pms_png,
             static_cast<std::size_t>(TavroAssetsData::tavro_horizontal_pms_pngSize) };
}

Data closeButtonPng()
{
    return { TavroAssetsData::closebutton_png, static_cast<std::size_t>(TavroAssetsData::closebutton_pngSize) };
}

Data closeButtonHoverPng()
{
    return { TavroAssetsData::closebuttonhover_png,
             static_cast<std::size_t>(TavroAssetsData::closebuttonhover_pngSize) };
}

juce::Image loadImage(Data data)
{
    // A null pointer or a zero size gives a null image without going to the cache.
    if (data.bytes == nullptr || data.size == 0)
        return {};
    // JUCE takes the size as int, so it is narrowed here.
    return juce::ImageCache::getFromMemory(data.bytes, static_cast<int>(data.size));
}

}  // namespace tavro::embedded

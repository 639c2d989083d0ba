/*
 * Tests ResourceManager's access to the embedded assets archive by name and by index, its image
 * cache, and the copies EmbeddedImages keeps outside the archive. kArchive lists the expected
 * entries in archive order, with image sizes and storage method. The tests index into it directly,
 * so its order must follow the archive. A small reader parses the raw ZIP central directory
 * without going through ResourceManager, to check names and compression methods. Each test deletes
 * the singleton before and after it runs, so cache checks start empty.
 */
#include "tavro/EmbeddedImages.h"
#include "tavro/ResourceManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

struct Entry
{
    const char* name;
    int width;  // 0: not an image
    int height;
    // This is true if the entry is deflated (ZIP method 8) and false if it is stored (method 0).
    bool deflated;
};

// The assets archive in name order: an entry's position is its index.
const Entry kArchive[] = {
    { "assets/img/TitilliumText22L Rg.tface", 0, 0, true },
    { "assets/img/TitilliumText22L Rg_bold.tface", 0, 0, true },
    { "assets/img/TitilliumText22L Rg_italic.tface", 0, 0, true },
    { "assets/img/TitilliumText22L Xb.tface", 0, 0, true },
    { "assets/img/beta_stamp_200x50.png", 200, 50, true },
    { "assets/img/close-button-hover.png", 36, 17, false },
    { "assets/img/close-button.png", 36, 17, false },
    { "assets/img/disabled-20x20.png", 20, 20, false },
    { "assets/img/dsb-arrow-down.png", 9, 6, false },
    { "assets/img/dsb-arrow-up.png", 9, 6, false },
    { "assets/img/enabled-20x20.png", 20, 20, false },
    { "assets/img/kelmar_tavro_logo_152x40.png", 152, 40, false },
    { "assets/img/led_blue.png", 8, 16, false },
    { "assets/img/tavro-logotype.png", 30, 30, false },
    { "assets/img/tavro_horizontal_pms.png", 152, 40, false },
    { "assets/img/tavro_icon.png", 16, 16, false },
};
// There are 16 entries, so index 16 is the first one out of range.
constexpr int kEntryCount = static_cast<int>(std::size(kArchive));

// Reads the stream to its end into a new block.
juce::MemoryBlock readAll(juce::InputStream& stream)
{
    juce::MemoryBlock bytes;
    stream.readIntoMemoryBlock(bytes);
    return bytes;
}

juce::uint16 u16(const juce::uint8* p)
{
    // ZIP stores its integers little-endian, so the first byte is the low one.
    return static_cast<juce::uint16>(p[0] | p[1] << 8);
}

juce::uint32 u32(const juce::uint8* p)
{
    // The top byte is widened to uint32 before the shift; p[3] << 24 on a promoted int would
    // overflow for bytes of 0x80 and above.
    return static_cast<juce::uint32>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<juce::uint32>(p[3]) << 24;
}

// The entries of the ZIP's central directory as (name, compression method),
// in the order the archive holds them.
std::vector<std::pair<juce::String, int>> centralDirectory(tavro::embedded::Data zip)
{
    const auto* bytes = static_cast<const juce::uint8*>(zip.bytes);
    std::vector<std::pair<juce::String, int>> entries;
    // The end-of-central-directory record is the last 22 bytes (no comment).
    if (zip.size < 22 || u32(bytes + zip.size - 22) != 0x06054b50)
        return entries;
    // In the end record, offset 10 holds the total number of entries and offset 16 holds where the
    // central directory starts, counted from the start of the archive.
    const auto count = u16(bytes + zip.size - 22 + 10);
    std::size_t at = u32(bytes + zip.size - 22 + 16);
    // The loop stops at the recorded count, at a fixed header that would run past the data, or at
    // a wrong header signature. A damaged archive thus yields a shorter list, which the size
    // assertion catches.
    for (int i = 0; i < count && at + 46 <= zip.size && u32(bytes + at) == 0x02014b50; ++i)
    {
        // In a central header, the method is at offset 10 and the name length at 28. The name
        // follows the 46-byte fixed part.
        const auto nameLength = u16(bytes + at + 28);
        entries.emplace_back(juce::String::fromUTF8(reinterpret_cast<const char*>(bytes + at + 46), nameLength),
                             u16(bytes + at + 10));
        // The next header follows this one's name, its extra field (length at 30) and its comment
        // (length at 32).
        at += 46u + nameLength + u16(bytes + at + 30) + u16(bytes + at + 32);
    }
    return entries;
}

bool samePixels(const juce::Image& a, const juce::Image& b)
{
    // Colours are compared, not pixel-data objects, so two images decoded separately can still
    // match.
    if (a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

// Each test starts with a new instance, so its cache starts empty.
class ResourceManagerTest : public ::testing::Test
{
protected:
    void SetUp() override { ResourceManager::deleteInstance(); }
    void TearDown() override { ResourceManager::deleteInstance(); }
};

TEST_F(ResourceManagerTest, EntriesComeInCharacterCodeOrderWithTheirSizes)
{
    ASSERT_EQ(ResourceManager::getNumEntries(), kEntryCount);
    for (int index = 0; index < kEntryCount; ++index)
    {
        SCOPED_TRACE(kArchive[index].name);
        EXPECT_EQ(ResourceManager::getEntryName(index), kArchive[index].name);
        EXPECT_TRUE(ResourceManager::existsByIndex(index));
        auto stream = ResourceManager::createStreamByIndex(index);
        ASSERT_NE(stream, nullptr);
        // Every entry, image or not, must yield some bytes.
        EXPECT_GT(readAll(*stream).getSize(), 0u);

        const auto image = ResourceManager::getImageByIndex(index);
        if (kArchive[index].width == 0)
        {
            EXPECT_FALSE(image.isValid());
            // A failed decode is remembered like any other result.
            EXPECT_TRUE(ResourceManager::isCached(kArchive[index].name));
        }
        else
        {
            EXPECT_EQ(image.getWidth(), kArchive[index].width);
            EXPECT_EQ(image.getHeight(), kArchive[index].height);
        }
    }
}

TEST_F(ResourceManagerTest, ArchiveStoresOrDeflatesEachEntryAsListed)
{
    const auto entries = centralDirectory(tavro::embedded::assetsArchive());
    ASSERT_EQ(static_cast<int>(entries.size()), kEntryCount);
    for (int index = 0; index < kEntryCount; ++index)
    {
        EXPECT_EQ(entries[static_cast<std::size_t>(index)].first, kArchive[index].name);
        // ZIP method 8 is deflate and method 0 is stored.
        EXPECT_EQ(entries[static_cast<std::size_t>(index)].second, kArchive[index].deflated ? 8 : 0)
            << kArchive[index].name;
    }
}

TEST_F(ResourceManagerTest, PngWrittenWithUnderscoreFindsTheImageCachedUnderTheNameAsWritten)
{
    // The name is written with "_png" in place of ".png". The lookup normalises it to find the
    // entry but caches the image under the name as written.
    const auto sprite = ResourceManager::getImage("assets/img/led_blue_png");
    ASSERT_TRUE(sprite.isValid());
    EXPECT_EQ(sprite.getWidth(), 8);
    EXPECT_EQ(sprite.getHeight(), 16);
    EXPECT_TRUE(ResourceManager::isCached("assets/img/led_blue_png"));
    EXPECT_FALSE(ResourceManager::isCached("assets/img/led_blue.png"));
    EXPECT_TRUE(ResourceManager::exists("assets/img/led_blue_png"));

    // Served from the cache: the very same pixels object.
    EXPECT_EQ(ResourceManager::getImage("assets/img/led_blue_png").getPixelData(), sprite.getPixelData());
    // The dotted name has no cache entry yet, so it yields an image of its own, compared by pixels
    // rather than by data object.
    EXPECT_TRUE(samePixels(ResourceManager::getImage("assets/img/led_blue.png"), sprite));

    // The lit LED (lower half) is brighter and bluer than the unlit one.
    const auto unlit = sprite.getPixelAt(4, 4);
    // The sprite is 8 x 16. Rows 0-7 are the unlit LED and rows 8-15 the lit one, so (4, 4) and
    // (4, 12) sample each half.
    const auto lit = sprite.getPixelAt(4, 12);
    EXPECT_GT(lit.getBrightness(), unlit.getBrightness());
    EXPECT_GT(lit.getBlue(), lit.getRed());
}

TEST_F(ResourceManagerTest, NormalisationReplacesTheLastUnderscorePngOnly)
{
    // Only a trailing "_png" changes. "a_png_png" keeps its inner "_png", a bare "_png" becomes
    // ".png", and names without it, the empty name included, stay as they are.
    const std::pair<const char*, const char*> cases[] = {
        { "assets/img/led_blue_png", "assets/img/led_blue.png" },
        { "a_png_png", "a_png.png" },
        { "_png", ".png" },
        { "assets/img/led_blue.png", "assets/img/led_blue.png" },
        { "", "" },
    };
    for (const auto& [written, normalised] : cases)
        EXPECT_EQ(ResourceManager::normaliseName(written), normalised) << written;
}

TEST_F(ResourceManagerTest, MissingEntriesGiveNothingAndAreNotCached)
{
    // Lookups are exact, so a wrong folder, different case, a trailing space, the folder itself
    // and the empty name all miss.
    for (const char* name : { "assets/img/nothing.png", "led_blue.png", "assets/img/LED_BLUE.png",
                              "assets/img/led_blue.png ", "assets/img/", "" })
    {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ResourceManager::getImage(name).isValid());
        EXPECT_FALSE(ResourceManager::isCached(name));
        EXPECT_FALSE(ResourceManager::exists(name));
        EXPECT_EQ(ResourceManager::createStream(name), nullptr);
    }
}

TEST_F(ResourceManagerTest, IndexesPickEntriesAndOutOfRangeGivesNothing)
{
    // Indexes 12, 10 and 7 are led_blue, enabled-20x20 and disabled-20x20 in kArchive.
    EXPECT_TRUE(samePixels(ResourceManager::getImageByIndex(12), ResourceManager::getImage("assets/img/led_blue.png")));
    EXPECT_TRUE(
        samePixels(ResourceManager::getImageByIndex(10), ResourceManager::getImage("assets/img/enabled-20x20.png")));
    EXPECT_TRUE(
        samePixels(ResourceManager::getImageByIndex(7), ResourceManager::getImage("assets/img/disabled-20x20.png")));

    // 16 is one past the last entry, and the others lie further outside.
    for (int index : { 16, -1, 1000 })
    {
        SCOPED_TRACE(index);
        EXPECT_EQ(ResourceManager::getEntryName(index), juce::String());
        EXPECT_FALSE(ResourceManager::getImageByIndex(index).isValid());
        EXPECT_FALSE(ResourceManager::existsByIndex(index));
        EXPECT_EQ(ResourceManager::createStreamByIndex(index), nullptr);
    }
}

TEST(EmbeddedImagesTest, PlainCopiesAreByteIdenticalToTheArchiveEntries)
{
    // Each copy kept outside the archive must equal its archive entry byte for byte and still
    // decode to the size listed in kArchive.
    const std::tuple<const char*, tavro::embedded::Data, int, int> copies[] = {
        { "assets/img/tavro_horizontal_pms.png", tavro::embedded::defaultLogoPng(), 152, 40 },
        { "assets/img/close-button.png", tavro::embedded::closeButtonPng(), 36, 17 },
        { "assets/img/close-button-hover.png", tavro::embedded::closeButtonHoverPng(), 36, 17 },
    };
    for (const auto& [name, data, width, height] : copies)
    {
        SCOPED_TRACE(name);
        auto stream = ResourceManager::createStream(name);
        ASSERT_NE(stream, nullptr);
        const auto entry = readAll(*stream);
        ASSERT_EQ(entry.getSize(), data.size);
        EXPECT_EQ(std::memcmp(entry.getData(), data.bytes, data.size), 0);
        const auto image = tavro::embedded::loadImage(data);
        EXPECT_EQ(image.getWidth(), width);
        EXPECT_EQ(image.getHeight(), height);
    }
    // A default Data decodes to an invalid image.
    EXPECT_FALSE(tavro::embedded::loadImage({}).isValid());
}

}  // namespace

// Every state of the component gallery painted offscreen and compared with
// its reference image (tests/ui/reference/<state>.png); the fonts the
// layouts name; and whether every fixed text fits the box it is drawn in.
#include "UiFixture.h"

#include "GalleryScenes.h"
#include "tavro/ui/FilterSlotComponent.h"
#include "tavro/ui/Fonts.h"

#include <set>

using uitest::UiTest;

namespace {

class SceneSnapshotTest : public UiTest
{
protected:
    static void SetUpTestSuite() { tavro::gallery::prepareSampleFolder(); }
};

TEST_F(SceneSnapshotTest, EveryGalleryStateMatchesItsReference)
{
    const auto snapshots = uitest::snapshotFolder();
    std::set<juce::String> names;
    for (const auto& scene : tavro::gallery::scenes())
    {
        SCOPED_TRACE(scene.name.toStdString());
        EXPECT_TRUE(names.insert(scene.name).second) << "state names are unique";
        const auto image = tavro::gallery::renderScene(scene);
        EXPECT_EQ(image.getWidth(), scene.width);
        EXPECT_EQ(image.getHeight(), scene.height);
        EXPECT_TRUE(snapshots.matches(image, scene.name));
    }
}

TEST_F(SceneSnapshotTest, VerdanaComesFromAnInstalledSansThroughFontconfig)
{
    // Debian has no Verdana; fontconfig's match (DejaVu Sans with
    // fonts-dejavu-core) stands in, bold and italic included.
    const std::pair<int, const char*> styles[] = {
        { juce::Font::plain, "Book" }, { juce::Font::bold, "Bold" }, { juce::Font::italic, "Oblique" },
    };
    for (const auto& [flags, style] : styles)
    {
        const auto typeface = lookScope.look.getTypefaceForFont(tavro::ui::verdana(15.0f, flags));
        ASSERT_NE(typeface, nullptr);
        EXPECT_EQ(typeface->getName(), "DejaVu Sans");
        EXPECT_EQ(typeface->getStyle(), style);
        juce::Path outline;
        EXPECT_TRUE(typeface->getOutlineForGlyph('V', outline));
        EXPECT_FALSE(outline.isEmpty());
    }
}

// Labels whose whole text is not drawn at its natural width (squeezed or cut
// with an ellipsis), in `component` and its children. Combo boxes show what
// the user's system names, which may be of any length, and are left out.
void collectSqueezedLabels(juce::Component& component, juce::StringArray& squeezed)
{
    if (dynamic_cast<juce::ComboBox*>(&component) != nullptr)
        return;
    if (auto* label = dynamic_cast<juce::Label*>(&component); label != nullptr && label->isVisible())
    {
        const auto area = label->getBorderSize().subtractedFrom(label->getLocalBounds());
        const auto font = label->getFont();
        const float width = font.getStringWidthFloat(label->getText());
        if (width > static_cast<float>(area.getWidth()) || font.getHeight() > static_cast<float>(label->getHeight()))
            squeezed.add("'" + label->getText() + "' needs " + juce::String(width, 1) + " x " +
                         juce::String(font.getHeight(), 1) + ", has " + juce::String(area.getWidth()) + " x " +
                         juce::String(label->getHeight()));
    }
    for (auto* child : component.getChildren())
        collectSqueezedLabels(*child, squeezed);
}

TEST_F(SceneSnapshotTest, NoLabelTextIsSqueezed)
{
    for (const auto& scene : tavro::gallery::scenes())
    {
        const auto component = scene.make();
        component->setBounds(0, 0, scene.width, scene.height);
        juce::StringArray squeezed;
        collectSqueezedLabels(*component, squeezed);
        EXPECT_TRUE(squeezed.isEmpty()) << scene.name << ": " << squeezed.joinIntoString("; ");
    }
}

TEST_F(SceneSnapshotTest, PaintedCaptionsFitTheirBoxes)
{
    struct Caption
    {
        const char* where;
        const char* text;
        juce::Font font;
        int width;
        int height;
    };
    FilterSlotComponent slot(1, nullptr, nullptr);
    const Caption captions[] = {
        { "device panel", "Output device", tavro::ui::verdana(15.0f), 104, 21 },
        { "settings page", "DSP Gain", tavro::ui::verdana(15.0f), 117, 21 },
        { "settings page", "dB", tavro::ui::verdana(14.0f), 117, 24 },
        // The switch's halves: each word within its half, clear of the 8-pixel margin.
        { "switch", "On", tavro::ui::titilliumExtraBold(16.0f), 32 - 8, 24 },
        { "switch", "Off", tavro::ui::titilliumExtraBold(16.0f), 32 - 8, 24 },
        // The longest rate list ends before the unload button (slot x 264) that
        // overlaps the rates label (x 160, text from 161).
        { "filter slot", "44.1, 48, 88.2 & 96KHz", slot.ratesLabel().getFont(), 264 - 161, 14 },
        { "filter slot", "(Click to load)", slot.clickToLoadLabel().getFont(), 219 - 10, 24 },
        { "Gain & Delay", "Gain & Delay", tavro::ui::verdana(16.0f), 200, 21 },
        { "Gain & Delay", "Enabled", tavro::ui::verdana(15.0f), 69, 21 },
        { "Gain & Delay", "Channel", tavro::ui::verdana(14.0f, juce::Font::italic), 57, 17 },
        // The two value heads overlap by 8 pixels: the gain head ends before the delay head starts.
        { "Gain & Delay", "Gain (dB)", tavro::ui::verdana(13.0f, juce::Font::italic), 192 - 133, 17 },
        { "Gain & Delay", "Delay (ms)", tavro::ui::verdana(13.0f, juce::Font::italic), 76, 17 },
        { "Gain & Delay", "Operating mode", tavro::ui::verdana(15.0f), 117, 21 },
        // A row's number (from x 7) ends before its name's text (label at 15, border 5).
        { "Gain & Delay", "8", tavro::ui::verdana(15.0f), 20 - 7, 20 },
        { "Gain & Delay", "-20.0", tavro::ui::verdana(14.0f), 50 - 10, 20 },
        { "Gain & Delay", "20.00", tavro::ui::verdana(14.0f), 50 - 10, 20 },
    };
    for (const auto& c : captions)
    {
        SCOPED_TRACE(std::string(c.where) + ": " + c.text);
        EXPECT_LE(c.font.getStringWidthFloat(c.text), static_cast<float>(c.width));
        EXPECT_LE(c.font.getHeight(), static_cast<float>(c.height));
    }
}

}  // namespace

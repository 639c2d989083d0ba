/*
 * Tests how TavroLookAndFeel finds typefaces and paints widgets. The fixture makes the look JUCE's
 * default and empties JUCE's typeface cache before and after each test, so each case finds its
 * fonts afresh. A font with a matching embedded entry must resolve to the
 * EmbeddedTypefaceManager's shared typeface, with working glyph outlines and kerning. Any other
 * font must come from the system. Painting checks read single pixels of offscreen images, and the
 * snapshot fixture also makes the embedded regular face the default sans-serif before comparing
 * whole widgets with reference PNGs.
 */
#include "tavro/EmbeddedTypefaceManager.h"
#include "tavro/Palette.h"
#include "tavro/TavroLookAndFeel.h"

#include "ComponentSnapshot.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// TavroLookAndFeel as the default look (JUCE asks only the default look for
// typefaces), with JUCE's typeface cache emptied around each test.
class LookAndFeelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The cache is cleared after the look is installed, so typefaces cached under an earlier
        // default are dropped and this test's lookups reach lookAndFeel.
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
        juce::Typeface::clearTypefaceCache();
    }
    void TearDown() override
    {
        // The look stops being the default before the member is destroyed, and the cache is
        // emptied again, so no later test resolves fonts through this look or the typefaces it
        // handed out.
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        juce::Typeface::clearTypefaceCache();
    }

    TavroLookAndFeel lookAndFeel;
};

// Every font here is 16 high; only the name and style flags vary, and the expected entry names are
// built from those two alone.
juce::Font fontOf(const char* name, int styleFlags)
{
    return juce::Font(name, 16.0f, styleFlags);
}

TEST_F(LookAndFeelTest, EmbeddedTypefacesLoadByNameAndStyle)
{
    struct Case
    {
        const char* name;
        int style;
        const char* entry;
        const char* typefaceStyle;
    };
    // Each case pairs a font with the archive entry typefaceEntryName must derive and the style
    // the loaded typeface reports. For example, bold adds "_bold" before ".tface", and its
    // typeface reports "Bold".
    const Case cases[] = {
        { "TitilliumText22L Rg", juce::Font::plain, "assets/img/TitilliumText22L Rg.tface", "Regular" },
        { "TitilliumText22L Rg", juce::Font::bold, "assets/img/TitilliumText22L Rg_bold.tface", "Bold" },
        { "TitilliumText22L Rg", juce::Font::italic, "assets/img/TitilliumText22L Rg_italic.tface", "Italic" },
        { "TitilliumText22L Xb", juce::Font::plain, "assets/img/TitilliumText22L Xb.tface", "Regular" },
    };
    // The manager is a singleton, so find() here sees the same typefaces the look loaded.
    auto& typefaces = *EmbeddedTypefaceManager::getInstance();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.entry);
        const auto font = fontOf(c.name, c.style);
        EXPECT_EQ(TavroLookAndFeel::typefaceEntryName(font), c.entry);

        const auto typeface = lookAndFeel.getTypefaceForFont(font);
        ASSERT_NE(typeface, nullptr);
        EXPECT_EQ(typeface->getName(), c.name);
        EXPECT_EQ(typeface->getStyle(), c.typefaceStyle);
        // This is pointer equality: the look must hand out the manager's object itself, not a
        // typeface built separately.
        EXPECT_EQ(typefaces.find(c.entry), typeface);
        // Read once, then served from the manager, also to JUCE's own font lookups.
        EXPECT_EQ(lookAndFeel.getTypefaceForFont(font), typeface);
        // Font::getTypefacePtr asks the default look, which the fixture set to lookAndFeel, so it
        // must reach that same object.
        EXPECT_EQ(font.getTypefacePtr(), typeface);

        juce::Path outline;
        // A non-empty glyph outline and a positive string width show that the typeface holds
        // usable glyph data, not only a name.
        EXPECT_TRUE(typeface->getOutlineForGlyph('A', outline));
        EXPECT_FALSE(outline.isEmpty());
        EXPECT_GT(typeface->getStringWidth("Filter sets"), 0.0f);
    }
}

TEST_F(LookAndFeelTest, EmbeddedTypefacesCarryTheFontsKerning)
{
    // Titillium pulls "T" and "o" (and "A" and "V") together by a few
    // hundredths of the font height.
    const auto typeface = lookAndFeel.getTypefaceForFont(fontOf("TitilliumText22L Rg", juce::Font::plain));
    ASSERT_NE(typeface, nullptr);
    for (const char* pair : { "To", "AV" })
    {
        SCOPED_TRACE(pair);
        const juce::String text(pair);
        // This is the width of the two letters measured one at a time; for "To" it is width("T") +
        // width("o").
        const float apart = typeface->getStringWidth(text.substring(0, 1)) + typeface->getStringWidth(text.substring(1));
        const float kerned = typeface->getStringWidth(text);
        // Typeface widths are for a font of height 1, so the pair must be narrower than its
        // separate letters by more than 0.01 and less than 0.2 of the height.
        EXPECT_LT(kerned, apart - 0.01f);
        EXPECT_GT(kerned, apart - 0.2f);
    }
}

TEST_F(LookAndFeelTest, FontsWithoutAnEntryComeFromTheSystem)
{
    // Bold italic Rg, bold Xb and Verdana each get an entry name derived, but the archive holds no
    // such entry.
    const std::pair<juce::Font, const char*> cases[] = {
        { fontOf("TitilliumText22L Rg", juce::Font::bold | juce::Font::italic),
          "assets/img/TitilliumText22L Rg_bold_italic.tface" },
        { fontOf("TitilliumText22L Xb", juce::Font::bold), "assets/img/TitilliumText22L Xb_bold.tface" },
        { fontOf("Verdana", juce::Font::plain), "assets/img/Verdana.tface" },
    };
    auto& typefaces = *EmbeddedTypefaceManager::getInstance();
    for (const auto& [font, entry] : cases)
    {
        SCOPED_TRACE(entry);
        EXPECT_EQ(TavroLookAndFeel::typefaceEntryName(font), entry);
        const auto typeface = lookAndFeel.getTypefaceForFont(font);
        ASSERT_NE(typeface, nullptr);
        // Resolving the font must not leave the derived entry in the manager.
        EXPECT_FALSE(typefaces.contains(entry));
        // The system typeface must also differ from every embedded face, so a missing style is not
        // served by a nearby embedded one, such as the plain face.
        for (const char* embedded : { "assets/img/TitilliumText22L Rg.tface", "assets/img/TitilliumText22L Rg_bold.tface",
                                      "assets/img/TitilliumText22L Rg_italic.tface",
                                      "assets/img/TitilliumText22L Xb.tface" })
            EXPECT_NE(typefaces.find(embedded), typeface);
    }
}

TEST_F(LookAndFeelTest, ConstructorSetsTheComboColours)
{
    EXPECT_EQ(lookAndFeel.findColour(juce::ComboBox::backgroundColourId), juce::Colour(0xfff0ffff));
    EXPECT_EQ(lookAndFeel.findColour(juce::ComboBox::textColourId), juce::Colour(0xff00577f));
    // The combo font is read for a fresh, default box; only its height is checked.
    EXPECT_EQ(lookAndFeel.getComboBoxFont(*std::make_unique<juce::ComboBox>()).getHeight(), 14.0f);
    EXPECT_EQ(lookAndFeel.getPopupMenuFont().getHeight(), 14.0f);
}

bool closeTo(juce::Colour actual, juce::Colour expected, int tolerance)
{
    // Red, green and blue may each differ by up to the tolerance, but alpha must be exactly 255,
    // so a pixel left transparent never passes even if its colour channels match.
    return std::abs(actual.getRed() - expected.getRed()) <= tolerance &&
           std::abs(actual.getGreen() - expected.getGreen()) <= tolerance &&
           std::abs(actual.getBlue() - expected.getBlue()) <= tolerance && actual.getAlpha() == 255;
}

TEST_F(LookAndFeelTest, TextButtonTopColourFollowsMouseAndPress)
{
    // A tall button keeps the gradient near its top close to the top colour;
    // the button's own colour (red here) is not used for the fill.
    const std::pair<juce::Button::ButtonState, juce::Colour> cases[] = {
        { juce::Button::buttonNormal, juce::Colour(237, 239, 241) },
        { juce::Button::buttonOver, juce::Colour(240, 240, 240) },
        { juce::Button::buttonDown, juce::Colour(200, 200, 200) },  // pressed and hovered
    };
    for (const auto& [state, top] : cases)
    {
        SCOPED_TRACE(static_cast<int>(state));
        juce::TextButton button;
        // Had the look filled with buttonColourId, the sampled pixels would be red, so matching
        // the greys shows that the colour is ignored.
        button.setColour(juce::TextButton::buttonColourId, juce::Colours::red);
        button.setState(state);
        // A 100-high button: the top colour changes with the state, while row 96 keeps the same
        // grey in all three states.
        const auto image = tavro::test::renderComponent(button, 60, 100);
        // The colour actually found is streamed into the failure message.
        EXPECT_TRUE(closeTo(image.getPixelAt(30, 3), top, 2)) << image.getPixelAt(30, 3).toString();
        EXPECT_TRUE(closeTo(image.getPixelAt(30, 96), juce::Colour(237, 239, 241), 2));
    }
}

TEST_F(LookAndFeelTest, TickBoxSurroundsTheTickInTallToggleButtons)
{
    // Tick box at (4, (height - 20) / 2), 20 x 20; its grey fill starts one
    // pixel up and left of that.
    for (int height : { 28, 48 })
    {
        SCOPED_TRACE(height);
        juce::ToggleButton toggle;
        toggle.setToggleState(true, juce::dontSendNotification);
        const auto image = tavro::test::renderComponent(toggle, 40, height);
        // This is one row above the tick box. For height 28 it is row 3, and for height 48 row 13.
        const int boxTop = (height - 20) / 2 - 1;
        // boxTop + 17 falls inside the box's grey fill, which must equal the page background.
        EXPECT_TRUE(closeTo(image.getPixelAt(20, boxTop + 17), tavro::palette::pageBackground, 3));
        // Three rows below boxTop + 21, nothing is painted, so the pixel keeps the image's
        // transparent start; for height 28 this is the last row, 27.
        EXPECT_TRUE(image.getPixelAt(20, boxTop + 24).isTransparent());
        // The tick's stroke crosses its lower point at about (4 + 3 * 20 / 9, top + 1 + 7 * 20 / 9).
        EXPECT_LT(image.getPixelAt(10, boxTop + 1 + 15).getBrightness(), 0.5f);
    }
}

// Snapshots of the widgets in the look and feel, on the pages' grey. Text is
// set in the embedded regular typeface so that the images do not depend on
// the fonts of the machine running the tests.
class LookAndFeelSnapshotTest : public LookAndFeelTest
{
protected:
    void SetUp() override
    {
        LookAndFeelTest::SetUp();
        // The embedded regular face is resolved through the look and installed as the default
        // sans-serif. The cache is then cleared again so fonts cached before the swap are not
        // reused.
        lookAndFeel.setDefaultSansSerifTypeface(
            lookAndFeel.getTypefaceForFont(juce::Font("TitilliumText22L Rg", 14.0f, juce::Font::plain)));
        juce::Typeface::clearTypefaceCache();
    }

    // References are read from TAVRO_UI_REFERENCE_DIR, and each rendered image is written under
    // TAVRO_UI_SNAPSHOT_DIR.
    const tavro::test::SnapshotFolder snapshots { juce::File(TAVRO_UI_REFERENCE_DIR),
                                                  juce::File(TAVRO_UI_SNAPSHOT_DIR) };
};

// make builds a fresh component for each case, and name gives the file name of both the reference
// and the written snapshot.
struct SnapshotCase
{
    const char* name;
    int width;
    int height;
    std::function<std::unique_ptr<juce::Component>()> make;
};

std::unique_ptr<juce::Component> textButton(juce::Button::ButtonState state)
{
    auto button = std::make_unique<juce::TextButton>("Apply");
    // The state is set without showing the button; renderComponent never makes it visible, so the
    // state lasts through painting.
    button->setState(state);
    return button;
}

std::unique_ptr<juce::Component> toggleButton(bool ticked, bool enabled)
{
    auto toggle = std::make_unique<juce::ToggleButton>("Enabled");
    // The label text is given the palette's caption colour.
    toggle->setColour(juce::ToggleButton::textColourId, tavro::palette::caption);
    toggle->setToggleState(ticked, juce::dontSendNotification);
    toggle->setEnabled(enabled);
    return toggle;
}

std::unique_ptr<juce::Component> comboBox()
{
    auto box = std::make_unique<juce::ComboBox>();
    box->addItem("Built-in Output", 1);
    box->addItem("USB Audio Interface", 2);
    // Item 1 is selected without a change message, so the box shows "Built-in Output".
    box->setSelectedId(1, juce::dontSendNotification);
    return box;
}

std::unique_ptr<juce::Component> slider(juce::Slider::SliderStyle style, double value, bool enabled)
{
    // There is no text box, so only the track and thumb are drawn. On the range -20 to 10, the
    // value 0 sits two thirds along the track and -5 sits halfway.
    auto slider = std::make_unique<juce::Slider>(style, juce::Slider::NoTextBox);
    slider->setRange(-20.0, 10.0);
    slider->setValue(value, juce::dontSendNotification);
    slider->setEnabled(enabled);
    return slider;
}

// One line of text in each embedded typeface, as the filter slots and the
// on/off switch use them.
class TypefaceSampleComponent : public juce::Component
{
public:
    void paint(juce::Graphics& g) override
    {
        const std::pair<const char*, int> faces[] = {
            { "TitilliumText22L Rg", juce::Font::plain },
            { "TitilliumText22L Rg", juce::Font::bold },
            { "TitilliumText22L Rg", juce::Font::italic },
            { "TitilliumText22L Xb", juce::Font::plain },
        };
        g.setColour(tavro::palette::caption);
        // The four lines sit 26 pixels apart from y 2, with tops at 2, 28, 54 and 80. The last
        // line ends at 104, inside the 108-high snapshot.
        int y = 2;
        for (const auto& [name, style] : faces)
        {
            g.setFont(juce::Font(name, 20.0f, style));
            // The sample includes the pairs AV and To, so kerning shows in the image.
            g.drawText("Filter sets 1234 On Off AVTo", 4, y, getWidth() - 8, 24, juce::Justification::centredLeft);
            y += 26;
        }
    }
};

TEST_F(LookAndFeelSnapshotTest, WidgetsLookAsDesigned)
{
    const SnapshotCase cases[] = {
        { "text_button_normal", 96, 28, [] { return textButton(juce::Button::buttonNormal); } },
        { "text_button_hover", 96, 28, [] { return textButton(juce::Button::buttonOver); } },
        { "text_button_down", 96, 28, [] { return textButton(juce::Button::buttonDown); } },
        { "toggle_button_ticked", 120, 28, [] { return toggleButton(true, true); } },
        { "toggle_button_unticked", 120, 28, [] { return toggleButton(false, true); } },
        { "toggle_button_disabled", 120, 28, [] { return toggleButton(true, false); } },
        { "combo_box", 240, 24, [] { return comboBox(); } },
        { "slider_horizontal", 200, 24, [] { return slider(juce::Slider::LinearHorizontal, 0.0, true); } },
        { "slider_horizontal_disabled", 200, 24, [] { return slider(juce::Slider::LinearHorizontal, 0.0, false); } },
        { "slider_vertical", 24, 150, [] { return slider(juce::Slider::LinearVertical, -5.0, true); } },
        { "typefaces", 280, 108, [] { return std::make_unique<TypefaceSampleComponent>(); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto component = c.make();
        // Each widget is rendered on the page grey, so its antialiased edges blend with the same
        // colour in every reference.
        EXPECT_TRUE(snapshots.matches(
            tavro::test::renderComponent(*component, c.width, c.height, tavro::palette::pageBackground), c.name));
    }
}

}  // namespace

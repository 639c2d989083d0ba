#pragma once
// The controller's look: its own text-button backgrounds, toggle buttons with
// a bevelled tick box, gradient combo boxes and linear sliders with a glass
// thumb, and the typefaces of the assets archive. Everything else is JUCE's
// classic look (LookAndFeel_V2), whose glass sphere, glass pointer and bevel
// the drawing here builds on.
//
// Fonts: a font whose typeface name, with "_bold" and "_italic" appended as
// the font is bold and italic, names a ".tface" entry under "assets/img/" in
// the assets archive uses that typeface ("TitilliumText22L Rg" bold reads
// "assets/img/TitilliumText22L Rg_bold.tface"); any other font comes from the
// system, a family that is not installed ("Verdana") through fontconfig's
// match (SystemFonts.h). getTypefaceForFont is only asked while this is the
// default look.
//
// The application owns the one instance and makes it the default look.
// Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

class TavroLookAndFeel : public juce::LookAndFeel_V2
{
public:
    /// Sets the combo-box background 0xfff0ffff and text 0xff00577f.
    TavroLookAndFeel();
    ~TavroLookAndFeel() override;

    juce::Typeface::Ptr getTypefaceForFont(const juce::Font& font) override;

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool shouldDrawButtonAsHighlighted,
                          bool shouldDrawButtonAsDown) override;

    juce::Font getPopupMenuFont() override;

    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox& box) override;

    juce::Font getComboBoxFont(juce::ComboBox& box) override;

    void drawLinearSliderBackground(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                                    float minSliderPos, float maxSliderPos, const juce::Slider::SliderStyle style,
                                    juce::Slider& slider) override;

    void drawLinearSliderThumb(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, const juce::Slider::SliderStyle style,
                               juce::Slider& slider) override;

    /// The tick box of the toggle buttons at (x, y), w x h, with its tick
    /// when `ticked`, greyed when not `enabled`.
    static void drawTavroTickBox(juce::Graphics& g, float x, float y, float w, float h, bool ticked, bool enabled);

    /// The archive entry that holds the typeface of `font`.
    static juce::String typefaceEntryName(const juce::Font& font);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TavroLookAndFeel)
};

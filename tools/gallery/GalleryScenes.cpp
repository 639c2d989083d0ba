#include "GalleryScenes.h"

#include "tavro/Palette.h"
#include "tavro/ui/AdvancedSettingsComponent.h"
#include "tavro/ui/DeviceSettingsComponent.h"
#include "tavro/ui/OnOffButtonComponent.h"

namespace tavro::gallery {

namespace {

/// The main window's background gradient behind a component that has none,
/// owning the component.
class Backdrop : public juce::Component
{
public:
    explicit Backdrop(std::unique_ptr<juce::Component> shown) : content(std::move(shown))
    {
        addAndMakeVisible(*content);
    }
    void paint(juce::Graphics& g) override
    {
        g.setGradientFill(juce::ColourGradient::vertical(tavro::palette::windowGradientTop,
                                                         tavro::palette::windowGradientTopY,
                                                         tavro::palette::windowGradientBottom,
                                                         tavro::palette::windowGradientBottomY));
        g.fillAll();
    }
    void resized() override { content->setBounds(getLocalBounds()); }
    juce::Component& shown() { return *content; }

private:
    std::unique_ptr<juce::Component> content;
};

template <class Shown, class Prepare>
std::unique_ptr<juce::Component> onBackdrop(std::unique_ptr<Shown> shown, int width, int height, Prepare prepare)
{
    auto* raw = shown.get();
    auto backdrop = std::make_unique<Backdrop>(std::move(shown));
    backdrop->setSize(width, height);
    prepare(*raw);
    return backdrop;
}

// A few device names as an audio system lists them, one of them long.
const char* const kDeviceNames[] = {
    "Built-in Audio Analog Stereo",
    "USB Audio Interface (Scarlett 2i2 3rd Gen) Line Outputs 1 & 2 on Front Panel",
    "HDMI / DisplayPort 1 Output",
};

DeviceSettingsComponent& fillDevices(DeviceSettingsComponent& panel)
{
    for (const char* name : kDeviceNames)
        panel.addDevice(name);
    return panel;
}

/// Paints the switch `frames` times, as its 20 ms timer would have it repainted.
void paintFrames(OnOffButtonComponent& button, int frames)
{
    for (int frame = 0; frame < frames; ++frame)
        paintOffscreen(button, button.getWidth(), button.getHeight());
}

std::unique_ptr<juce::Component> makeSwitch(bool on, bool enabled, int framesBeforeSnapshot)
{
    return onBackdrop(std::make_unique<OnOffButtonComponent>(), 64, 24, [=](OnOffButtonComponent& button) {
        button.setEnabled(enabled);
        button.setToggleState(on, juce::dontSendNotification);
        button.setBounds(0, 0, 64, 24);
        paintFrames(button, framesBeforeSnapshot);
    });
}

}  // namespace

juce::Image paintOffscreen(juce::Component& component, int width, int height)
{
    component.setBounds(0, 0, width, height);
    juce::Image image(juce::Image::ARGB, width, height, true, juce::SoftwareImageType());
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    return image;
}

juce::Image renderScene(const Scene& scene)
{
    const auto component = scene.make();
    return paintOffscreen(*component, scene.width, scene.height);
}

std::vector<Scene> scenes()
{
    std::vector<Scene> all;

    // The device panel as the main window lays it out (360 x 52).
    all.push_back({ "DeviceSettingsComponent", "device_settings_initializing", 360, 52, [] {
                       return onBackdrop(std::make_unique<DeviceSettingsComponent>(nullptr), 360, 52,
                                         [](DeviceSettingsComponent&) {});
                   } });
    all.push_back({ "DeviceSettingsComponent", "device_settings_long_name", 360, 52, [] {
                       return onBackdrop(std::make_unique<DeviceSettingsComponent>(nullptr), 360, 52,
                                         [](DeviceSettingsComponent& panel) {
                                             fillDevices(panel).selectDevice(kDeviceNames[1]);
                                         });
                   } });
    all.push_back({ "DeviceSettingsComponent", "device_settings_none_selected", 360, 52, [] {
                       return onBackdrop(std::make_unique<DeviceSettingsComponent>(nullptr), 360, 52,
                                         [](DeviceSettingsComponent& panel) {
                                             fillDevices(panel).selectDevice("built-in audio analog stereo");
                                         });
                   } });

    // The switch at the main window's size (64 x 24). A snapshot paints once
    // more, which is the step that the frames before it leave to it.
    all.push_back({ "OnOffButtonComponent", "switch_off", 64, 24, [] { return makeSwitch(false, true, 0); } });
    all.push_back({ "OnOffButtonComponent", "switch_on", 64, 24, [] { return makeSwitch(true, true, 6); } });
    all.push_back({ "OnOffButtonComponent", "switch_mid_animation", 64, 24,
                    [] { return makeSwitch(true, true, 2); } });  // the snapshot's paint reaches step 2 of 4
    all.push_back({ "OnOffButtonComponent", "switch_disabled_off", 64, 24,
                    [] { return makeSwitch(false, false, 0); } });
    all.push_back({ "OnOffButtonComponent", "switch_disabled_on", 64, 24,
                    [] { return makeSwitch(true, false, 6); } });

    // The settings page (330 x 300), without a processor control, the gain moved by hand.
    all.push_back({ "AdvancedSettingsComponent", "settings_page", 330, 300, [] {
                       auto page = std::make_unique<AdvancedSettingsComponent>(nullptr, nullptr);
                       page->setSize(330, 300);
                       page->gainSlider().setValue(-3.5, juce::sendNotificationSync);
                       return std::unique_ptr<juce::Component>(std::move(page));
                   } });
    return all;
}

void prepareSampleFolder()
{
}

}  // namespace tavro::gallery

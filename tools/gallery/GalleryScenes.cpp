/*
 * Builds the gallery's scenes, each a named size plus a make function that constructs one
 * controller component, puts it into the state to be shown and usually wraps it in a Backdrop that
 * paints the main window's gradient behind it. prepareSampleFolder writes example filter XML files
 * into the Filters folder and sets the slot keys, and it must run before any scene that loads
 * those files or reads those keys is made. paintOffscreen lays a component out at the origin and
 * paints it into an image. renderScene joins a scene's make function to that painting, while the
 * switch scenes call paintOffscreen several times beforehand to move the switch's animation on.
 * ParameterViewScene stands in for the slot's listener and keeps the filter settings in memory.
 */
#include "GalleryScenes.h"

#include "tavro/Palette.h"
#include "tavro/Settings.h"
#include "tavro/ui/AdvancedSettingsComponent.h"
#include "tavro/ui/DeviceSettingsComponent.h"
#include "tavro/ui/FilterParameterComponent.h"
#include "tavro/ui/FilterSetsComponent.h"
#include "tavro/ui/FilterSlotComponent.h"
#include "tavro/ui/OnOffButtonComponent.h"

namespace tavro::gallery {

namespace {

/// The main window's background gradient behind a component that has none,
/// owning the component.
class Backdrop : public juce::Component
{
public:
    // Takes ownership of the shown component and adds it as a child; resized then stretches it
    // over the whole backdrop.
    explicit Backdrop(std::unique_ptr<juce::Component> shown) : content(std::move(shown))
    {
        addAndMakeVisible(*content);
    }
    void paint(juce::Graphics& g) override
    {
        // The gradient's stops sit at fixed y coordinates from the palette, not at the backdrop's
        // height, so a short backdrop shows only the top part of the same gradient the main window
        // has.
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

// The raw pointer is taken before ownership moves into the backdrop. setSize makes the backdrop
// lay out its child, so prepare runs on a component that already has its full bounds.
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

// Returns the panel so that a caller can chain selectDevice straight after the names are added.
DeviceSettingsComponent& fillDevices(DeviceSettingsComponent& panel)
{
    for (const char* name : kDeviceNames)
        panel.addDevice(name);
    return panel;
}

/// Paints the switch `frames` times, as its 20 ms timer would have it repainted.
void paintFrames(OnOffButtonComponent& button, int frames)
{
    // Each call sets the bounds again and paints into an image that is thrown away; only the
    // painting's effect on the switch is kept.
    for (int frame = 0; frame < frames; ++frame)
        paintOffscreen(button, button.getWidth(), button.getHeight());
}

// State and enabled flag are set with dontSendNotification, so no listener runs;
// framesBeforeSnapshot decides how far the animation has gone before the scene is painted.
std::unique_ptr<juce::Component> makeSwitch(bool on, bool enabled, int framesBeforeSnapshot)
{
    return onBackdrop(std::make_unique<OnOffButtonComponent>(), 64, 24, [=](OnOffButtonComponent& button) {
        button.setEnabled(enabled);
        button.setToggleState(on, juce::dontSendNotification);
        button.setBounds(0, 0, 64, 24);
        paintFrames(button, framesBeforeSnapshot);
    });
}

// The gallery's example filters: file name and contents.
std::vector<std::pair<juce::String, ExampleFilter>> exampleFilters()
{
    // Files that give only a name and a technology take the ExampleFilter defaults: for example
    // "Room Music.xml" gets Left and Right on channels 1 and 2, four rates and both phase kinds.
    // In Cinema 7.1 the side pair uses channel numbers 7 and 8 but is listed before the rear pair
    // on 5 and 6.
    return {
        { "Living room.xml",
          { "Living room", "FIIR 4096 taps, IIR 2 sections",
            { { "Left", 1, -1.5f, 0.0f }, { "Right", 2, -2.0f, 0.35f } },
            { 44100, 48000, 96000 } } },
        { "Studio 5.1.xml",
          { "Studio 5.1", "FIIR 8192 taps",
            { { "Left", 1 }, { "Right", 2 }, { "Centre", 3 }, { "LFE", 4 }, { "Surround L", 5 },
              { "Surround R", 6 } },
            { 44100, 48000, 88200, 96000 } } },
        { "Desk.xml", { "Desk", "FIIR 64 taps", { { "Mono", 1 } }, { 48000 } } },
        // Eight channels; the side pair comes before the rear pair in the file.
        { "Cinema 7.1.xml",
          { "Cinema 7.1", "FIIR 8192 taps, IIR 4 sections",
            { { "Left", 1, -1.5f, 0.0f }, { "Right", 2, -1.5f, 0.0f }, { "Centre", 3, -3.0f, 0.0f },
              { "LFE", 4, -6.0f, 2.5f }, { "Side L", 7, -2.0f, 1.2f }, { "Side R", 8, -2.0f, 1.2f },
              { "Rear L", 5, -4.0f, 3.75f }, { "Rear R", 6, -4.0f, 3.75f } },
            { 44100, 48000, 88200, 96000 } } },
        { "Room Music.xml", { "Room: Music", "FIIR 2048 taps" } },
        { "Room Night.xml", { "Room: Night", "FIIR 2048 taps" } },
    };
}

juce::File exampleFile(const juce::String& fileName)
{
    // prepareSampleFolder writes to this path and the slots load from it, so both always see the
    // same file for a given name.
    return tavroap::getAppFolder(tavroap::EAppFolder::Filters).getChildFile(fileName);
}

/// A slot on its own (without a panel, so it stores nothing).
std::unique_ptr<juce::Component> makeSlot(int number, const juce::String& fileName,
                                          const std::function<void(FilterSlotComponent&)>& prepare)
{
    // The lambda captures fileName and prepare by reference, which holds because onBackdrop calls
    // it before returning.
    return onBackdrop(std::make_unique<FilterSlotComponent>(number, nullptr, nullptr), 330, 75,
                      [&](FilterSlotComponent& slot) {
                          // An empty file name leaves the slot with nothing loaded, which is the
                          // slot_empty scene.
                          if (fileName.isNotEmpty())
                              slot.LoadFilterInfo(exampleFile(fileName));
                          if (prepare)
                              prepare(slot);
                      });
}

/// A filter's Gain & Delay view as its slot makes it, on a device with
/// `deviceChannels` outputs. The slot keeps its adjustments in memory only.
class ParameterViewScene : public juce::Component, private FilterSlotComponentListener
{
public:
    // settings is declared before slot, so it is already built when the slot, given this object as
    // its listener, can ask for GetFilterSettings.
    ParameterViewScene(const juce::String& fileName, int deviceChannels,
                       const std::function<void(FilterParameterComponent&)>& prepare)
        : settings(juce::File(), inMemory()), slot(1, this, nullptr)
    {
        // The device's channel count and outputs are set first, then the file is loaded, then the
        // view is made from both.
        slot.SetChannelCount(deviceChannels);
        slot.SetAvailableOutputs(deviceChannels);
        slot.LoadFilterInfo(exampleFile(fileName));
        slot.MakeParameterView();
        // When the slot yields no view, the scene stays an empty 330 x 300 component.
        if (auto* view = slot.GetParameterComponent())
        {
            addAndMakeVisible(*view);
            if (prepare)
                prepare(*view);
        }
        setSize(330, 300);
    }
    void resized() override
    {
        if (auto* view = slot.GetParameterComponent())
            view->setBounds(getLocalBounds());
    }

private:
    // A negative millisecondsBeforeSaving turns off the PropertiesFile's automatic saving.
    static juce::PropertiesFile::Options inMemory()
    {
        juce::PropertiesFile::Options options;
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = -1;  // and no file to save to
        return options;
    }
    // The slot's other callbacks are ignored; this scene uses the listener only to hand the slot
    // the in-memory settings.
    void SlotClicked(int, bool, bool) override {}
    void OpenParameters(int) override {}
    void UnloadSlot(int, bool) override {}
    juce::PropertiesFile& GetFilterSettings() override { return settings; }

    juce::PropertiesFile settings;
    FilterSlotComponent slot;
};

// prepare defaults to empty, and the view is then shown just as the slot made it.
std::unique_ptr<juce::Component> makeParameterView(const juce::String& fileName, int deviceChannels,
                                                   const std::function<void(FilterParameterComponent&)>& prepare = {})
{
    return std::make_unique<ParameterViewScene>(fileName, deviceChannels, prepare);
}

}  // namespace

// Produces a Tavro root with one Kesta child. Each channel gets one Coefficients set per sample
// rate per enabled phase kind. Example: "Living room.xml" has 2 channels, 3 rates and both kinds,
// so 2 x 3 x 2 = 6 sets per channel and 12 in all.
bool writeExampleFilter(const juce::File& file, const ExampleFilter& filter)
{
    juce::XmlElement root("Tavro");
    auto* kesta = root.createNewChildElement("Kesta");
    // The count comes from the list itself; "Desk.xml" writes 1.
    kesta->setAttribute("ChannelCount", static_cast<int>(filter.channels.size()));
    kesta->setAttribute("ProjectName", filter.projectName);
    kesta->setAttribute("Technology", filter.technology);
    for (const auto& channel : filter.channels)
    {
        auto* element = kesta->createNewChildElement("Channel");
        element->setAttribute("Name", channel.name);
        element->setAttribute("Number", channel.number);
        element->setAttribute("GaindB", channel.gainDb);
        element->setAttribute("Delayms", channel.delayMs);
        for (const int rate : filter.sampleRates)
            for (const bool minimumPhase : { false, true })
            {
                // A phase kind that is switched off is skipped. With both kinds off, a channel is
                // written with no coefficient sets.
                if ((minimumPhase && !filter.minimumPhase) || (!minimumPhase && !filter.nonMinimumPhase))
                    continue;
                auto* set = element->createNewChildElement("Coefficients");
                set->setAttribute("Topology", "FIIR");
                set->setAttribute("Fs", rate);
                set->setAttribute("MinPhase", minimumPhase ? 1 : 0);
                auto* fir = set->createNewChildElement("FIR");
                fir->setAttribute("NbrOfTaps", 1);
                fir->createNewChildElement("taps")->addTextElement("[1]");
                auto* iir = set->createNewChildElement("IIR");
                iir->setAttribute("NbrOfSections", 1);
                iir->createNewChildElement("section")->addTextElement("[0 0 0 0]");
            }
    }
    // The parent folder is created first; if that fails, && skips the write and the result is
    // false.
    return file.getParentDirectory().createDirectory() && root.writeTo(file);
}

void prepareSampleFolder()
{
    for (const auto& [fileName, filter] : exampleFilters())
        writeExampleFilter(exampleFile(fileName), filter);
    tavroap::Settings::setSlotFile(0, "Living room.xml");
    tavroap::Settings::setSlotFile(1, "Studio 5.1.xml");
    tavroap::Settings::setSlotFile(2, {});
    tavroap::Settings::setSlotFile(3, "Desk.xml");
    tavroap::Settings::setSelectedSlot(-1);
}

// The image starts cleared to transparent and is a software image. paintEntireComponent with
// ignoreAlphaLevel true also paints a component that has never been made visible.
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
    // The component exists only for this call and is destroyed once its picture has been taken.
    const auto component = scene.make();
    return paintOffscreen(*component, scene.width, scene.height);
}

std::vector<Scene> scenes()
{
    // Push order sets the gallery's window order, and each component's scenes are kept next to one
    // another.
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
                                             // The name differs from the listed "Built-in Audio
                                             // Analog Stereo" only in case; the scene's name
                                             // records that no device ends up selected.
                                             fillDevices(panel).selectDevice("built-in audio analog stereo");
                                         });
                   } });

    // The switch at the main window's size (64 x 24). A snapshot paints once
    // more, which is the step that the frames before it leave to it.
    all.push_back({ "OnOffButtonComponent", "switch_off", 64, 24, [] { return makeSwitch(false, true, 0); } });
    // Six earlier paints plus the snapshot's own are meant to carry the switch past the end of its
    // animation; switch_disabled_on uses the same count.
    all.push_back({ "OnOffButtonComponent", "switch_on", 64, 24, [] { return makeSwitch(true, true, 6); } });
    all.push_back({ "OnOffButtonComponent", "switch_mid_animation", 64, 24,
                    [] { return makeSwitch(true, true, 2); } });  // the snapshot's paint reaches step 2 of 4
    all.push_back({ "OnOffButtonComponent", "switch_disabled_off", 64, 24,
                    [] { return makeSwitch(false, false, 0); } });
    all.push_back({ "OnOffButtonComponent", "switch_disabled_on", 64, 24,
                    [] { return makeSwitch(true, false, 6); } });

    // The settings page (330 x 300), without a processor control, the gain moved by hand.
    all.push_back({ "AdvancedSettingsComponent", "settings_page", 330, 300, [] {
                       // Unlike most scenes, the page is shown without a Backdrop.
                       auto page = std::make_unique<AdvancedSettingsComponent>(nullptr, nullptr);
                       page->setSize(330, 300);
                       // sendNotificationSync makes the slider's listeners run before the scene is
                       // returned and painted.
                       page->gainSlider().setValue(-3.5, juce::sendNotificationSync);
                       return std::unique_ptr<juce::Component>(std::move(page));
                   } });

    // The filter slots (330 x 75): empty, loaded, selected, and disabled at a
    // rate the filter lacks.
    all.push_back({ "FilterSlotComponent", "slot_empty", 330, 75, [] { return makeSlot(3, {}, {}); } });
    all.push_back({ "FilterSlotComponent", "slot_loaded", 330, 75,
                    [] { return makeSlot(1, "Living room.xml", {}); } });
    all.push_back({ "FilterSlotComponent", "slot_selected", 330, 75, [] {
                       return makeSlot(2, "Studio 5.1.xml", [](FilterSlotComponent& slot) { slot.SetSelected(true); });
                   } });
    all.push_back({ "FilterSlotComponent", "slot_disabled", 330, 75, [] {
                       // "Desk.xml" lists only 48000 Hz, so the slot is marked unsupported at
                       // 96000.
                       return makeSlot(4, "Desk.xml", [](FilterSlotComponent& slot) { slot.SetSupported(false, 96000); });
                   } });

    // The panel as the main window holds it (330 x 300), with slot 2 selected.
    all.push_back({ "FilterSetsComponent", "filter_sets_panel", 330, 300, [] {
                       // Index 1 is the second slot, which prepareSampleFolder set to "Studio
                       // 5.1.xml".
                       return onBackdrop(std::make_unique<FilterSetsComponent>(nullptr, nullptr), 330, 300,
                                         [](FilterSetsComponent& panel) { panel.SlotClicked(1, false, false); });
                   } });

    // The Gain & Delay view (330 x 300) of a stereo filter on a stereo
    // device; of an eight-channel filter whose file lists the rear pair
    // after the side pair, with the LFE row selected; of a filter without
    // gains or delays (the switch off, every row disabled) on an
    // eight-channel device; three rows selected; and the eight-channel filter
    // on a stereo device.
    all.push_back({ "FilterParameterComponent", "parameter_view_2_channels", 330, 300,
                    [] { return makeParameterView("Living room.xml", 2); } });
    all.push_back({ "FilterParameterComponent", "parameter_view_8_channels", 330, 300, [] {
                       return makeParameterView("Cinema 7.1.xml", 8,
                                                [](FilterParameterComponent& view) { view.RowPressed(3, {}); });
                   } });
    all.push_back({ "FilterParameterComponent", "parameter_view_switch_off", 330, 300,
                    [] { return makeParameterView("Studio 5.1.xml", 8); } });
    all.push_back({ "FilterParameterComponent", "parameter_view_multi_selection", 330, 300, [] {
                       return makeParameterView("Cinema 7.1.xml", 8, [](FilterParameterComponent& view) {
                           // A plain press on row 1, then two presses with Ctrl, leave rows 1, 2
                           // and 5 selected.
                           view.RowPressed(1, {});
                           view.RowPressed(2, juce::ModifierKeys::ctrlModifier);
                           view.RowPressed(5, juce::ModifierKeys::ctrlModifier);
                       });
                   } });
    all.push_back({ "FilterParameterComponent", "parameter_view_fewer_outputs", 330, 300,
                    [] { return makeParameterView("Cinema 7.1.xml", 2); } });
    return all;
}

}  // namespace tavro::gallery

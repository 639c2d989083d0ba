#pragma once
// The component gallery's scenes: each of the controller's user-interface
// components in the states a developer wants to look at, built the same way
// for the gallery's windows, its --snapshots folder and the snapshot tests
// (tests/ui compares every scene with its reference image).
//
// A scene's component comes on its backdrop (the main window's gradient
// where the component has no background of its own) at the scene's size.
// Scenes that need filter files or settings read them from the Filters
// folder and the settings file of the current configuration folder; the
// gallery and the tests point that at a folder of their own and fill it with
// prepareSampleFolder() first.
//
// Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace apcontrol {
class CAPC;
}

namespace tavro::gallery {

struct Scene
{
    juce::String component;  ///< the component shown (one gallery window each)
    juce::String name;       ///< unique; the snapshot's file name without ".png"
    int width = 0;
    int height = 0;
    /// Builds the component in its state, on its backdrop, at width x height.
    std::function<std::unique_ptr<juce::Component>()> make;
};

/// Every scene, grouped by component in the order of the gallery's windows.
std::vector<Scene> scenes();

/// Paints `component` (with its children) into a new ARGB image of
/// width x height, as a snapshot: laid out at (0, 0), painted even when not
/// visible. Painting is what advances the on/off switch's animation.
juce::Image paintOffscreen(juce::Component& component, int width, int height);

/// Builds the scene and paints it.
juce::Image renderScene(const Scene& scene);

/// Fills the current Filters folder with the gallery's example filter files
/// and sets the slot keys the filter-set scenes expect.
void prepareSampleFolder();

/// A small filter file: per channel one coefficient set per rate and phase
/// kind (a one-tap FIR and one silent IIR section), enough for the slots and
/// the processor control to read.
struct ExampleChannel
{
    juce::String name;
    int number = 1;
    float gainDb = 0.0f;
    float delayMs = 0.0f;
};
struct ExampleFilter
{
    juce::String projectName;
    juce::String technology = "FIIR";
    std::vector<ExampleChannel> channels = { { "Left", 1 }, { "Right", 2 } };
    std::vector<int> sampleRates = { 44100, 48000, 88200, 96000 };
    bool nonMinimumPhase = true;
    bool minimumPhase = true;
};
/// Writes `filter` as XML to `file`; false when it cannot.
bool writeExampleFilter(const juce::File& file, const ExampleFilter& filter);

}  // namespace tavro::gallery

// The settings page on a connected processor control: the DSP gain slider
// starts at the engine's master gain and moving it changes the engine's
// master gain (read back from the engine, not from the label).
#include "../apc/ApcSupport.h"

#include "UiFixture.h"

#include "tavro/ui/AdvancedSettingsComponent.h"

#include <cmath>

namespace {

class GainOnControlTest : public apctest::ApcFixture
{
protected:
    uitest::LookScope lookScope;
};

TEST_F(GainOnControlTest, MovingTheSliderSetsTheEnginesMasterGain)
{
    addSpeakers("Speakers");
    connectTo("Speakers");
    TavroPlayThrough& engine = *apc->impl()->playThrough;

    AdvancedSettingsComponent page(nullptr, apc.get());
    EXPECT_NEAR(page.gainSlider().getValue(), -8.0, 1e-9) << "the stored default";
    EXPECT_EQ(page.valueLabel().getText(), "-8.0");

    const std::pair<double, double> moves[] = { { -3.0, -3.0 }, { 0.0, 0.0 }, { -12.0, -8.0 }, { -5.56, -5.6 } };
    for (const auto& [moved, expectedDb] : moves)
    {
        page.gainSlider().setValue(moved, juce::sendNotificationSync);  // as a drag delivers it
        EXPECT_NEAR(engine.GetMasterGain(), std::pow(10.0, expectedDb / 20.0), 1e-5) << moved;
    }

    // A page made later shows what the engine has.
    AdvancedSettingsComponent later(nullptr, apc.get());
    EXPECT_EQ(later.valueLabel().getText(), "-5.6");
}

}  // namespace

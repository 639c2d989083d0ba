#pragma once
// Pieces shared by the component tests: TavroLookAndFeel as the default look
// (fonts resolve as in the controller), the snapshot folders, and pumping the
// message loop for asynchronous notifications.

#include "ComponentSnapshot.h"

#include "tavro/TavroLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace uitest {

/// Runs the message loop until `condition` holds or the time is up.
inline bool pumpUntil(const std::function<bool()>& condition, int milliseconds = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

/// Delivers what is queued on the message loop now.
inline void pump(int milliseconds = 30)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

inline tavro::test::SnapshotFolder snapshotFolder()
{
    return { juce::File(TAVRO_UI_REFERENCE_DIR), juce::File(TAVRO_UI_SNAPSHOT_DIR) };
}

/// The controller's look as the default while a test runs.
class LookScope
{
public:
    LookScope()
    {
        juce::LookAndFeel::setDefaultLookAndFeel(&look);
        juce::Typeface::clearTypefaceCache();
    }
    ~LookScope()
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        juce::Typeface::clearTypefaceCache();
    }
    TavroLookAndFeel look;
};

class UiTest : public ::testing::Test
{
protected:
    LookScope lookScope;
};

}  // namespace uitest

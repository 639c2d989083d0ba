#pragma once
// The controller's one window: a document window titled with the
// application's name whose content is the MainComponent. It carries the
// content's "Settings" menu as its own menu bar (Linux has no global menu
// bar; the About item that other systems put in the application menu ends
// that menu, after a separator), paints the blue background gradient behind
// the content, hands key presses to the content, and hides itself (the
// whole application) when closed: the controller keeps running and a new
// launch shows the window again.
//
// Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class MainComponent;

class MainAppWindow : public juce::DocumentWindow {
public:
    /// The About item's id in the extra application-menu items.
    static constexpr int kAboutItemId = 1;
    /// Height the content takes beyond its own sizes: that of the window's
    /// own title bar, which the native title bar replaces.
    static constexpr int kTitleBarAllowance = 26;

    /// Builds the window and its MainComponent; visible unless startHidden.
    explicit MainAppWindow(bool startHidden);
    ~MainAppWindow() override;

    MainComponent* getMainComponent() const noexcept { return content_; }
    /// The extra application-menu items: "About Tavro Audio Processor...".
    const juce::PopupMenu& getExtraMenuItems() const noexcept { return extraMenuItems_; }

    void paint(juce::Graphics& g) override;
    void closeButtonPressed() override;
    void visibilityChanged() override;
    bool keyPressed(const juce::KeyPress& key) override;
    bool hitTest(int x, int y) override;

    /// "About Tavro Audio Processor...".
    static juce::String aboutItemText();

    /// Hides every window of the application; nothing quits.
    static void hideApplication();

private:
    MainComponent* content_ = nullptr;  // owned by the window as its content
    juce::PopupMenu extraMenuItems_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainAppWindow)
};

#include "tavro/app/MainAppWindow.h"

#include "tavro/Palette.h"
#include "tavro/app/AppInfo.h"
#include "tavro/app/MainComponent.h"

MainAppWindow::MainAppWindow(bool startHidden)
    : juce::DocumentWindow(tavroap::appinfo::applicationName(), tavro::palette::windowBackground,
                           juce::DocumentWindow::minimiseButton | juce::DocumentWindow::closeButton,
                           // Put on the desktop at the end: a window made native
                           // while on the desktop is shown by the peer's
                           // recreation, hidden or not.
                           false)
{
    extraMenuItems_.addItem(kAboutItemId, aboutItemText(), true);
    setUsingNativeTitleBar(true);
    setTitleBarHeight(0);
    content_ = new MainComponent(this);
    // The menu bar first, so that fitting the window to the content leaves
    // the content its own size below the bar.
    setMenuBar(content_);
    setContentOwned(content_, true);
    // The content's layout reaches below the sizes it sets for itself (to
    // y = 423 without the device panel, 479 with it): it also takes the
    // height a title bar of the window's own would have had.
    content_->setSize(content_->getWidth(), content_->getHeight() + kTitleBarAllowance);
    centreWithSize(getWidth(), getHeight());
    addToDesktop();
    setVisible(!startHidden);
}

MainAppWindow::~MainAppWindow()
{
    setMenuBar(nullptr);
    clearContentComponent();
}

juce::String MainAppWindow::aboutItemText() { return "About " + tavroap::appinfo::applicationName() + "..."; }

void MainAppWindow::paint(juce::Graphics& g)
{
    using namespace tavro::palette;
    g.setGradientFill(juce::ColourGradient(windowGradientTop, 0.0f, windowGradientTopY, windowGradientBottom, 0.0f,
                                           windowGradientBottomY, false));
    g.fillAll();
}

void MainAppWindow::closeButtonPressed() { hideApplication(); }

void MainAppWindow::hideApplication()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = desktop.getNumComponents(); --i >= 0;)
        if (auto* component = desktop.getComponent(i))
            component->setVisible(false);
}

void MainAppWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();
    if (content_ != nullptr)
        content_->resetCloseButton();
}

bool MainAppWindow::keyPressed(const juce::KeyPress& key)
{
    if (content_ != nullptr)
        content_->keyPressed(key);
    return false;
}

bool MainAppWindow::hitTest(int x, int y) { return x < getWidth() - 10 && y < getHeight() - 10; }

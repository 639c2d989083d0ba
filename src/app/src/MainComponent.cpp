/*
 * Builds the controller's main panel. It lays out the header, the filter-set view, the
 * device-settings panel and the status label at fixed coordinates. It listens to its buttons, the
 * filter sets, the device panel and the processor control. The constructor starts a background
 * start-up job that posts command messages back. kProcessorConnected makes
 * restoreSettingsAfterConnection pick the control and reapply the saved device, filter and switch
 * states, then kResetDisplay syncs the view. A 100 ms timer lowers the key debounce and drains the
 * calibration link. The handle overloads take the calibration tool's filtering, reload and lock
 * records, and Settings keeps the panel, switch and device choices.
 */
#include "tavro/app/MainComponent.h"

#include "tavro/EmbeddedImages.h"
#include "tavro/FilterSummary.h"
#include "tavro/Log.h"
#include "tavro/Palette.h"
#include "tavro/ResourceManager.h"
#include "tavro/Settings.h"
#include "tavro/app/AppInfo.h"
#include "tavro/app/CalibrationLink.h"
#include "tavro/app/FeedbackReport.h"
#include "tavro/app/MainAppWindow.h"
#include "tavro/desktop/Autostart.h"
#include "tavro/ui/Fonts.h"
#include "tavro/ui/TriangleImages.h"

using tavroap::Settings;

namespace {

/// The edition's header logo (an asset name) and the overlay drawn over it
/// (none in this edition).
constexpr const char* kEditionLogo = "kelmar_tavro_logo_152x40.png";
// Blank, so drawNamed returns false for it in composeLogo and no overlay is drawn.
constexpr const char* kEditionOverlayLogo = "";

// Gives both panel labels the same font, left-centred text and colours, and turns off editing on
// single and double click.
void styleLabel(juce::Label& label)
{
    label.setFont(tavro::ui::verdana(15.0f));
    label.setJustificationType(juce::Justification::centredLeft);
    label.setEditable(false, false, false);
    label.setColour(juce::Label::textColourId, tavro::palette::caption);
    label.setColour(juce::TextEditor::textColourId, juce::Colours::black);
    label.setColour(juce::TextEditor::backgroundColourId, juce::Colours::transparentBlack);
}

}  // namespace

// Delegates with a default-constructed Setup. The two-argument form lets a caller supply the
// control, the retry prompt and whether the start-up job runs.
MainComponent::MainComponent(MainAppWindow* window) : MainComponent(window, Setup{}) {}

MainComponent::MainComponent(MainAppWindow* window, Setup setup) : window_(window), setup_(std::move(setup))
{
    // 1. The children, in this order.
    led_ = std::make_unique<LedComponent>();
    addAndMakeVisible(*led_);

    closeButton_ = std::make_unique<juce::ImageButton>("close");
    const auto closeImage = tavro::embedded::loadImage(tavro::embedded::closeButtonPng());
    const auto closeHoverImage = tavro::embedded::loadImage(tavro::embedded::closeButtonHoverPng());
    // Normal, over and down images. The hover art shows only while the pointer is over the button,
    // and the pressed state reuses the normal image.
    closeButton_->setImages(false, true, true, closeImage, 1.0f, {}, closeHoverImage, 1.0f, {}, closeImage, 1.0f, {});
    closeButton_->addListener(this);
    addAndMakeVisible(*closeButton_);

    onOffSwitch_ = std::make_unique<OnOffButtonComponent>();
    addAndMakeVisible(*onOffSwitch_);

    deviceSettings_ = std::make_unique<DeviceSettingsComponent>(this);
    addAndMakeVisible(*deviceSettings_);

    pageTitleLabel_ = std::make_unique<juce::Label>("pageTitle", "Filter sets");
    addAndMakeVisible(*pageTitleLabel_);

    deviceSettingsToggle_ = std::make_unique<juce::ImageButton>("deviceSettingsToggle");
    deviceSettingsToggle_->addListener(this);
    addAndMakeVisible(*deviceSettingsToggle_);

    filterSets_ = std::make_unique<FilterSetsComponent>(this, nullptr);
    addAndMakeVisible(*filterSets_);

    feedbackButton_ = std::make_unique<juce::HyperlinkButton>("Feedback", juce::URL());
    feedbackButton_->setTooltip("Submit feedback\n(Opens in your default browser)");
    feedbackButton_->addListener(this);
    addAndMakeVisible(*feedbackButton_);

    statusLabel_ = std::make_unique<juce::Label>("status", "Disconnected");
    addAndMakeVisible(*statusLabel_);

    // 2. The two labels.
    for (auto* label : {pageTitleLabel_.get(), statusLabel_.get()})
        styleLabel(*label);
    pageTitleLabel_->setInterceptsMouseClicks(false, false);
    // The title ignores clicks but still reports text changes to labelTextChanged, which does
    // nothing with them.
    pageTitleLabel_->addListener(this);
    // The status needs its 70 pixels for "Disconnected" (squeezed a little,
    // as the label allows): no inner margin beside the text.
    statusLabel_->setBorderSize({1, 0, 1, 0});

    // 3. The size without the device panel.
    setSize(360, 431);
    setSize(360, 433);
    // The net result of these three calls is 360 by 403 (433 minus 30), the height without the
    // device panel.
    setSize(getWidth(), getHeight() - 30);

    // 4. The header logo.
    composeLogo();

    // 5. The device panel, shown or not as last time.
    deviceSettingsShown_ = Settings::showDeviceSettings();
    // The panel's current height is added on top. toggleDeviceSettings later adds or removes the
    // same amount.
    if (deviceSettingsShown_)
        setSize(getWidth(), getHeight() + deviceSettings_->getHeight());
    // true draws the triangle pointing up, the shown state.
    setToggleImages(deviceSettingsShown_);

    // 6. The filtering switch starts off.
    onOffSwitch_->addListener(this);
    // dontSendNotification keeps filteringSwitchClicked from running before any control is
    // connected.
    onOffSwitch_->setToggleState(false, juce::dontSendNotification);

    // 7. Connect the processor control in the background.
    self_ = this;
    if (setup_.startProcessorJob) {
        // An empty retryPrompt in the Setup falls back to showRetryBox.
        auto prompt = setup_.retryPrompt ? setup_.retryPrompt : apcontrol::RetryPrompt(apcontrol::showRetryBox);
        startupJob_ = new apcontrol::APCStartupJob(*this, this, setup_.control, std::move(prompt));
        // The pool is told to delete the job when it finishes, so startupJob_ is not an owner; the
        // destructor checks contains before touching it.
        apcontrol::ThreadPoolSingleton::getInstance().addJob(startupJob_, true);
    }

    // 8. Only the children take clicks.
    setInterceptsMouseClicks(false, true);

    // 9. The calibration tool's link, delivered by the 100 ms timer. The timer
    // runs whatever the link does: it
    // also lowers the key debounce, without which only the first key
    // would ever act.
    link_ = std::make_unique<CalibrationLink>();
    startTimer(100);

    // 10.
    keyDebounce_ = 0;
}

MainComponent::~MainComponent()
{
    // The timer stops first, so no tick reaches the link or the debounce while the members go
    // away.
    stopTimer();
    link_.reset();
    // The start-up job posts to this component: it must be gone first.
    if (startupJob_ != nullptr) {
        auto& pool = apcontrol::ThreadPoolSingleton::getInstance();
        // Interrupts the job if it is running and waits up to 10000 ms for it to leave the pool.
        if (pool.contains(startupJob_))
            pool.removeJob(startupJob_, true, 10000);
        startupJob_ = nullptr;
    }
    // The listener is removed from the control actually in use: control_ once connected, otherwise
    // the one given in the Setup.
    if (control_ != nullptr)
        control_->removeListener(this);
    else if (setup_.control != nullptr)
        setup_.control->removeListener(this);
    // The children are released in the order they were created.
    led_.reset();
    closeButton_.reset();
    onOffSwitch_.reset();
    deviceSettings_.reset();
    pageTitleLabel_.reset();
    deviceSettingsToggle_.reset();
    filterSets_.reset();
    feedbackButton_.reset();
    statusLabel_.reset();
}

void MainComponent::composeLogo()
{
    // A transparent 200 by 50 canvas, the same box paint draws it into.
    logoImage_ = juce::Image(juce::Image::ARGB, 200, 50, true);
    juce::Graphics g(logoImage_);
    // Assets keep their own pixel size, pinned to the top left, and are cropped rather than
    // scaled.
    const auto placement = juce::RectanglePlacement(juce::RectanglePlacement::xLeft | juce::RectanglePlacement::yTop |
                                                    juce::RectanglePlacement::doNotResize);
    // Draws the named asset; false when there is no name.
    auto drawNamed = [&](const juce::String& name) {
        const juce::String trimmed = name.trim();
        if (trimmed.isEmpty())
            return false;
        // Asset names are looked up under assets/img/.
        const juce::String entry = "assets/img/" + trimmed;
        if (ResourceManager::exists(entry))
            g.drawImageWithin(ResourceManager::getImage(entry), 0, 0, 200, 50, placement);
        return true;
    };
    // drawNamed returns true for any non-blank name even when the asset is missing, so the
    // embedded default logo is drawn only when the edition name is blank.
    if (!drawNamed(kEditionLogo))
        g.drawImageWithin(tavro::embedded::loadImage(tavro::embedded::defaultLogoPng()), 0, 0, 200, 50, placement);
    // The overlay, if any, is drawn over whichever logo was drawn.
    drawNamed(kEditionOverlayLogo);
}

void MainComponent::setToggleImages(bool up)
{
    using P = juce::Point<float>;
    // Three corners in a 16-pixel image: up gives the apex (8, 4) over a base at y = 12, and down
    // mirrors it with the apex at (8, 12).
    const P a = up ? P(3, 12) : P(3, 4), b = up ? P(8, 4) : P(8, 12), c = up ? P(13, 12) : P(13, 4);
    // The same triangle in the caption colour and in a darkened highlight colour, for the button's
    // two looks.
    tavro::ui::setButtonImages(*deviceSettingsToggle_, tavro::ui::triangleImage(16, a, b, c, tavro::palette::caption),
                               tavro::ui::triangleImage(16, a, b, c, tavro::palette::triangleHighlight.darker(0.2f)));
}

// --- Painting and layout --------------------------------------------------------------------

void MainComponent::paint(juce::Graphics& g)
{
    g.setColour(juce::Colours::black);
    // The pre-composed logo is centred in the header box at (16, 16).
    g.drawImageWithin(logoImage_, 16, 16, 200, 50, juce::RectanglePlacement::centred);
    g.setColour(tavro::palette::caption);
    g.setFont(tavro::ui::verdana(15.0f));
    g.drawText("Filter", 223, 60, 41, 20, juce::Justification::topLeft);
    g.setColour(tavro::palette::separator);
    for (const auto& path : separators_)
        g.strokePath(path, juce::PathStrokeType(1.0f));
    // "Device settings" in its box (16, 409, 105, 13), squeezed a little where
    // the system's stand-in for Verdana would run it into the toggle at x = 112.
    g.setColour(tavro::palette::caption);
    // A box 94 wide starting at x = 16 ends at 110, two pixels before the toggle. 0.85 is the
    // narrowest horizontal squeeze allowed, on a single line.
    g.drawFittedText("Device settings", 16, 409, 94, 13, juce::Justification::centredLeft, 1, 0.85f);
}

void MainComponent::resized()
{
    led_->setBounds(224, 16, 8, 8);
    closeButton_->setBounds(316, 7, 40, 16);
    onOffSwitch_->setBounds(272, 56, 64, 24);
    // At y = 427 the panel lies outside the 403-high component until the constructor or
    // toggleDeviceSettings adds its height.
    deviceSettings_->setBounds(0, 427, 360, kDeviceSettingsHeight);
    pageTitleLabel_->setBounds(12, 67, 220, 24);
    deviceSettingsToggle_->setBounds(112, 407, 16, 16);
    filterSets_->setBounds(16, 96, 330, 300);
    feedbackButton_->setBounds(282, 395, 68, 20);
    statusLabel_->setBounds(234, 12, 70, 15);

    // Both separators are rebuilt on each resize. The lower one ends at x = 128, just right of the
    // toggle (112 + 16).
    separators_[0].clear();
    separators_[0].startNewSubPath(16.0f, 88.5f);
    separators_[0].lineTo(344.0f, 88.5f);
    separators_[0].closeSubPath();
    separators_[1].clear();
    separators_[1].startNewSubPath(344.0f, 415.5f);
    separators_[1].lineTo(128.0f, 415.5f);
    separators_[1].closeSubPath();
}

// --- Status ------------------------------------------------------------------------------------

void MainComponent::setStatus(uint32_t sampleRate, uint32_t channels)
{
    // For 48000 Hz and 2 channels the label reads "Streaming " with the tooltip "Sample rate: 48k"
    // and "Number of channels: 2". A rate such as 32000 reads "Disconnected " with "unsupported",
    // and 0 reads "Disconnected".
    juce::String rateText = "unsupported", labelText = "Disconnected ";
    switch (sampleRate) {
    case 0:
        rateText = "Disconnected";
        break;
    case 44100:
        rateText = "44.1k";
        labelText = "Streaming ";
        break;
    case 48000:
        rateText = "48k";
        labelText = "Streaming ";
        break;
    case 88200:
        rateText = "88.2k";
        labelText = "Streaming ";
        break;
    case 96000:
        rateText = "96k";
        labelText = "Streaming ";
        break;
    default:
        break;
    }
    statusLabel_->setText(labelText, juce::dontSendNotification);
    statusLabel_->setTooltip("Sample rate: " + rateText + "\nNumber of channels: " + juce::String(channels));
}

// --- Processor control ------------------------------------------------------------------------

void MainComponent::postStartupCommand(int command) { postCommandMessage(command); }

// Runs on the message thread for commands from postCommandMessage, posted by the start-up job
// through postStartupCommand or by this class itself.
void MainComponent::handleCommandMessage(int commandId)
{
    switch (commandId) {
    case kResetDisplay:
        resetDisplay();
        break;
    case kProcessorConnected:
        restoreSettingsAfterConnection();
        break;
    case kQuitRequested:
        // Quits through the application, so the normal systemRequestedQuit path runs.
        if (auto* application = juce::JUCEApplicationBase::getInstance())
            application->systemRequestedQuit();
        break;
    default:
        break;
    }
}

void MainComponent::restoreSettingsAfterConnection()
{
    // A control given in the Setup wins; otherwise the CAPC singleton is used.
    control_ = setup_.control != nullptr ? setup_.control : apcontrol::CAPC::getInstance();
    filterSets_->SetControl(control_);
    closeButton_->setVisible(false);
    refreshDeviceList();

    std::string name = Settings::device().toStdString();
    // The saved device is tried first, then restartOnCurrentDevice. On success, the panel selects
    // and the settings save whatever name holds after the calls.
    bool streaming = control_->restartStreaming(name, currentFormat_);
    if (!streaming)
        streaming = control_->restartOnCurrentDevice(name, currentFormat_);
    if (streaming) {
        deviceSettings_->selectDevice(juce::String::fromUTF8(name.c_str()));
        Settings::setDevice(juce::String::fromUTF8(name.c_str()));
    }

    const juce::String filterPath = Settings::filterPath();
    // An empty saved path leaves the control's filter as it is; the filtering and minimum-phase
    // settings are applied either way.
    if (filterPath.isNotEmpty())
        control_->setFilter(filterPath.toStdString());
    control_->setFilteringEnabled(Settings::filtering());
    control_->setMinimumPhase(Settings::minPhase());

    // Posted rather than called, so the display reset happens in a later message after this one
    // has finished.
    postCommandMessage(kResetDisplay);
    setEnabled(true);
}

void MainComponent::resetDisplay()
{
    filterSets_->RestoreSelection();
    // The slot selection is restored even without a control; the switch is synced from
    // getFilterState only when a control exists.
    if (control_ == nullptr)
        return;
    std::string filterName;
    bool minimumPhase = false;
    onOffSwitch_->setToggleState(control_->getFilterState(filterName, minimumPhase), juce::dontSendNotification);
    logInstalledFilters();
}

void MainComponent::logInstalledFilters()
{
    // Skips the control queries entirely when INFO lines would be discarded anyway.
    if (control_ == nullptr || !tavro::logging::rootLogger().isEnabledFor(log4cplus::INFO_LOG_LEVEL))
        return;
    std::string filterName;
    bool minimumPhase = false;
    control_->getFilterState(filterName, minimumPhase);
    // No filter name means nothing is installed to describe.
    if (filterName.empty())
        return;
    for (const auto& line : apcontrol::describeInstalledFilters(*control_))
        TLOG_INFO("Filter '" << filterName << "' " << line);
}

bool MainComponent::refreshDeviceList()
{
    // The list is cleared first, so without a control it stays empty and false is returned.
    deviceSettings_->clearDevices();
    if (control_ == nullptr)
        return false;
    currentFormat_ = {};
    std::string current;
    // currentFormat_ is reset and then filled by getOutputDeviceFormat, and current names the
    // device the panel tries to select. The return value tells whether that device was in the
    // list.
    control_->getOutputDeviceFormat(current, currentFormat_);
    // getDeviceName takes the control's device-list lock for each name.
    std::string name;
    for (std::size_t i = 0; control_->getDeviceName(i, name); ++i)
        deviceSettings_->addDevice(juce::String::fromUTF8(name.c_str()));
    return deviceSettings_->selectDevice(juce::String::fromUTF8(current.c_str()));
}

void MainComponent::deviceSelectionChanged(const juce::String&)
{
    if (control_ == nullptr)
        return;
    // The panel's text, which is what the user sees picked.
    apcontrol::DeviceFormat format;
    // On failure, currentFormat_ keeps the last good format, and the filter sets still receive its
    // channel count and rate.
    if (control_->restartStreaming(deviceSettings_->getSelectedDevice().toStdString(), format))
        currentFormat_ = format;
    filterSets_->SetSlotChannelCount(int(currentFormat_.channels));
    filterSets_->SetOutputChannelCount(int(currentFormat_.channels));
    filterSets_->SampleRateChanged(currentFormat_.sampleRate);
}

// --- Filter sets --------------------------------------------------------------------------------

void MainComponent::selectedSlotChanged(int) {}

// The switch is disabled while the selected slot asks for it.
void MainComponent::slotSelected(int, bool switchDisabled) { onOffSwitch_->setEnabled(!switchDisabled); }

void MainComponent::slotActivated(int)
{
    if (control_ != nullptr)
        filterSets_->SampleRateChanged(control_->getCurrentOutputFormat().sampleRate);
}

void MainComponent::slotPageOpened(int, const juce::String& title)
{
    pageTitleLabel_->setText(title, juce::dontSendNotification);
    pageOpen_ = true;
    // pageOpen_ disables the device panel while a slot page is open.
    updateDeviceSettingsEnabled();
}

void MainComponent::settingsPageOpened() { pageTitleLabel_->setText("Settings", juce::dontSendNotification); }

void MainComponent::pageClosed()
{
    pageTitleLabel_->setText("Filter sets", juce::dontSendNotification);
    pageOpen_ = false;
    updateDeviceSettingsEnabled();
}

// The panel is enabled only when no slot page is open and the calibration tool has not locked it.
// The settings page does not count as open here.
void MainComponent::updateDeviceSettingsEnabled() { deviceSettings_->setEnabled(!pageOpen_ && !deviceSettingsLocked_); }

void MainComponent::onDevicesUpdated(int) { refreshDeviceList(); }

void MainComponent::onProcessorConnected(const apcontrol::DeviceFormat& format, bool, int)
{
    led_->setState(LedComponent::kOn);
    // The filter sets and the status follow the format reported with the connection.
    filterSets_->SampleRateChanged(format.sampleRate);
    setStatus(format.sampleRate, format.channels);
    // The stream may run at another rate or channel count than before: the
    // selected slot sends its gains and delays again.
    if (const int selected = filterSets_->GetSelectedSlot(); selected >= 0)
        filterSets_->GetSlot(selected).ApplyParameters();
}

void MainComponent::onProcessorDisconnected()
{
    led_->setState(LedComponent::kOff);
    // A zero rate marks the stream as gone, both for the filter sets and for setStatus.
    filterSets_->SampleRateChanged(0);
    setStatus(0, 0);
}

void MainComponent::onDevicePropertyChanged()
{
    if (control_ == nullptr)
        return;
    // A zero rate from the control leaves the filter sets' rate as it was.
    if (const auto format = control_->getCurrentOutputFormat(); format.sampleRate != 0)
        filterSets_->SampleRateChanged(format.sampleRate);
}

// --- Buttons, labels, keys ------------------------------------------------------------------

void MainComponent::buttonClicked(juce::Button* button)
{
    if (button == closeButton_.get()) {
        // The close button only hides the window; the application keeps running.
        if (window_ != nullptr)
            window_->setVisible(false);
    } else if (button == deviceSettingsToggle_.get()) {
        toggleDeviceSettings();
    } else if (button == onOffSwitch_.get()) {
        filteringSwitchClicked();
    } else if (button == feedbackButton_.get()) {
        createFeedbackReport();
    }
}

void MainComponent::createFeedbackReport()
{
    // Only the page is kept. File and browser failures are logged inside createFeedbackReport.
    feedbackPage_ = tavroap::feedback::createFeedbackReport(control_).page;
}

void MainComponent::buttonStateChanged(juce::Button*) {}
void MainComponent::labelTextChanged(juce::Label*) {}

void MainComponent::resetCloseButton()
{
    // Clears a hover or pressed look left over from before the window was hidden.
    closeButton_->setState(juce::Button::buttonNormal);
    closeButton_->repaint();
}

void MainComponent::toggleDeviceSettings()
{
    // The window follows the content's size, so both branches change it by the panel's height and
    // cancel each other out.
    const int panelHeight = deviceSettings_->getHeight();
    if (deviceSettingsShown_) {
        setSize(getWidth(), getHeight() - panelHeight);
        setToggleImages(false);
    } else {
        setSize(getWidth(), getHeight() + panelHeight);
        setToggleImages(true);
    }
    deviceSettingsShown_ = !deviceSettingsShown_;
    // The choice is saved, and the constructor restores it on the next start.
    Settings::setShowDeviceSettings(deviceSettingsShown_);
}

void MainComponent::filteringSwitchClicked()
{
    // The switch has already changed state when this runs, so its new state goes to the control
    // and the settings. The status is redrawn from the control's format, or as disconnected when
    // there is no control.
    const bool on = onOffSwitch_->getToggleState();
    if (control_ != nullptr)
        control_->setFilteringEnabled(on);
    Settings::setFiltering(on);
    const auto format = control_ != nullptr ? control_->getCurrentOutputFormat() : apcontrol::DeviceFormat{};
    setStatus(format.sampleRate, format.channels);
}

bool MainComponent::keyPressed(const juce::KeyPress& key)
{
    // A key sets keyDebounce_ to 2 and each 100 ms tick lowers it by one, so the next key acts
    // after 100 to 200 ms. Keys in between are swallowed.
    if (keyDebounce_ != 0)
        return true;
    keyDebounce_ = 2;
    const int code = key.getKeyCode();
    // '0', keypad 0 and space toggle filtering. sendNotification makes the switch report the
    // change as a click would.
    if (code == '0' || code == juce::KeyPress::numberPad0 || code == juce::KeyPress::spaceKey) {
        const bool on = !onOffSwitch_->getToggleState();
        if (control_ != nullptr)
            control_->setFilteringEnabled(on);
        onOffSwitch_->setToggleState(on, juce::sendNotification);
        return true;
    }

    using Page = FilterSetsComponent::Page;
    const Page page = filterSets_->GetPage();
    const int selected = filterSets_->GetSelectedSlot();
    // '1' to '4' select slots 0 to 3, so '3' selects slot 2; none of the slot keys act on the
    // parameters page.
    if (code >= '1' && code <= '4') {
        if (page != Page::Parameters)
            selectSlotByKey(code - '1');
    } else if (code == juce::KeyPress::upKey) {
        if (page != Page::Parameters && selected > 0)
            selectSlotByKey(selected - 1);
    } else if (code == juce::KeyPress::downKey) {
        // Down stops at the last slot, kSlotCount - 1, and does nothing without a selection.
        if (page != Page::Parameters && selected >= 0 && selected < FilterSetsComponent::kSlotCount - 1)
            selectSlotByKey(selected + 1);
    } else if (code == juce::KeyPress::rightKey) {
        // Right leaves the settings page or opens the selected slot's parameters; left leaves the
        // parameters or opens the settings page.
        if (page == Page::Settings)
            filterSets_->ClosePage();
        else if (page == Page::Slots && selected >= 0)
            filterSets_->OpenParameters(selected);
    } else if (code == juce::KeyPress::leftKey) {
        if (page == Page::Parameters)
            filterSets_->ClosePage();
        else if (page == Page::Slots)
            filterSets_->OpenSettingsPage();
    }
    // Every key is reported as handled, including the ones that did nothing.
    return true;
}

void MainComponent::selectSlotByKey(int slotIndex)
{
    // Clicking an empty slot opens the filter menu; a key only selects.
    if (!filterSets_->GetSlot(slotIndex).IsEmpty())
        filterSets_->SlotClicked(slotIndex, false, false);
}

void MainComponent::timerCallback()
{
    // Stops at zero, so a key is accepted again once two ticks have passed.
    if (keyDebounce_ > 0)
        --keyDebounce_;
    if (link_ != nullptr)
        link_->deliver();
}

// --- Menu ---------------------------------------------------------------------------------------

juce::StringArray MainComponent::getMenuBarNames() { return {"Settings"}; }

juce::PopupMenu MainComponent::getMenuForIndex(int topLevelMenuIndex, const juce::String&)
{
    juce::PopupMenu menu;
    // There is one top-level menu, "Settings", at index 0; any other index gets an empty menu.
    if (topLevelMenuIndex != 0)
        return menu;
    menu.addItem(kSetTapAsDefault, "Set TAP as Default Device", true, false);
    // The tick shows the saved setting each time the menu is built.
    menu.addItem(kSetTapAsDefaultOnStartup, "Set TAP as Default Device on Startup", true,
                 Settings::setTapAsDefaultDevice());
    menu.addItem(kStartWithDesktop, "Start with the desktop", true, tavro::desktop::autostartEnabled());
    // No application menu here: its About item ends this menu.
    menu.addSeparator();
    menu.addItem(kAboutInSettingsMenu, MainAppWindow::aboutItemText(), true, false);
    return menu;
}

void MainComponent::menuItemSelected(int menuItemId, int topLevelMenuIndex)
{
    // Any item reported with index -1, and the About entry of this menu, opens the About box.
    if (topLevelMenuIndex == -1 || menuItemId == kAboutInSettingsMenu) {
        showAboutBox();
        return;
    }
    if (menuItemId == kSetTapAsDefault) {
        if (control_ != nullptr)
            control_->setTapAsDefaultOutput();
    } else if (menuItemId == kSetTapAsDefaultOnStartup) {
        // Flips the saved flag; menuItemsChanged redraws the tick.
        Settings::setSetTapAsDefaultDevice(!Settings::setTapAsDefaultDevice());
        menuItemsChanged();
    } else if (menuItemId == kStartWithDesktop) {
        const bool enable = !tavro::desktop::autostartEnabled();
        // The running executable's full path is what gets registered to start with the desktop.
        const std::string program =
            juce::File::getSpecialLocation(juce::File::currentExecutableFile).getFullPathName().toStdString();
        std::string error;
        if (tavro::desktop::setAutostartEnabled(enable, program, error))
            TLOG_INFO("Start with the desktop: " << (enable ? "on" : "off"));
        else
            TLOG_ERROR("Start with the desktop could not be switched " << (enable ? "on" : "off") << ": " << error);
        // Called on success and failure alike, so the tick always reflects autostartEnabled.
        menuItemsChanged();
    }
}

void MainComponent::showAboutBox()
{
    juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::InfoIcon, tavroap::appinfo::applicationName(),
                                           "Version " + tavroap::appinfo::applicationVersion());
}

// --- Calibration-tool link --------------------------------------------------------------------

void MainComponent::handle(const tavroap::CSetFilteringStateEvent& record)
{
    // Any non-zero byte means on.
    const bool on = record.filteringOn != 0;
    TLOG_DEBUG("Set filtering state = " << (on ? 1 : 0));
    // Only a change notifies, as a click would.
    onOffSwitch_->setToggleState(on, juce::sendNotification);
}

void MainComponent::handle(const tavroap::CReloadFilterEvent& record)
{
    // The link has checked that the path ends inside the record.
    const juce::String path = juce::String::fromUTF8(record.path);
    TLOG_DEBUG("Got reload event, path = " << path);
    if (control_ == nullptr)
        return;
    // An empty name would mean "remove the filters" to setFilter; a reload
    // without a file is no reason to switch filtering on.
    const juce::String name = CalibrationLink::filterNameFor(path);
    if (name.isEmpty()) {
        TLOG_WARN("Gauge connection: a reload command without a file name was ignored");
        return;
    }
    // A failed load leaves the switch and the slot selection as they were.
    if (control_->setFilter(name.toStdString()) != apcontrol::kSuccess)
        return;
    onOffSwitch_->setToggleState(true, juce::sendNotification);
    // The loaded filter came from the tool, so no slot is shown as selected.
    filterSets_->DeselectAll();
}

void MainComponent::handle(const tavroap::CLockDeviceSettingsEvent& record)
{
    const bool lock = record.lock != 0;
    TLOG_DEBUG("Got lock event, lock = " << (lock ? 1 : 0));
    // The lock combines with pageOpen_ in updateDeviceSettingsEnabled.
    deviceSettingsLocked_ = lock;
    updateDeviceSettingsEnabled();
}

#pragma once
// MainComponent: the content of the controller's window and the hub of its
// user interface. It owns every visible control, has the processor control
// connected by APCStartupJob at start-up (asking the user to retry or quit
// while that fails), restores the saved output device, filter and switches
// once connected, follows the streaming state (activity LED, status label and
// its tooltip), carries the "Settings" menu and handles the keyboard.
//
// Commands it posts to itself (from the start-up job's thread, handled on the
// message thread): 0 reset the display, 1 the processor is connected (restore
// the settings), 2 quit.
//
// Threading: message thread only; postStartupCommand may be called from the
// start-up job's thread (it only posts).

#include "events/Events.h"
#include "events/Handler.h"
#include "tavro/APC.h"
#include "tavro/APCStartupJob.h"
#include "tavro/app/LedComponent.h"
#include "tavro/ui/DeviceSettingsComponent.h"
#include "tavro/ui/FilterSetsComponent.h"
#include "tavro/ui/OnOffButtonComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class CalibrationLink;
class MainAppWindow;

class MainComponent : public juce::Component,
                      public juce::MenuBarModel,
                      public apcontrol::IDeviceListener,
                      public DeviceSettingsChangedListener,
                      public FilterSetsComponentListener,
                      private juce::Timer,
                      public event::CEventHandler<tavroap::CSetFilteringStateEvent, event::transport::kExternal>,
                      public event::CEventHandler<tavroap::CReloadFilterEvent, event::transport::kExternal>,
                      public event::CEventHandler<tavroap::CLockDeviceSettingsEvent, event::transport::kExternal>,
                      public juce::Label::Listener,
                      public juce::Button::Listener,
                      public apcontrol::IStartupTarget {
public:
    /// What the component is connected to. The application uses the
    /// defaults; tests give their own control and leave the job out.
    struct Setup {
        /// Start APCStartupJob on the ThreadPoolSingleton at construction.
        bool startProcessorJob = true;
        /// The control the job connects and command 1 takes; null: CAPC::getInstance().
        apcontrol::CAPC* control = nullptr;
        /// How the job asks whether to try again; empty: the framework's OK/Cancel box.
        apcontrol::RetryPrompt retryPrompt;
    };

    /// Menu item ids of the "Settings" menu.
    enum EMenuItem : int {
        kSetTapAsDefaultOnStartup = 1,
        kSetTapAsDefault = 2,
        /// The About item where it ends the "Settings" menu (the window's own
        /// extra item, id 1 with top-level index -1, does the same).
        kAboutInSettingsMenu = 3,
        /// The desktop starts the controller (hidden) at login.
        kStartWithDesktop = 4,
    };

    /// Height of the device-settings panel as laid out.
    static constexpr int kDeviceSettingsHeight = 52;

    explicit MainComponent(MainAppWindow* window);
    MainComponent(MainAppWindow* window, Setup setup);
    ~MainComponent() override;

    // Component
    void paint(juce::Graphics& g) override;
    void resized() override;
    bool keyPressed(const juce::KeyPress& key) override;
    void handleCommandMessage(int commandId) override;

    // MenuBarModel
    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected(int menuItemId, int topLevelMenuIndex) override;

    // apcontrol::IDeviceListener
    void onDevicesUpdated(int reason) override;
    void onProcessorConnected(const apcontrol::DeviceFormat& format, bool connected, int reserved) override;
    void onProcessorDisconnected() override;
    void onDevicePropertyChanged() override;

    // DeviceSettingsChangedListener: the user (or refreshDeviceList) picked a device.
    void deviceSelectionChanged(const juce::String& deviceName) override;

    // FilterSetsComponentListener
    void selectedSlotChanged(int slotIndex) override;
    void slotSelected(int slotIndex, bool switchDisabled) override;
    void slotActivated(int slotIndex) override;
    void slotPageOpened(int slotIndex, const juce::String& title) override;
    void settingsPageOpened() override;
    void pageClosed() override;

    // The calibration-tool link's commands (transport 6).
    void handle(const tavroap::CSetFilteringStateEvent& record) override;
    void handle(const tavroap::CReloadFilterEvent& record) override;
    void handle(const tavroap::CLockDeviceSettingsEvent& record) override;

    // juce::Label::Listener, juce::Button::Listener
    void labelTextChanged(juce::Label* label) override;
    void buttonClicked(juce::Button* button) override;
    void buttonStateChanged(juce::Button* button) override;

    // apcontrol::IStartupTarget
    void postStartupCommand(int command) override;

    /// The status label's text and tooltip for this rate and channel count.
    void setStatus(uint32_t sampleRate, uint32_t channels);
    /// Empties and refills the device panel's list from the control; true when
    /// the current output device is in it (else the panel shows "<None Selected>").
    bool refreshDeviceList();
    /// Shows or hides the device-settings panel, as its toggle button does.
    void toggleDeviceSettings();
    /// Puts the close button back to its normal (not hovered) state.
    void resetCloseButton();
    /// The About box: the application's name and "Version " + its version.
    static void showAboutBox();
    /// The Feedback button's click: writes the feedback report page to a new
    /// temporary file and opens it in the default browser (FeedbackReport.h).
    void createFeedbackReport();

    // Read by the window and by tests.
    apcontrol::CAPC* getControl() const noexcept { return control_; }
    const apcontrol::DeviceFormat& getCurrentFormat() const noexcept { return currentFormat_; }
    bool isDeviceSettingsShown() const noexcept { return deviceSettingsShown_; }
    /// The calibration tool's link (not running when "GaugeConnection" is off).
    CalibrationLink* getCalibrationLink() const noexcept { return link_.get(); }
    /// Whether the calibration tool has locked the device settings.
    bool areDeviceSettingsLocked() const noexcept { return deviceSettingsLocked_; }
    int getKeyDebounce() const noexcept { return keyDebounce_; }
    const juce::Image& getLogoImage() const noexcept { return logoImage_; }
    LedComponent& getLed() noexcept { return *led_; }
    juce::Label& getStatusLabel() noexcept { return *statusLabel_; }
    juce::Label& getPageTitleLabel() noexcept { return *pageTitleLabel_; }
    juce::Button& getCloseButton() noexcept { return *closeButton_; }
    juce::Button& getDeviceSettingsToggle() noexcept { return *deviceSettingsToggle_; }
    OnOffButtonComponent& getOnOffSwitch() noexcept { return *onOffSwitch_; }
    DeviceSettingsComponent& getDeviceSettings() noexcept { return *deviceSettings_; }
    FilterSetsComponent& getFilterSets() noexcept { return *filterSets_; }
    juce::Button& getFeedbackButton() noexcept { return *feedbackButton_; }
    /// The form page of the last feedback report (empty before the first).
    const juce::String& getFeedbackPage() const noexcept { return feedbackPage_; }

private:
    void timerCallback() override;
    void restoreSettingsAfterConnection();
    void resetDisplay();
    void composeLogo();
    void setToggleImages(bool up);
    /// The filtering switch was clicked (by the user, a key or a command).
    void filteringSwitchClicked();
    /// Selects the slot by keyboard (a slot without a filter is left alone).
    void selectSlotByKey(int slotIndex);
    /// Logs (INFO) what the processor runs on each channel.
    void logInstalledFilters();
    /// Enables the device panel unless a page covers it or the calibration tool locked it.
    void updateDeviceSettingsEnabled();

    MainAppWindow* window_;
    Setup setup_;
    apcontrol::CAPC* control_ = nullptr;
    apcontrol::DeviceFormat currentFormat_;
    bool deviceSettingsShown_ = true;
    juce::Image logoImage_;
    int keyDebounce_ = 0;
    juce::Path separators_[2];
    bool pageOpen_ = false;
    bool deviceSettingsLocked_ = false;
    juce::String feedbackPage_;

    // Children, in the order they are made (and deleted).
    std::unique_ptr<LedComponent> led_;
    std::unique_ptr<juce::ImageButton> closeButton_;
    std::unique_ptr<OnOffButtonComponent> onOffSwitch_;
    std::unique_ptr<DeviceSettingsComponent> deviceSettings_;
    std::unique_ptr<juce::Label> pageTitleLabel_;
    std::unique_ptr<juce::ImageButton> deviceSettingsToggle_;
    std::unique_ptr<FilterSetsComponent> filterSets_;
    std::unique_ptr<juce::HyperlinkButton> feedbackButton_;
    std::unique_ptr<juce::Label> statusLabel_;

    /// The calibration tool's channel, drained by the 100 ms timer.
    std::unique_ptr<CalibrationLink> link_;

    apcontrol::APCStartupJob* startupJob_ = nullptr;
    /// Made on the message thread before the job starts, so that the job's
    /// posts find the component's weak reference already there.
    juce::Component::SafePointer<MainComponent> self_;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainComponent)
};

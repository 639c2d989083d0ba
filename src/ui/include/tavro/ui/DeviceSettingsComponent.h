#pragma once
// The panel at the bottom of the main window where the user picks the real
// output device: the caption "Output device" over a combo box of the
// devices the processor control lists.
//
// The combo shows "Initializing..." until the list is first filled and
// "(no choices)" when it is opened empty. Every change of its selection or
// text, by the user or by selectDevice / showNoneSelected, reaches the
// listener asynchronously on the message thread as deviceSelectionChanged,
// with the selected device's name (empty when no item is selected).
//
// Size 360 x 50 (its owner lays it out at 360 x 52).
// Threading: message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

/// Told when the user (or the owner through selectDevice) picks a device.
class DeviceSettingsChangedListener
{
public:
    virtual ~DeviceSettingsChangedListener() = default;
    /// `deviceName` is empty when no device is selected.
    virtual void deviceSelectionChanged(const juce::String& deviceName) = 0;
};

class DeviceSettingsComponent : public juce::Component, private juce::ComboBox::Listener
{
public:
    static constexpr const char* kInitializingText = "Initializing...";
    static constexpr const char* kNoChoicesText = "(no choices)";
    static constexpr const char* kNoneSelectedText = "<None Selected>";
    static constexpr const char* kCaption = "Output device";

    /// `listener` is not owned and must outlive this component.
    explicit DeviceSettingsComponent(DeviceSettingsChangedListener* listener);
    ~DeviceSettingsComponent() override;

    /// Empties the list without a change notification.
    void clearDevices();
    /// Appends `name` (item id = number of items + 1).
    void addDevice(const juce::String& name);
    /// The combo's current text.
    juce::String getSelectedDevice() const;
    /// Selects the first item that equals `name` exactly (case-sensitive) and
    /// returns true; otherwise shows "<None Selected>" and returns false.
    bool selectDevice(const juce::String& name);
    /// Shows "<None Selected>".
    void showNoneSelected();

    /// The device list (tests and the gallery look at it).
    juce::ComboBox& deviceList() { return devices; }

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    void comboBoxChanged(juce::ComboBox* comboBox) override;

    juce::ComboBox devices;
    DeviceSettingsChangedListener* listener;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DeviceSettingsComponent)
};

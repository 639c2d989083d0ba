/*
 * A caption over a combo box of device names, which reports the chosen name to a listener. Items
 * get ids 1, 2, 3 and so on in the order addDevice is called, so clearDevices must come before a
 * fresh list. selectDevice picks the item whose text matches exactly, or otherwise shows a
 * none-selected text. Both paths notify asynchronously, so comboBoxChanged runs later and passes
 * an empty name when no item is selected.
 */
#include "tavro/ui/DeviceSettingsComponent.h"

#include "tavro/Palette.h"
#include "tavro/ui/Fonts.h"

DeviceSettingsComponent::DeviceSettingsComponent(DeviceSettingsChangedListener* listenerToTell)
    : listener(listenerToTell)
{
    devices.setEditableText(false);
    devices.setJustificationType(juce::Justification::centredLeft);
    devices.setTextWhenNothingSelected(kInitializingText);
    devices.setTextWhenNoChoicesAvailable(kNoChoicesText);
    devices.addListener(this);
    addAndMakeVisible(devices);
    setSize(360, 50);
}

DeviceSettingsComponent::~DeviceSettingsComponent()
{
    devices.removeListener(this);
}

void DeviceSettingsComponent::clearDevices()
{
    devices.clear(juce::dontSendNotification);
}

void DeviceSettingsComponent::addDevice(const juce::String& name)
{
    // Ids start at 1 because a combo box treats id 0 as no selection.
    devices.addItem(name, devices.getNumItems() + 1);
}

juce::String DeviceSettingsComponent::getSelectedDevice() const
{
    // This returns the shown text, so after showNoneSelected it is that text, not an empty string.
    return devices.getText();
}

bool DeviceSettingsComponent::selectDevice(const juce::String& name)
{
    for (int index = 0; index < devices.getNumItems(); ++index)
    {
        if (devices.getItemText(index) == name)
        {
            // The notification is asynchronous even for a match, so the listener hears the choice
            // only after this returns.
            devices.setSelectedItemIndex(index, juce::sendNotificationAsync);
            return true;
        }
    }
    showNoneSelected();
    return false;
}

void DeviceSettingsComponent::showNoneSelected()
{
    // A text that matches no item leaves no item selected, so comboBoxChanged later reports an
    // empty name.
    devices.setText(kNoneSelectedText, juce::sendNotificationAsync);
}

void DeviceSettingsComponent::comboBoxChanged(juce::ComboBox*)
{
    if (listener == nullptr)
        return;
    const int index = devices.getSelectedItemIndex();
    listener->deviceSelectionChanged(index >= 0 ? devices.getItemText(index) : juce::String());
}

void DeviceSettingsComponent::paint(juce::Graphics& g)
{
    g.setColour(tavro::palette::caption);
    g.setFont(tavro::ui::verdana(15.0f));
    g.drawText(kCaption, 17, 3, 104, 21, juce::Justification::topLeft, true);
}

void DeviceSettingsComponent::resized()
{
    devices.setBounds(15, 19, 329, 24);
}

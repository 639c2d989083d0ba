/*
 * Sets up the virtual device and holds at most one engine at a time: createEngines refuses while
 * one exists, CreateAudioEngine builds it from the device's AudioEngine property dictionary and
 * activates it, and shutdownEngines clears, deactivates and releases it.
 */
#include "tavro/driver/TavroAudioDevice.h"

using namespace tavro;

bool tavro_driver_TavroAudioDevice::initHardware(family::Service* provider)
{
    engine = nullptr;
    if (!family::AudioDevice::initHardware(provider))
        return false;
    setDeviceName(kDeviceName);
    setDeviceShortName(kDeviceShortName);
    setManufacturerName("Tavro");
    // Default output device (2) and system sound output device (4).
    setDeviceCanBeDefault(6);
    // The tool with which a user changes the device's format.
    setConfigurationApplicationBundle("tavro-devctl");
    setProperty("IOAudioDeviceLocalizedBundle", "TavroAudioProcessor.kext");
    return true;
}

void tavro_driver_TavroAudioDevice::stop(family::Service* provider)
{
    family::AudioDevice::stop(provider);
}

bool tavro_driver_TavroAudioDevice::createEngines()
{
    if (engine != nullptr)
        return false;
    return CreateAudioEngine();
}

bool tavro_driver_TavroAudioDevice::CreateAudioEngine()
{
    const family::Dictionary* dictionary = getProperty("AudioEngine");
    if (dictionary == nullptr || !dictionary->is_object())
        return false;
    auto* newEngine = new tavro_driver_TavroAudioEngine;
    // On a failed init or activation the new engine is released and engine stays null, so creation
    // can be tried again.
    if (!newEngine->init(dictionary)) {
        newEngine->release();
        return false;
    }
    if (activateAudioEngine(newEngine) != kIOReturnSuccess) {
        newEngine->release();
        return false;
    }
    engine = newEngine;
    return true;
}

bool tavro_driver_TavroAudioDevice::shutdownEngines()
{
    if (engine == nullptr)
        return false;
    // The engine drops its IO buffer and stream state before it is deactivated and this device's
    // reference is released.
    engine->doCleanup();
    deactivateAllAudioEngines();
    engine->release();
    engine = nullptr;
    return true;
}

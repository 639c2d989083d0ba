#include "tavro/Settings.h"

#include <mutex>

namespace tavroap {

namespace {

juce::File environmentFolder(const char* variable, const char* fallbackBelowHome)
{
    const juce::String value = juce::SystemStats::getEnvironmentVariable(variable, {});
    // Only an absolute path counts, as the XDG base-directory rules say.
    if (value.isNotEmpty() && juce::File::isAbsolutePath(value))
        return juce::File(value);
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(fallbackBelowHome);
}

struct PropertiesHolder {
    std::mutex mutex;
    bool underConstruction = false;
    bool optionsApplied = false;
    std::unique_ptr<juce::ApplicationProperties> properties;
};

PropertiesHolder& holder()
{
    static PropertiesHolder instance;
    return instance;
}

// Creates the object once; the flag keeps a request made while it is being
// built (from the constructor's own call chain) from building a second one.
juce::ApplicationProperties& createLocked(PropertiesHolder& h)
{
    if (!h.properties && !h.underConstruction) {
        h.underConstruction = true;
        h.properties = std::make_unique<juce::ApplicationProperties>();
        h.underConstruction = false;
    }
    return *h.properties;
}

}  // namespace

juce::File getAppFolder(EAppFolder kind)
{
    const juce::File base = environmentFolder("XDG_CONFIG_HOME", ".config").getChildFile("Tavro");
    switch (kind) {
    case EAppFolder::Filters:
        return base.getChildFile("Filters");
    case EAppFolder::Logs:
        return base.getChildFile("Logs");
    case EAppFolder::Base:
    default:
        return base;
    }
}

juce::File getCalibrationToolFilterFolder()
{
    return environmentFolder("XDG_DATA_HOME", ".local/share").getChildFile("Tavro").getChildFile("Filters");
}

juce::String keys::slot(int index)
{
    return "Slot_" + juce::String(index);
}

juce::PropertiesFile::Options Settings::fileOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "controller";
    options.filenameSuffix = "settings";
    // JUCE puts a Linux settings file at ~/<folderName>; an absolute folder
    // name places it in the base folder instead.
    options.folderName = getAppFolder(EAppFolder::Base).getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.millisecondsBeforeSaving = 0;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

bool Settings::applyFileOptions()
{
    auto& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto& properties = createLocked(h);
    if (h.optionsApplied)
        return false;
    properties.setStorageParameters(fileOptions());
    h.optionsApplied = true;
    return true;
}

juce::ApplicationProperties& Settings::properties()
{
    auto& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto& properties = createLocked(h);
    if (!h.optionsApplied) {
        properties.setStorageParameters(fileOptions());
        h.optionsApplied = true;
    }
    return properties;
}

juce::PropertiesFile& Settings::file()
{
    // getUserSettings creates the file object on first use; serialise that.
    auto& properties = Settings::properties();
    auto& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    return *properties.getUserSettings();
}

void Settings::reset()
{
    auto& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.properties.reset();
    h.optionsApplied = false;
}

juce::String Settings::logLevel() { return file().getValue(keys::kLogLevel, "ERROR"); }
bool Settings::hasLogLevel() { return file().containsKey(keys::kLogLevel); }
void Settings::setLogLevel(const juce::String& level) { file().setValue(keys::kLogLevel, level); }
int Settings::posX() { return file().getIntValue(keys::kPosX, -1); }
int Settings::posY() { return file().getIntValue(keys::kPosY, -1); }
void Settings::setPosition(int x, int y)
{
    file().setValue(keys::kPosX, x);
    file().setValue(keys::kPosY, y);
}
juce::String Settings::device() { return file().getValue(keys::kDevice, {}); }
void Settings::setDevice(const juce::String& name) { file().setValue(keys::kDevice, name); }
juce::String Settings::filterPath() { return file().getValue(keys::kFilterPath, {}); }
bool Settings::filtering() { return file().getBoolValue(keys::kFiltering, false); }
void Settings::setFiltering(bool on) { file().setValue(keys::kFiltering, on); }
bool Settings::minPhase() { return file().getBoolValue(keys::kMinPhase, false); }
bool Settings::showDeviceSettings() { return file().getBoolValue(keys::kShowDeviceSettings, true); }
void Settings::setShowDeviceSettings(bool shown) { file().setValue(keys::kShowDeviceSettings, shown); }
bool Settings::setTapAsDefaultDevice() { return file().getBoolValue(keys::kSetTapAsDefaultDevice, true); }
void Settings::setSetTapAsDefaultDevice(bool on) { file().setValue(keys::kSetTapAsDefaultDevice, on); }
double Settings::dspGain() { return file().getDoubleValue(keys::kDspGain, -8.0); }
void Settings::setDspGain(double gainDb) { file().setValue(keys::kDspGain, gainDb); }
bool Settings::gaugeConnection() { return file().getBoolValue(keys::kGaugeConnection, true); }
int Settings::selectedSlot() { return file().getIntValue(keys::kSelectedSlot, -1); }
void Settings::setSelectedSlot(int slot) { file().setValue(keys::kSelectedSlot, slot); }
juce::String Settings::slotFile(int slot) { return file().getValue(keys::slot(slot), {}); }
void Settings::setSlotFile(int slot, const juce::String& fileName) { file().setValue(keys::slot(slot), fileName); }

}  // namespace tavroap

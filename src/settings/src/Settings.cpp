/*
 * Finds the controller's folders from the XDG variables, checks a settings file before JUCE loads
 * it, and holds the single process-wide ApplicationProperties that the typed accessors go through.
 * Every accessor calls file(), which calls properties(), so the first accessor, applyFileOptions
 * or properties() call creates the object and applies the file options under the holder's mutex.
 * Applying the options runs checkSettingsFile once, and that decides whether settings are saved to
 * disk, kept out of the file, or held only in memory. reset() drops the object and the memory-only
 * file, so the next call checks the file again.
 */
#include "tavro/Settings.h"

#include "tavro/Log.h"
#include "tavro/input/InputFile.h"
#include "tavro/input/XmlNesting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace tavroap {

namespace {

// If XDG_CONFIG_HOME is unset, empty or relative, such as "cfg", the result is ~/.config for the
// fallback ".config".
juce::File environmentFolder(const char* variable, const char* fallbackBelowHome)
{
    const juce::String value = juce::SystemStats::getEnvironmentVariable(variable, {});
    // Only an absolute path counts, as the XDG base-directory rules say.
    if (value.isNotEmpty() && juce::File::isAbsolutePath(value))
        return juce::File(value);
    return juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile(fallbackBelowHome);
}

// State shared by every Settings call, guarded by `mutex`. `optionsApplied` makes
// applyOptionsLocked run only once until reset(). `memoryOnly`, when set, takes the place of the
// user settings object in file().
struct PropertiesHolder {
    std::mutex mutex;
    bool underConstruction = false;
    bool optionsApplied = false;
    std::unique_ptr<juce::ApplicationProperties> properties;
    /// Settings that live in memory only: the file could not be used.
    std::unique_ptr<juce::PropertiesFile> memoryOnly;
};

// A function-local static, so it is built on first use.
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

// Why `text` is not a settings file the controller wrote; empty when it is.
juce::String parseProblem(const std::string& text)
{
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return "is empty";
    // JUCE's reader expands entities of a document type declaration without
    // bound (and follows SYSTEM ones to other files); the controller never
    // writes one.
    if (text.find("<!DOCTYPE") != std::string::npos || text.find("<!ENTITY") != std::string::npos)
        return "carries a document type declaration";
    // The reader descends one call per element level.
    if (!tavro::input::XmlNestingWithin(text.data(), text.size()))
        return "nests deeper than " + juce::String(tavro::input::kMaxXmlNesting) + " levels";
    // The explicit length stops the text at text.size(), not at the first zero byte.
    juce::XmlDocument document(juce::String::fromUTF8(text.data(), int(text.size())));
    const std::unique_ptr<juce::XmlElement> root = document.getDocumentElement();
    if (root == nullptr)
        return "does not parse (" + document.getLastParseError() + ")";
    // PROPERTIES is the root element of the XML properties files the controller writes.
    if (!root->hasTagName("PROPERTIES"))
        return "is not a settings file (its root is <" + root->getTagName() + ">)";
    return {};
}

juce::File asideName(const juce::File& file)
{
    // The stamp uses local time. If "<name>.bad-<stamp>" and "<name>.bad-<stamp>-2" both exist,
    // the loop goes on to "-3", so a file set aside earlier is never overwritten.
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    juce::File aside = file.getSiblingFile(file.getFileName() + ".bad-" + stamp);
    for (int n = 2; aside.exists(); ++n)
        aside = file.getSiblingFile(file.getFileName() + ".bad-" + stamp + "-" + juce::String(n));
    return aside;
}

// Options for a file that checkSettingsFile found so: never written unless usable.
juce::PropertiesFile::Options optionsFor(const SettingsFileCheck& check, juce::PropertiesFile::Options options)
{
    // SetAside keeps saving, so the first change writes a fresh file at the original path, which
    // is now free.
    if (check.state == ESettingsFile::ReadOnly || check.state == ESettingsFile::Unusable)
        options.doNotSave = true;
    return options;
}

// Applies the file options, after a look at the file they name.
void applyOptionsLocked(PropertiesHolder& h)
{
    // The caller must already have created h.properties through createLocked.
    const juce::PropertiesFile::Options defaults = Settings::fileOptions();
    const SettingsFileCheck check = checkSettingsFile(defaults.getDefaultFile());
    const juce::PropertiesFile::Options options = optionsFor(check, defaults);
    // An Unusable path gets a PropertiesFile with no file and doNotSave set. The options are still
    // given to h.properties, but file() returns memoryOnly instead.
    if (check.state == ESettingsFile::Unusable)
        h.memoryOnly = std::make_unique<juce::PropertiesFile>(juce::File(), options);
    h.properties->setStorageParameters(options);
    h.optionsApplied = true;
}

}  // namespace

SettingsFileCheck checkSettingsFile(const juce::File& file)
{
    SettingsFileCheck check;
    const std::string path = file.getFullPathName().toStdString();
    std::string text, reason;
    // Missing returns a Usable check with no log line. NotRegular and Unreadable stop here without
    // touching the file. TooLarge and any parse problem fall through to the move-aside below.
    switch (tavro::input::ReadWholeFile(path, tavro::input::kMaxSmallFileBytes, text, &reason)) {
    case tavro::input::EInputResult::Missing:
        return check;
    case tavro::input::EInputResult::NotRegular:
    case tavro::input::EInputResult::Unreadable:
        check.state = ESettingsFile::Unusable;
        check.reason = reason;
        TLOG_WARN("Settings file " << path << " " << reason << "; the settings stay in memory for this run");
        return check;
    case tavro::input::EInputResult::TooLarge:
        check.reason = reason;
        break;
    case tavro::input::EInputResult::Ok:
        check.reason = parseProblem(text);
        break;
    }
    // An empty reason means the file parsed. Only the write-permission check is left, and when
    // stat() fails the file stays Usable.
    if (check.reason.isEmpty()) {
        // Respect a file the user made read-only (the owner's write bit also
        // counts for root, whom access() lets write anything).
        struct stat status {};
        if (stat(path.c_str(), &status) == 0 && ((status.st_mode & S_IWUSR) == 0 || access(path.c_str(), W_OK) != 0)) {
            check.state = ESettingsFile::ReadOnly;
            check.reason = "is read-only";
            TLOG_WARN("Settings file " << path << " is read-only; changes stay in memory for this run");
        }
        return check;
    }
    // std::rename keeps the bad file beside the original. If it fails, the bad file stays where it
    // is and nothing is saved, because Unusable sets doNotSave.
    const juce::File aside = asideName(file);
    if (std::rename(path.c_str(), aside.getFullPathName().toRawUTF8()) != 0) {
        check.state = ESettingsFile::Unusable;
        TLOG_WARN("Settings file " << path << " " << check.reason << " and cannot be moved aside ("
                                   << std::strerror(errno) << "); the defaults are used, in memory only");
        return check;
    }
    check.state = ESettingsFile::SetAside;
    check.keptAs = aside;
    TLOG_WARN("Settings file " << path << " " << check.reason << "; kept as " << aside.getFileName()
                               << ", the defaults are used");
    return check;
}

std::unique_ptr<juce::PropertiesFile> openPropertiesFile(const juce::File& file, juce::PropertiesFile::Options options)
{
    // It shares checkSettingsFile and optionsFor with the main settings file. An Unusable path
    // gets an empty juce::File, so the properties object has nowhere to save.
    const SettingsFileCheck check = checkSettingsFile(file);
    options = optionsFor(check, options);
    return std::make_unique<juce::PropertiesFile>(check.state == ESettingsFile::Unusable ? juce::File() : file, options);
}

juce::File getAppFolder(EAppFolder kind)
{
    // Filters and Logs sit inside the base folder. Any other kind value falls to the default
    // branch and returns the base folder.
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
    // For example, slot(2) gives "Slot_2".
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
    // Zero delay makes JUCE save inside setValue instead of starting a timer. That is why each
    // setter has reached the disk by the time it returns.
    options.millisecondsBeforeSaving = 0;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options;
}

// The object is created even when the options were already applied. A false result only means an
// earlier applyFileOptions or properties() call applied them.
bool Settings::applyFileOptions()
{
    auto& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    createLocked(h);
    if (h.optionsApplied)
        return false;
    applyOptionsLocked(h);
    return true;
}

// Creation and option application run under one lock, so two threads cannot both check or move the
// settings file.
juce::ApplicationProperties& Settings::properties()
{
    auto& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    auto& properties = createLocked(h);
    if (!h.optionsApplied)
        applyOptionsLocked(h);
    return properties;
}

juce::PropertiesFile& Settings::file()
{
    // getUserSettings creates the file object on first use; serialise that.
    auto& properties = Settings::properties();
    auto& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    // When the settings are memory-only, JUCE's user settings object is never handed out, so
    // nothing is written to the file path.
    if (h.memoryOnly)
        return *h.memoryOnly;
    return *properties.getUserSettings();
}

// The next properties() call builds a new object and checks the settings file again, so a test can
// swap files between runs.
void Settings::reset()
{
    auto& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.properties.reset();
    h.memoryOnly.reset();
    h.optionsApplied = false;
}

juce::String Settings::logLevel() { return file().getValue(keys::kLogLevel, "ERROR"); }
bool Settings::hasLogLevel() { return file().containsKey(keys::kLogLevel); }
void Settings::setLogLevel(const juce::String& level) { file().setValue(keys::kLogLevel, level); }
int Settings::posX() { return file().getIntValue(keys::kPosX, -1); }
int Settings::posY() { return file().getIntValue(keys::kPosY, -1); }
// Each setValue saves on its own, so the file is written twice.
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
double Settings::dspGain()
{
    // A damaged value ("nan", "inf") gives the default, not a full-scale or silent output.
    const double gain = file().getDoubleValue(keys::kDspGain, -8.0);
    return std::isfinite(gain) ? gain : -8.0;
}
void Settings::setDspGain(double gainDb) { file().setValue(keys::kDspGain, gainDb); }
bool Settings::gaugeConnection() { return file().getBoolValue(keys::kGaugeConnection, true); }
int Settings::selectedSlot() { return file().getIntValue(keys::kSelectedSlot, -1); }
void Settings::setSelectedSlot(int slot) { file().setValue(keys::kSelectedSlot, slot); }
// There is no range check here: any int becomes a key, such as slotFile(7) reading "Slot_7".
juce::String Settings::slotFile(int slot) { return file().getValue(keys::slot(slot), {}); }
void Settings::setSlotFile(int slot, const juce::String& fileName) { file().setValue(keys::slot(slot), fileName); }

}  // namespace tavroap

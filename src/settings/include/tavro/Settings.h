#pragma once
// The controller's settings file and folders.
//
// Folders: the base folder is $XDG_CONFIG_HOME/Tavro (default ~/.config/Tavro)
// with "Filters" and "Logs" inside. The settings file is
// <base>/controller.settings, a JUCE XML properties file written to disk on
// every change before the setter returns.
//
// Threading: the properties object is created once, under a lock, whichever
// thread asks first; JUCE's PropertiesFile serialises access internally, so
// the accessors may be called from the message thread and pool threads.

#include <juce_data_structures/juce_data_structures.h>

namespace tavroap {

/// Kinds of application folder.
enum class EAppFolder : int {
    Base = 0,     ///< the base folder
    Filters = 1,  ///< filter files and "filter.settings"
    Logs = 4,     ///< "controller.log" and its rolled-over copies
};

/// The folder of that kind; does not create it.
juce::File getAppFolder(EAppFolder kind);

/// The calibration tool's filter folder: $XDG_DATA_HOME/Tavro/Filters
/// (default ~/.local/share/Tavro/Filters).
juce::File getCalibrationToolFilterFolder();

/// Keys of the settings file.
namespace keys {
inline constexpr const char* kLogLevel = "LogLevel";
inline constexpr const char* kPosX = "PosX";
inline constexpr const char* kPosY = "PosY";
inline constexpr const char* kDevice = "device";
inline constexpr const char* kFilterPath = "filterPath";
inline constexpr const char* kFiltering = "filtering";
inline constexpr const char* kMinPhase = "minPhase";
inline constexpr const char* kShowDeviceSettings = "ShowDeviceSettings";
inline constexpr const char* kSetTapAsDefaultDevice = "setTapAsDefaultDevice";
inline constexpr const char* kDspGain = "DspGain";
inline constexpr const char* kGaugeConnection = "GaugeConnection";
inline constexpr const char* kSelectedSlot = "SelectedSlot";
/// "Slot_" followed by the slot index 0..3.
juce::String slot(int index);
}  // namespace keys

/// What the start-up found in a settings file before loading it.
enum class ESettingsFile {
    Usable,    ///< missing (defaults, written on the first change) or a settings file that parses
    SetAside,  ///< did not parse: moved to "<name>.bad-<time>"; defaults are used and saved
    ReadOnly,  ///< parses but may not be written: its values are used, changes stay in memory
    Unusable,  ///< not a regular file, unreadable, or could not be moved aside: defaults in memory only
};

struct SettingsFileCheck {
    ESettingsFile state = ESettingsFile::Usable;
    juce::File keptAs;    ///< SetAside: where the file went
    juce::String reason;  ///< why it is not Usable ("nests deeper than 256 levels")
};

/// Looks at a settings file before it is loaded, so that a broken file is
/// neither lost nor able to harm the program. A file that does not parse as
/// the XML properties file the controller writes (garbage, empty, cut short,
/// nested deeper than 256 levels, larger than 16 MiB, with a document type
/// declaration) is moved aside beside itself as "<name>.bad-<YYYYmmdd-HHMMSS>".
/// One WARN line says what was found and done; nothing is logged for a
/// usable file.
SettingsFileCheck checkSettingsFile(const juce::File& file);

/// A JUCE properties file opened after checkSettingsFile, as the settings
/// file is ("filter.settings" too): a file set aside leaves it empty, a
/// read-only one is read but never written, and a path that cannot be used
/// gives a properties file that lives in memory only.
std::unique_ptr<juce::PropertiesFile> openPropertiesFile(const juce::File& file,
                                                         juce::PropertiesFile::Options options);

/// The one application-properties object and the typed accessors of every key.
///
/// Applying the file options checks the settings file first
/// (checkSettingsFile): a file set aside leaves the defaults, a read-only one
/// is used but never written (changes stay in memory for the run), and a path
/// that cannot be used at all gives settings that live in memory only.
class Settings {
public:
    /// The file options of the settings file (application "controller",
    /// suffix "settings", folder <base>, saved at once, XML).
    static juce::PropertiesFile::Options fileOptions();

    /// Applies the file options to the one properties object; once per
    /// process (later calls do nothing). Returns true when this call applied them.
    static bool applyFileOptions();

    /// The properties object, created on first use; applies the file options
    /// if nobody has yet.
    static juce::ApplicationProperties& properties();
    /// The user settings file (in memory only when the file cannot be used).
    static juce::PropertiesFile& file();

    /// Forgets the object (tests; the application at exit). Not thread-safe
    /// against concurrent users.
    static void reset();

    // Typed accessors. Getters return the key's default when it is missing.
    static juce::String logLevel();          // "ERROR"
    static bool hasLogLevel();
    static void setLogLevel(const juce::String& level);
    static int posX();                       // -1
    static int posY();                       // -1
    static void setPosition(int x, int y);
    static juce::String device();            // ""
    static void setDevice(const juce::String& name);
    static juce::String filterPath();        // ""
    static bool filtering();                 // false
    static void setFiltering(bool on);
    static bool minPhase();                  // false
    static bool showDeviceSettings();        // true
    static void setShowDeviceSettings(bool shown);
    static bool setTapAsDefaultDevice();     // true
    static void setSetTapAsDefaultDevice(bool on);
    static double dspGain();                 // -8.0 dB (also for a stored value that is not a finite number)
    static void setDspGain(double gainDb);
    static bool gaugeConnection();           // true
    static int selectedSlot();               // -1
    static void setSelectedSlot(int slot);
    static juce::String slotFile(int slot);  // ""
    static void setSlotFile(int slot, const juce::String& fileName);
};

}  // namespace tavroap

/*
 * Starts the log in the Logs folder, then applies the settings options and the stored log level.
 * The log comes first so that warnings from checkSettingsFile reach it.
 */
#include "tavro/Startup.h"

#include "tavro/Log.h"
#include "tavro/Settings.h"

namespace tavroap {

void startLoggingAndSettings(StartupState& state)
{
    const juce::File logs = getAppFolder(EAppFolder::Logs);
    if (!logs.isDirectory())
        logs.createDirectory();
    const juce::File logFile = logs.getChildFile("controller.log");

    tavro::logging::openLog(logFile.getFullPathName().toStdString());
    TLOG_INFO("Starting up...");
    tavro::logging::useLinePattern();
    state.loggingReady = true;

    // A state object that is already configured skips this, although applyFileOptions would ignore
    // a repeat anyway.
    if (!state.settingsConfigured) {
        Settings::applyFileOptions();
        state.settingsConfigured = true;
    }

    // Storing the default writes it to the file, so the user can find and edit the key.
    if (!Settings::hasLogLevel())
        Settings::setLogLevel("ERROR");
    const auto level = tavro::logging::levelFromName(Settings::logLevel().toStdString());
    TLOG_INFO("LogLevel = '" << tavro::logging::nameOfLevel(level) << "'");
    tavro::logging::setRootLevel(level);
}

}  // namespace tavroap

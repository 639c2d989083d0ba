#pragma once
// The first steps of the controller's start-up: the log file, the settings
// file options and the configured log level, in this order:
//  1. the Logs folder is created when missing; the log is "controller.log" in it;
//  2. the "main" appender is opened with the start pattern, root level TRACE;
//  3. INFO "Starting up..." (the only line with the full date);
//  4. the per-line pattern is used from here on;
//  5. the settings file options are applied (once);
//  6. "LogLevel" is stored as "ERROR" when missing, logged at INFO and applied.
// Steps 2 to 4 throw std::runtime_error("NullPointer") when the appender
// cannot be created.
//
// Threading: message thread, once at start-up.

namespace tavroap {

struct StartupState {
    bool loggingReady = false;
    bool settingsConfigured = false;
};

/// Runs steps 1 to 6 above, updating `state` as each part is done.
void startLoggingAndSettings(StartupState& state);

}  // namespace tavroap

#pragma once
// The controller's log.
//
// One root logger with one daily-rolling file appender named "main". The first
// line of a run carries the full date; every later line the time, the thread
// and the level. Logging sites test the level first, then build the text, and
// log it with their source file and line (the TLOG_* macros below do exactly
// that through log4cplus).
//
// Threading: any thread except the render thread (logging allocates and locks).

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>

namespace tavro::logging {

/// Layout of the first line of a run: full date and time, message.
inline constexpr const char* kStartPattern = "[%D{%Y-%m-%d %H:%M:%S.%q}] %m%n";
/// Layout of every later line: time, thread, level, message.
inline constexpr const char* kLinePattern = "[%D{%H:%M:%S.%q}; %t] %-5p: %m%n";
/// Name of the one appender on the root logger.
inline constexpr const char* kAppenderName = "main";

/// Initialises log4cplus once per process; safe to call more than once.
void initialiseLibrary();

/// Creates the "main" appender on `logFile` (MONTHLY, immediate flush, 10
/// backups) with the start pattern, attaches it to the root logger (replacing
/// any earlier appenders) and sets the root level to TRACE. Throws
/// std::runtime_error("NullPointer") when the appender cannot be created.
void openLog(const std::string& logFile);

/// Switches the "main" appender to the per-line pattern.
void useLinePattern();

/// log4cplus's level-name conversion ("ERROR" -> ERROR_LOG_LEVEL); an unknown
/// name converts to NOT_SET_LOG_LEVEL, as log4cplus does.
log4cplus::LogLevel levelFromName(const std::string& levelName);
/// The level's name as log4cplus spells it.
std::string nameOfLevel(log4cplus::LogLevel level);
/// Sets the root logger's threshold.
void setRootLevel(log4cplus::LogLevel level);

/// Removes every appender from the root logger (tests, and the end of a run).
void closeLog();

/// The root logger that the macros log to.
log4cplus::Logger& rootLogger();

}  // namespace tavro::logging

// Logging macros: the level test comes first, the text is built only when the
// level is enabled, and the record carries __FILE__ and __LINE__.
#define TLOG_TRACE(text) LOG4CPLUS_TRACE(::tavro::logging::rootLogger(), text)
#define TLOG_DEBUG(text) LOG4CPLUS_DEBUG(::tavro::logging::rootLogger(), text)
#define TLOG_INFO(text) LOG4CPLUS_INFO(::tavro::logging::rootLogger(), text)
#define TLOG_WARN(text) LOG4CPLUS_WARN(::tavro::logging::rootLogger(), text)
#define TLOG_ERROR(text) LOG4CPLUS_ERROR(::tavro::logging::rootLogger(), text)
#define TLOG_FATAL(text) LOG4CPLUS_FATAL(::tavro::logging::rootLogger(), text)

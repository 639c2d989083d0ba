#include "tavro/Log.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace tavro::logging {

namespace detail {
// Lives until the process ends so that loggers stay usable from static
// destructors and late threads. External linkage keeps the pointer (and so
// the object) visibly reachable.
log4cplus::Initializer* g_initializer = nullptr;
}  // namespace detail

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { detail::g_initializer = new log4cplus::Initializer(); });
}

log4cplus::Logger& rootLogger()
{
    initialiseLibrary();
    // A Logger is a cheap handle; keep one so that logging sites do not look
    // the root up in the hierarchy on every line.
    static log4cplus::Logger* root = new log4cplus::Logger(log4cplus::Logger::getRoot());
    return *root;
}

void openLog(const std::string& logFile)
{
    initialiseLibrary();
    log4cplus::SharedAppenderPtr appender;
    try {
        // Rolled over once a month only: rolling on close (log4cplus's
        // default) would leave an empty log after every run and spend a
        // backup on each one.
        appender = log4cplus::SharedAppenderPtr(new log4cplus::DailyRollingFileAppender(
            LOG4CPLUS_STRING_TO_TSTRING(logFile), log4cplus::MONTHLY,
            /*immediateFlush*/ true, /*maxBackupIndex*/ 10, /*createDirs*/ false, /*rollOnClose*/ false));
    } catch (...) {
        appender = log4cplus::SharedAppenderPtr();
    }
    if (!appender)
        throw std::runtime_error("NullPointer");
    appender->setName(LOG4CPLUS_TEXT("main"));
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(LOG4CPLUS_TEXT(kStartPattern)));
    auto& root = rootLogger();
    root.removeAllAppenders();
    root.addAppender(appender);
    root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
}

void useLinePattern()
{
    auto appender = rootLogger().getAppender(LOG4CPLUS_TEXT("main"));
    if (!appender)
        throw std::runtime_error("NullPointer");
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(LOG4CPLUS_TEXT(kLinePattern)));
}

log4cplus::LogLevel levelFromName(const std::string& levelName)
{
    initialiseLibrary();
    return log4cplus::getLogLevelManager().fromString(LOG4CPLUS_STRING_TO_TSTRING(levelName));
}

std::string nameOfLevel(log4cplus::LogLevel level)
{
    initialiseLibrary();
    return LOG4CPLUS_TSTRING_TO_STRING(log4cplus::getLogLevelManager().toString(level));
}

void setRootLevel(log4cplus::LogLevel level)
{
    rootLogger().setLogLevel(level);
}

void closeLog()
{
    rootLogger().removeAllAppenders();
}

}  // namespace tavro::logging

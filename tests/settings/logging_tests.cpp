// Start-up of logging and settings: the log's two patterns, the first start's
// "LogLevel", and the threshold that follows it.
#include "tavro/Log.h"
#include "tavro/Settings.h"
#include "tavro/Startup.h"

#include <gtest/gtest.h>

using tavroap::Settings;

namespace {

juce::File logFile()
{
    return tavroap::getAppFolder(tavroap::EAppFolder::Logs).getChildFile("controller.log");
}

struct LoggingTest : testing::Test {
    void SetUp() override
    {
        Settings::reset();
        tavroap::getAppFolder(tavroap::EAppFolder::Base).deleteRecursively();
    }
    void TearDown() override
    {
        tavro::logging::closeLog();
        Settings::reset();
    }
    juce::StringArray lines() const
    {
        juce::StringArray result;
        result.addLines(logFile().loadFileAsString());
        result.removeEmptyStrings();
        return result;
    }
};

}  // namespace

TEST_F(LoggingTest, FirstStartStoresErrorAndLogsOnlyErrorsAfterTheHeader)
{
    tavroap::StartupState state;
    tavroap::startLoggingAndSettings(state);
    EXPECT_TRUE(state.loggingReady);
    EXPECT_TRUE(state.settingsConfigured);
    EXPECT_EQ(Settings::logLevel(), "ERROR");
    EXPECT_TRUE(Settings::file().getFile().loadFileAsString().contains("name=\"LogLevel\" val=\"ERROR\""));

    TLOG_INFO("not written");
    TLOG_WARN("not written");
    TLOG_ERROR("an error " << 42);
    TLOG_FATAL("a fatal line");

    const auto text = lines();
    ASSERT_EQ(text.size(), 4) << text.joinIntoString("\n");
    // "[2026-12-12 22:03:45.123] Starting up..."
    EXPECT_TRUE(juce::String(text[0]).matchesWildcard("[????-??-?? ??:??:??.???] Starting up...", false)) << text[0];
    // "[22:03:45.123; <thread>] INFO : LogLevel = 'ERROR'"
    EXPECT_TRUE(juce::String(text[1]).matchesWildcard("[??:??:??.???; *] INFO : LogLevel = 'ERROR'", false)) << text[1];
    EXPECT_TRUE(juce::String(text[2]).matchesWildcard("[??:??:??.???; *] ERROR: an error 42", false)) << text[2];
    EXPECT_TRUE(juce::String(text[3]).matchesWildcard("[??:??:??.???; *] FATAL: a fatal line", false)) << text[3];
}

TEST_F(LoggingTest, ThresholdFollowsTheStoredLevel)
{
    Settings::setLogLevel("DEBUG");
    tavroap::StartupState state;
    tavroap::startLoggingAndSettings(state);
    TLOG_TRACE("trace is below DEBUG");
    TLOG_DEBUG("debug " << 1);
    const auto text = lines();
    ASSERT_EQ(text.size(), 3) << text.joinIntoString("\n");
    EXPECT_TRUE(text[1].endsWith("LogLevel = 'DEBUG'"));
    EXPECT_TRUE(juce::String(text[2]).matchesWildcard("[??:??:??.???; *] DEBUG: debug 1", false)) << text[2];
    EXPECT_EQ(Settings::logLevel(), "DEBUG");  // an existing level is kept
}

TEST_F(LoggingTest, LogOfTheLastRunsStaysInPlaceAfterTheyEnd)
{
    for (int run = 0; run < 2; ++run) {
        tavroap::StartupState state;
        tavroap::startLoggingAndSettings(state);
        TLOG_ERROR("run " << run);
        tavro::logging::closeLog();
    }
    const auto text = lines();
    ASSERT_EQ(text.size(), 6) << text.joinIntoString("\n");
    EXPECT_TRUE(text[2].endsWith("ERROR: run 0"));
    EXPECT_TRUE(text[3].endsWith("] Starting up..."));
    EXPECT_TRUE(text[5].endsWith("ERROR: run 1"));
    EXPECT_EQ(logFile().getParentDirectory().getNumberOfChildFiles(juce::File::findFiles), 1) << "nothing rolled";
}

TEST_F(LoggingTest, TextIsBuiltOnlyWhenTheLevelIsEnabled)
{
    tavroap::StartupState state;
    tavroap::startLoggingAndSettings(state);
    int built = 0;
    auto expensive = [&] { ++built; return "text"; };
    TLOG_DEBUG(expensive());
    EXPECT_EQ(built, 0);
    TLOG_ERROR(expensive());
    EXPECT_EQ(built, 1);
}

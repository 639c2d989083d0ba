// Settings files the controller cannot use as they are: broken ones are kept
// beside and the defaults used, a read-only one is respected, and each case
// says so in one WARN line of the log. The user's bytes are never lost.
#include "tavro/Log.h"
#include "tavro/Settings.h"
#include "tavro/Startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

using tavroap::Settings;

namespace {

juce::File settingsFile()
{
    return tavroap::getAppFolder(tavroap::EAppFolder::Base).getChildFile("controller.settings");
}

/// Writes `content` byte for byte (an empty content leaves an empty file).
void writeFile(const juce::File& file, const std::string& content)
{
    std::ofstream(file.getFullPathName().toStdString(), std::ios::binary) << content;
}

std::string repeat(const std::string& text, int times)
{
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

const std::string kGood = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n"
                          "  <VALUE name=\"LogLevel\" val=\"WARN\"/>\n  <VALUE name=\"device\" val=\"Speakers\"/>\n"
                          "  <VALUE name=\"DspGain\" val=\"-3.5\"/>\n</PROPERTIES>\n";

struct BrokenSettingsTest : testing::Test {
    void SetUp() override
    {
        Settings::reset();
        base().deleteRecursively();
        base().createDirectory();
    }
    void TearDown() override
    {
        tavro::logging::closeLog();
        Settings::reset();
        chmod(settingsFile().getFullPathName().toRawUTF8(), 0600);
        base().deleteRecursively();
    }
    static juce::File base() { return tavroap::getAppFolder(tavroap::EAppFolder::Base); }
    /// The controller's start-up: log, settings options, "LogLevel".
    void startUp()
    {
        tavroap::StartupState state;
        tavroap::startLoggingAndSettings(state);
    }
    juce::StringArray warnings() const
    {
        juce::StringArray lines;
        lines.addLines(tavroap::getAppFolder(tavroap::EAppFolder::Logs).getChildFile("controller.log").loadFileAsString());
        juce::StringArray result;
        for (const auto& line : lines)
            if (line.contains("] WARN : "))
                result.add(line);
        return result;
    }
    juce::Array<juce::File> keptCopies() const
    {
        return base().findChildFiles(juce::File::findFiles, false, "controller.settings.bad-*");
    }
};

}  // namespace

TEST_F(BrokenSettingsTest, AFileThatDoesNotParseIsKeptBesideAndTheDefaultsAreUsed)
{
    struct Case {
        const char* name;
        std::string content;
        const char* reason;
    } cases[] = {
        {"garbage", "\x7f" "ELF binary garbage \x01\x02\xff", "does not parse"},
        {"empty", "", "is empty"},
        {"cut short", kGood.substr(0, kGood.size() / 2), "does not parse"},
        {"another XML document", "<FIIRFilter/>", "is not a settings file"},
        {"nested 200,000 levels", "<PROPERTIES>" + repeat("<a>", 200000) + repeat("</a>", 200000) + "</PROPERTIES>",
         "nests deeper than 256 levels"},
        {"self-referring entity", "<!DOCTYPE p [<!ENTITY a \"&a;&a;\">]><PROPERTIES><VALUE name=\"x\" val=\"&a;\"/></PROPERTIES>",
         "carries a document type declaration"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        writeFile(settingsFile(), c.content);
        startUp();

        // The user's bytes, unchanged, beside the new file.
        const auto copies = keptCopies();
        ASSERT_EQ(copies.size(), 1);
        juce::MemoryBlock kept;
        ASSERT_TRUE(copies[0].loadFileAsData(kept));
        EXPECT_EQ(std::string(static_cast<const char*>(kept.getData()), kept.getSize()), c.content);
        EXPECT_TRUE(copies[0].getFileName().matchesWildcard("controller.settings.bad-????????-??????", false))
            << copies[0].getFileName();

        const auto lines = warnings();
        ASSERT_EQ(lines.size(), 1) << lines.joinIntoString("\n");
        EXPECT_TRUE(lines[0].contains(c.reason)) << lines[0];
        EXPECT_TRUE(lines[0].contains("kept as " + copies[0].getFileName())) << lines[0];

        // Defaults, and a fresh file written from them.
        EXPECT_EQ(Settings::device(), "");
        EXPECT_DOUBLE_EQ(Settings::dspGain(), -8.0);
        Settings::setDevice("Headphones");
        EXPECT_TRUE(settingsFile().loadFileAsString().contains("val=\"Headphones\""));
        tavro::logging::closeLog();
        Settings::reset();
    }
}

TEST_F(BrokenSettingsTest, AReadOnlyFileIsUsedButNeverWritten)
{
    writeFile(settingsFile(), kGood);
    ASSERT_EQ(chmod(settingsFile().getFullPathName().toRawUTF8(), 0444), 0);
    startUp();
    EXPECT_EQ(Settings::device(), "Speakers");
    EXPECT_DOUBLE_EQ(Settings::dspGain(), -3.5);
    // Changes hold for the run, in memory.
    Settings::setDevice("Headphones");
    Settings::setDspGain(-1.0);
    EXPECT_EQ(Settings::device(), "Headphones");
    Settings::reset();  // the end of the run
    EXPECT_EQ(settingsFile().loadFileAsString().toStdString(), kGood);
    struct stat status {};
    ASSERT_EQ(stat(settingsFile().getFullPathName().toRawUTF8(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0444u);
    EXPECT_TRUE(keptCopies().isEmpty());
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1) << lines.joinIntoString("\n");
    EXPECT_TRUE(lines[0].contains("is read-only; changes stay in memory for this run")) << lines[0];
}

TEST_F(BrokenSettingsTest, APathThatIsNoFileGivesSettingsInMemoryOnly)
{
    // A directory where the file should be: left alone, nothing blocks or throws.
    ASSERT_TRUE(settingsFile().createDirectory());
    startUp();
    EXPECT_EQ(Settings::logLevel(), "ERROR");
    Settings::setDevice("Speakers");
    EXPECT_EQ(Settings::device(), "Speakers");
    EXPECT_TRUE(settingsFile().isDirectory());
    EXPECT_TRUE(keptCopies().isEmpty());
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 1) << lines.joinIntoString("\n");
    EXPECT_TRUE(lines[0].contains("is a directory, not a file; the settings stay in memory for this run")) << lines[0];

    // A pipe: looked at, not waited for.
    tavro::logging::closeLog();
    Settings::reset();
    settingsFile().deleteRecursively();
    ASSERT_EQ(mkfifo(settingsFile().getFullPathName().toRawUTF8(), 0600), 0);
    startUp();
    EXPECT_EQ(Settings::logLevel(), "ERROR");
    EXPECT_TRUE(warnings().joinIntoString("\n").contains("is a pipe, not a regular file"));
}

TEST_F(BrokenSettingsTest, AGoodFileSaysNothing)
{
    writeFile(settingsFile(), kGood);
    startUp();
    EXPECT_EQ(Settings::device(), "Speakers");
    EXPECT_TRUE(warnings().isEmpty()) << warnings().joinIntoString("\n");
    EXPECT_TRUE(keptCopies().isEmpty());
}

TEST_F(BrokenSettingsTest, TheFilterSetsFileIsOpenedTheSameWay)
{
    writeFile(settingsFile(), kGood);  // the log at WARN
    startUp();
    const juce::File filterSettings = base().getChildFile("filter.settings");
    juce::PropertiesFile::Options options;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = 0;

    // Nested far too deep: kept beside, opened empty, written afresh.
    const std::string deep = "<PROPERTIES>" + repeat("<a>", 200000) + repeat("</a>", 200000) + "</PROPERTIES>";
    writeFile(filterSettings, deep);
    {
        auto file = tavroap::openPropertiesFile(filterSettings, options);
        EXPECT_TRUE(file->getAllProperties().size() == 0);
        file->setValue("Living room", "<entry/>");
    }
    const auto copies = base().findChildFiles(juce::File::findFiles, false, "filter.settings.bad-*");
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(copies[0].getSize(), juce::int64(deep.size()));
    EXPECT_TRUE(filterSettings.loadFileAsString().contains("Living room"));

    // Read-only: read, changed in memory, never written.
    writeFile(filterSettings, kGood);
    ASSERT_EQ(chmod(filterSettings.getFullPathName().toRawUTF8(), 0444), 0);
    {
        auto file = tavroap::openPropertiesFile(filterSettings, options);
        EXPECT_EQ(file->getValue("device"), "Speakers");
        file->setValue("device", "Headphones");
        EXPECT_EQ(file->getValue("device"), "Headphones");
    }
    EXPECT_EQ(filterSettings.loadFileAsString().toStdString(), kGood);
    chmod(filterSettings.getFullPathName().toRawUTF8(), 0600);
    const auto lines = warnings();
    ASSERT_EQ(lines.size(), 2) << lines.joinIntoString("\n");
    EXPECT_TRUE(lines[0].contains("filter.settings nests deeper than 256 levels; kept as filter.settings.bad-")) << lines[0];
    EXPECT_TRUE(lines[1].contains("filter.settings is read-only")) << lines[1];
}

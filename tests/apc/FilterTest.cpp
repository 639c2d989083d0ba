// The filter hand-over: files found in the Filters folder, handles given to
// the engine directly while audio is stopped and through channel 0 while it
// runs, and released only after the engine let go of them (the ASan pass of
// the suite runs the switching test to catch any use after free).
#include "ApcSupport.h"

#include "APCImpl.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace apctest;
using tavro::filter::InstalledKind;
namespace fs = std::filesystem;

namespace {

// Starts every filter test from a freshly generated Filters folder and a control set up on a
// two-channel, 48 kHz device, with nothing playing yet.
class FilterFixture : public ApcFixture {
protected:
    void SetUp() override
    {
        ApcFixture::SetUp();
        folder = tavroap::getAppFolder(tavroap::EAppFolder::Filters).getFullPathName().toStdString();
        // Emptying the folder first keeps files left by an earlier test from being found.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Runs the filter-writing tool on the folder. The tests rely on the files it writes, such
        // as Living room, Desk and Studio 5.1.
        ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS_PATH "' '" + folder + "' >/dev/null").c_str()), 0);
        addSpeakers("Speakers");
        connectTo("Speakers");
        // The channel 0 and channel 1 checks below rely on the device being stereo.
        ASSERT_EQ(apc->impl()->playThrough->GetChannels(), 2u);
    }
    tavro::filter::CFIIRFilter& collector() { return apc->impl()->collector; }
    // Gathers every handle the collector holds, over both phase tables, all channels and all
    // rates, so tests can compare what was kept or released.
    std::set<FiirHandle> handles()
    {
        std::set<FiirHandle> all;
        for (auto* table : {&collector().nonMinimumPhaseTable, &collector().minimumPhaseTable})
            for (const auto& [channel, filters] : *table)
                for (const auto& [rate, handle] : filters.filters)
                    all.insert(handle);
        return all;
    }
    // Counts the log lines written when a filter goes to the engine directly, which happens while
    // audio is stopped.
    std::size_t directLines(uint32_t channel, uint32_t rate)
    {
        return log.count("Setting filter for channel " + std::to_string(channel) + " (sr = " + std::to_string(rate) +
                         ") directly");
    }

    std::string folder;
};

}  // namespace

TEST_F(FilterFixture, FilesAreFoundAndInstalledWhileAudioIsStopped)
{
    // Only "Living room.xml" exists: the ".filter" attempt fails first.
    ASSERT_EQ(apc->setFilter("Living room"), apcontrol::kSuccess);
    EXPECT_EQ(collector().installedKind, InstalledKind::NonMinimumPhase);
    // The filter carries several rates per channel, and each channel and rate is installed
    // directly once, for example channel 0 at 44100 and channel 1 at 96000.
    EXPECT_EQ(directLines(0, 44100), 1u);
    EXPECT_EQ(directLines(1, 96000), 1u);
    std::string name;
    bool minimumPhase = true;
    apc->getFilterState(name, minimumPhase);
    EXPECT_EQ(name, "Living room");
    EXPECT_FALSE(minimumPhase);

    // The minimum-phase set is handed over once, however often it is asked for.
    const auto before = handles();
    EXPECT_TRUE(apc->setMinimumPhase(true));
    EXPECT_TRUE(apc->setMinimumPhase(true));
    // Both calls log a load request, but the direct count for channel 0 at 44100 rises only from 1
    // to 2, so the repeated request installs nothing.
    EXPECT_EQ(directLines(0, 44100), 2u);
    EXPECT_EQ(log.count("Load filter, minPhase = 1"), 2u);
    apc->getFilterState(name, minimumPhase);
    EXPECT_TRUE(minimumPhase);
    // The handles across both tables are the same, so switching to minimum phase neither creates
    // nor frees any.
    EXPECT_EQ(handles(), before) << "switching kinds keeps (and releases) nothing else";

    // A mono filter on a stereo device: channel 1 plays unfiltered.
    ASSERT_EQ(apc->setFilter("Desk"), apcontrol::kSuccess);
    // Channel 1's direct line names rate 0, and the table shrinks to one channel because the
    // previous filter's entries are gone.
    EXPECT_EQ(directLines(1, 0), 1u);
    EXPECT_EQ(collector().nonMinimumPhaseTable.size(), 1u);
}

TEST_F(FilterFixture, NamesWithDotsExtensionsAndRelativeStepsAreFound)
{
    // A Gauge folder beside Filters holds a .filter file that can only be reached through a
    // relative path with "..".
    fs::create_directories(folder + "/../Gauge");
    fs::copy_file(folder + "/Desk.xml", folder + "/../Gauge/Measured.filter");
    // Slot names keep their dots; the calibration tool sends paths relative to
    // its folder, with the file's extension and ".." steps.
    for (const char* name : {"Studio 5.1", "Desk.xml", "Desk.filter", "../Filters/Living room", "../Gauge/Measured.xml"}) {
        // Each form resolves: a dot inside a name is kept, and a given .xml or .filter finds
        // whichever file exists. For example, Desk.filter finds Desk.xml and Measured.xml finds
        // Measured.filter.
        EXPECT_EQ(apc->setFilter(name), apcontrol::kSuccess) << name;
        EXPECT_FALSE(handles().empty()) << name;
    }
}

TEST_F(FilterFixture, FailuresAndTheEmptyNameLeaveNoFilters)
{
    struct Case {
        std::string name;
        apcontrol::EResult result;
        std::string errorLine;
    } cases[] = {
        {"Missing", apcontrol::kFilterUnreadable, "Failed setting up new filter from Missing"},
        {"", apcontrol::kSuccess, ""},
        {"Broken", apcontrol::kFilterUnreadable, "Failed setting up new filter from Broken"},
        {"Pipe", apcontrol::kFilterUnreadable, "Failed setting up new filter from Pipe"},
        // Each also says why.
        {"Deep", apcontrol::kFilterUnreadable, "Filter file " + folder + "/Deep.xml is not a valid filter file (XmlSyntaxError)"},
        {"Folder", apcontrol::kFilterUnreadable, "Filter file " + folder + "/Folder.xml is not a regular file"},
        {"Huge", apcontrol::kFilterUnreadable, "Filter file " + folder + "/Huge.xml is larger than 512 MiB"},
        {"Loud", apcontrol::kFilterUnreadable, "Filter file " + folder + "/Loud.xml is not a valid filter file (Rejected)"},
    };
    // A truncated XML header.
    std::ofstream(folder + "/Broken.xml") << "<FIIRFilter><Header";
    // A named pipe rather than a regular file, under the .filter name.
    ASSERT_EQ(mkfifo((folder + "/Pipe.filter").c_str(), 0600), 0);
    {
        std::string deep = "<Tavro>";
        // 200000 nested elements make the parser stop with XmlSyntaxError.
        for (int i = 0; i < 200000; ++i)
            deep += "<a>";
        std::ofstream(folder + "/Deep.xml") << deep;
    }
    fs::create_directory(folder + "/Folder.xml");
    std::ofstream(folder + "/Huge.xml").close();
    // 512 << 20 bytes is 512 MiB, and one byte more crosses the limit. Resizing leaves the file
    // sparse.
    fs::resize_file(folder + "/Huge.xml", (std::uintmax_t {512} << 20) + 1);  // sparse
    {
        std::ifstream desk(folder + "/Desk.xml");
        std::string text((std::istreambuf_iterator<char>(desk)), {});
        // The 10 characters GaindB="0" become a 1e30 dB gain, which the loader rejects.
        text.replace(text.find("GaindB=\"0\""), 10, "GaindB=\"1e30\"");
        std::ofstream(folder + "/Loud.xml") << text;
    }
    // Each case starts from a loaded Studio 5.1, so the checks show that a failed load also
    // removes the filter installed before, from both the collector and the engine.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(apc->setFilter("Studio 5.1"), apcontrol::kSuccess);
        ASSERT_FALSE(handles().empty());
        EXPECT_EQ(apc->setFilter(c.name), c.result);
        EXPECT_TRUE(handles().empty());
        EXPECT_EQ(collector().installedKind, InstalledKind::None);
        EXPECT_FALSE(apc->impl()->playThrough->HasFilters()) << "the engine filters nothing";
        // The empty name is a plain removal and logs no error line.
        if (!c.errorLine.empty()) {
            EXPECT_EQ(log.count(c.errorLine), 1u);
        }
    }
}

TEST_F(FilterFixture, AFileThatFailsHalfwayLeavesNothingForTheNextExtension)
{
    // "Mixed.filter" breaks off after its first channel's coefficients;
    // "Mixed.xml" is the one-channel desk filter.
    std::ifstream studio(folder + "/Studio 5.1.xml");
    std::string text((std::istreambuf_iterator<char>(studio)), std::istreambuf_iterator<char>());
    const auto cut = text.find("</Channel>");
    ASSERT_NE(cut, std::string::npos);
    // cut + 10 keeps the whole first </Channel> tag, and the dangling <Channel Number= then breaks
    // the file.
    std::ofstream(folder + "/Mixed.filter") << text.substr(0, cut + 10) << "<Channel Number=";
    fs::copy_file(folder + "/Desk.xml", folder + "/Mixed.xml");

    ASSERT_EQ(apc->setFilter("Mixed"), apcontrol::kSuccess);
    ASSERT_EQ(collector().nonMinimumPhaseTable.size(), 1u);
    const auto& desk = collector().nonMinimumPhaseTable.at(0).filters;
    ASSERT_EQ(desk.count(44100), 1u);
    // 65 taps match the desk filter, so nothing parsed from the broken .filter stayed in the
    // table.
    EXPECT_EQ(FiirTapCount(desk.at(44100)), 65u) << "the desk filter's, not the studio's left channel";
}

TEST_F(FilterFixture, SwitchingWhileAudioRunsReleasesOnlyWhatTheRenderThreadDropped)
{
    play();
    TavroPlayThrough& engine = *apc->impl()->playThrough;
    ASSERT_EQ(apc->setFilter("Living room"), apcontrol::kSuccess);
    // While audio runs, the handle for channel 0 at 48000 is posted rather than installed
    // directly. The expected line names that handle's pointer value.
    EXPECT_GE(log.count("Posting new handle " + [&] {
                  std::ostringstream text;
                  text << static_cast<const void*>(collector().nonMinimumPhaseTable.at(0).filters.at(48000));
                  return text.str();
              }()),
              1u);
    // Waits until the render thread has picked the handles up.
    ASSERT_TRUE(waitUntil([&] { return engine.HasFilters(); })) << "the render thread took the filters";

    const char* names[] = {"Studio 5.1", "Living room", "Desk"};
    // Nine rounds cycle through the three filters three times, and each round toggles minimum
    // phase both ways.
    for (int round = 0; round < 9; ++round) {
        const auto before = handles();
        apc->setMinimumPhase(round % 2 == 0);
        apc->setMinimumPhase(round % 2 != 0);
        // Toggling kinds while running still keeps the same handles in both tables.
        EXPECT_EQ(handles(), before);
        ASSERT_EQ(apc->setFilter(names[round % 3]), apcontrol::kSuccess);
    }
    EXPECT_EQ(apc->setFilter(""), apcontrol::kSuccess);
    // Removal blocks until the render thread has dropped its filters, so HasFilters is already
    // false on return.
    EXPECT_FALSE(engine.HasFilters()) << "removal returns once the render thread holds nothing";
    EXPECT_TRUE(engine.IsRunning()) << "the render thread was never stopped for it";
    // No error was logged across all the switches.
    EXPECT_EQ(log.countAtLevel(log4cplus::ERROR_LOG_LEVEL), 0u);
}

TEST_F(FilterFixture, ARenderThreadThatStallsGetsItsFiltersTakenBackAfterTheBound)
{
    play();
    TavroPlayThrough& engine = *apc->impl()->playThrough;
    ASSERT_EQ(apc->setFilter("Living room"), apcontrol::kSuccess);
    ASSERT_TRUE(waitUntil([&] { return engine.HasFilters(); }));

    // The driver stops answering: the render cycle waits in GetAudioData and
    // takes no record. The removal must neither wait for ever nor free a
    // filter the stalled cycle still holds.
    ASSERT_EQ(kill(daemon.pid, SIGSTOP), 0);
    // Resumes the stopped daemon after 600 ms from another thread, because the setFilter call
    // below blocks.
    std::thread resume([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        kill(daemon.pid, SIGCONT);
    });
    // The removal stops waiting after clearWaitMilliseconds, stops audio to take the filters back,
    // and still succeeds.
    EXPECT_EQ(apc->setFilter(""), apcontrol::kSuccess);
    resume.join();
    // Every handle was released, and the engine holds none.
    EXPECT_TRUE(handles().empty());
    EXPECT_FALSE(engine.HasFilters());
    EXPECT_EQ(log.count("removeAllFilters: the render thread did not let go of its filters within " +
                        std::to_string(apc->impl()->clearWaitMilliseconds()) + " ms; stopping audio to take them back"),
              1u);
    // With the daemon running again, audio restarts by itself and can take filters again.
    EXPECT_TRUE(waitUntil([&] { return engine.IsRunning(); })) << "audio starts again";
    ASSERT_EQ(apc->setFilter("Desk"), apcontrol::kSuccess);
    EXPECT_TRUE(waitUntil([&] { return engine.HasFilters(); })) << "and takes filters again";
}

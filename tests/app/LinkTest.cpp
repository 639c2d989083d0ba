// The calibration tool's link on the main component of a connected processor
// control (the real daemon, a simulated output device), with tavro-gauge run
// as its own process as a calibration program would: reload by the
// calibration folder's name, a reload that finds no file, filtering by
// command, lock and unlock, records the controller does not know, the link
// switched off, and a sender facing a full ring.
#include "MainComponentFixture.h"

#include "events/EventChannel.h"
#include "events/Events.h"
#include "tavro/FilterSummary.h"
#include "tavro/app/CalibrationLink.h"

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

using namespace apctest;
using tavroap::Settings;
namespace fs = std::filesystem;

namespace {

struct Sent {
    int status;
    std::string output;
};

/// Runs tavro-gauge with these arguments (single-quoted) and waits for it.
Sent gauge(const std::vector<std::string>& arguments)
{
    std::string command = "timeout 20 '" TAVRO_GAUGE_PATH "'";
    for (const auto& argument : arguments)
        command += " '" + argument + "'";
    command += " 2>&1";
    Sent sent{-1, {}};
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
            sent.output += buffer;
        const int status = pclose(pipe);
        sent.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return sent;
}

/// Counts the filtering switch's clicks (a command acts as a click would).
struct ClickCounter : juce::Button::Listener {
    void buttonClicked(juce::Button*) override { ++clicks; }
    int clicks = 0;
};

class LinkTest : public MainComponentFixture {
protected:
    void SetUp() override
    {
        MainComponentFixture::SetUp();
        Settings::file().removeValue(tavroap::keys::kGaugeConnection);
        filters = tavroap::getAppFolder(tavroap::EAppFolder::Filters).getFullPathName().toStdString();
        calibration = tavroap::getCalibrationToolFilterFolder().getFullPathName().toStdString();
        fs::remove_all(filters);
        fs::remove_all(calibration);
        fs::create_directories(calibration);
        ASSERT_EQ(std::system(("'" TAVRO_MAKE_FILTERS_PATH "' '" + filters + "' >/dev/null").c_str()), 0);
    }
    void TearDown() override
    {
        if (component != nullptr)
            component->getOnOffSwitch().removeListener(&counter);
        component.reset();
        Settings::file().removeValue(tavroap::keys::kGaugeConnection);
        MainComponentFixture::TearDown();
    }
    /// The main component on a connected control that streams to "Speakers".
    void makeConnected()
    {
        addSpeakers("Speakers");
        Settings::setDevice("Speakers");
        make();
        connectAndRestore();
        component->getOnOffSwitch().addListener(&counter);
    }
    std::string currentFilter()
    {
        std::string name;
        bool minimumPhase = false;
        apc->getFilterState(name, minimumPhase);
        return name;
    }
    bool filtering()
    {
        std::string name;
        bool minimumPhase = false;
        return apc->getFilterState(name, minimumPhase);
    }
    /// Sends and waits for the DEBUG line of the command's arrival.
    void send(const std::vector<std::string>& arguments, const std::string& arrival)
    {
        const auto before = log.count(arrival);
        const Sent sent = gauge(arguments);
        ASSERT_EQ(sent.status, 0) << sent.output;
        ASSERT_TRUE(pumpUntil([&] { return log.count(arrival) > before; }, 3000)) << arrival;
        pumpUntil([] { return false; }, 20);
    }

    ClickCounter counter;
    std::string filters, calibration;
};

}  // namespace

TEST_F(LinkTest, ReloadLoadsTheCalibrationFoldersNameFromTheFiltersFolderAndSwitchesFilteringOn)
{
    // The tool wrote "Desk.filter" into its own folder; the controller has
    // "Desk.xml" (tried after "Desk.filter") in its Filters folder. A file
    // elsewhere is loaded from where it lies.
    fs::copy_file(filters + "/Desk.xml", calibration + "/Desk.filter");
    const fs::path elsewhere = fs::path(calibration).parent_path().parent_path() / "measurements";
    fs::create_directories(elsewhere);
    fs::copy_file(filters + "/Studio 5.1.xml", elsewhere / "Measured.xml");
    Settings::setFiltering(false);
    makeConnected();
    ASSERT_NE(component->getCalibrationLink(), nullptr);
    EXPECT_EQ(log.count("Gauge connection server started"), 1u);
    EXPECT_FALSE(component->getOnOffSwitch().getToggleState());
    component->getFilterSets().GetSlot(0).SetSelected(true);

    send({"reload", calibration + "/Desk.filter"}, "Got reload event, path = " + calibration + "/Desk.filter");
    EXPECT_EQ(currentFilter(), "Desk.filter");
    EXPECT_TRUE(filtering());
    EXPECT_TRUE(component->getOnOffSwitch().getToggleState());
    EXPECT_EQ(counter.clicks, 1) << "switched on as a click would";
    EXPECT_TRUE(Settings::filtering()) << "and stored";
    EXPECT_EQ(component->getFilterSets().GetSelectedSlot(), -1) << "no slot shows selected";

    // Already on: the switch stays as it is.
    const std::string measured = (elsewhere / "Measured.xml").string();
    send({"reload", measured}, "Got reload event, path = " + measured);
    EXPECT_EQ(juce::File(filters).getChildFile(currentFilter()).getFullPathName().toStdString(), measured);
    EXPECT_TRUE(filtering());
    EXPECT_EQ(counter.clicks, 1);

    // The names the controller gives setFilter.
    const struct {
        std::string path, name;
    } names[] = {
        {calibration + "/Room.filter", "Room.filter"},
        {calibration + "/sub/Room.xml", "sub/Room.xml"},
        {calibration + "/../Filters/Room.xml", "Room.xml"},
        {calibration + "/../Room.xml",
         (fs::path(calibration).parent_path() / "Room.xml").lexically_relative(filters).string()},
        {"Room.filter", "Room.filter"},
        {"", ""},
    };
    for (const auto& c : names)
        EXPECT_EQ(CalibrationLink::filterNameFor(c.path).toStdString(), c.name) << c.path;
}

TEST_F(LinkTest, AReloadThatFindsNoFileLeavesNoFiltersAndTheSwitchAsItWas)
{
    // The tool's folder has the file, the controller's Filters folder not.
    std::ofstream(calibration + "/Missing.filter") << "<Tavro/>";
    Settings::file().setValue(tavroap::keys::kFilterPath, "Living room");
    Settings::setFiltering(false);
    makeConnected();
    ASSERT_EQ(currentFilter(), "Living room");
    EXPECT_FALSE(component->getOnOffSwitch().getToggleState());

    send({"reload", calibration + "/Missing.filter"}, "Got reload event, path = " + calibration + "/Missing.filter");
    EXPECT_EQ(log.count("Failed setting up new filter from Missing.filter"), 1u);
    for (const auto& line : apcontrol::describeInstalledFilters(*apc))
        EXPECT_NE(line.find("no filter"), std::string::npos) << line;
    EXPECT_FALSE(component->getOnOffSwitch().getToggleState());
    EXPECT_EQ(counter.clicks, 0);

    // The sender itself refuses a file that is not there.
    const Sent sent = gauge({"reload", calibration + "/Absent.filter"});
    EXPECT_EQ(sent.status, 66) << sent.output;
    EXPECT_NE(sent.output.find("Absent.filter"), std::string::npos) << sent.output;
}

TEST_F(LinkTest, FilteringByCommandActsOnlyOnAChangeAndLockHoldsUntilUnlocked)
{
    Settings::file().setValue(tavroap::keys::kFilterPath, "Living room");
    Settings::setFiltering(false);
    makeConnected();
    auto& panel = component->getDeviceSettings();

    const struct {
        std::vector<std::string> command;
        std::string arrival;
        int clicks;
        bool on, panelEnabled;
    } steps[] = {
        {{"filtering", "off"}, "Set filtering state = 0", 0, false, true},  // already off: nothing
        {{"filtering", "on"}, "Set filtering state = 1", 1, true, true},
        {{"filtering", "on"}, "Set filtering state = 1", 1, true, true},    // already on: nothing
        {{"lock", "on"}, "Got lock event, lock = 1", 1, true, false},
        {{"filtering", "off"}, "Set filtering state = 0", 2, false, false},
        {{"lock", "off"}, "Got lock event, lock = 0", 2, false, true},
    };
    for (const auto& step : steps) {
        send(step.command, step.arrival);
        const std::string what = step.command[0] + " " + step.command[1];
        EXPECT_EQ(counter.clicks, step.clicks) << what;
        EXPECT_EQ(component->getOnOffSwitch().getToggleState(), step.on) << what;
        EXPECT_EQ(filtering(), step.on) << what;
        EXPECT_EQ(Settings::filtering(), step.on) << what;
        EXPECT_EQ(panel.isEnabled(), step.panelEnabled) << what;
    }

    // A page that covers the panel does not lift a lock when it closes.
    send({"lock", "on"}, "Got lock event, lock = 1");
    component->slotPageOpened(0, "Living room");
    component->pageClosed();
    EXPECT_FALSE(panel.isEnabled());
    send({"lock", "off"}, "Got lock event, lock = 0");
    EXPECT_TRUE(panel.isEnabled());
}

TEST_F(LinkTest, RecordsNobodyHandlesAndCutShortPathsAreSkipped)
{
    makeConnected();
    ASSERT_TRUE(component->getCalibrationLink()->isRunning());
    // Written as another program would, all before the controller looks.
    event::CSharedRing ring;
    ASSERT_TRUE(ring.create("/_m_6", event::CEventChannel::kDataSize, event::CSharedRing::kProducer));
    auto write = [&](const std::vector<unsigned char>& bytes) {
        void* payload = ring.reserve(uint32_t(bytes.size()));
        ASSERT_NE(payload, nullptr);
        std::memcpy(payload, bytes.data(), bytes.size());
        ring.commit(payload);
    };
    auto record = [](uint32_t id, std::vector<unsigned char> tail) {
        std::vector<unsigned char> bytes(4);
        std::memcpy(bytes.data(), &id, 4);
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    write(record(tavroap::CSetFilteringStateEvent::id(), {1}));
    write(record(0x12345678u, {1, 2, 3}));                                        // unknown identifier
    // A path that fills its record to the end without a NUL (the payload of a
    // record is a multiple of 8 bytes).
    write(record(tavroap::CReloadFilterEvent::id(), {'/', 't', 'm', 'p', '/', 'a', 'b', 'c', 'd', 'e', 'f', 'g'}));
    write({1, 2});                                                                 // too short for an identifier
    write(record(tavroap::CLockDeviceSettingsEvent::id(), {1}));
    ASSERT_TRUE(pumpUntil([&] { return log.count("Got lock event, lock = 1") == 1; }, 3000));
    EXPECT_EQ(log.count("Set filtering state = 1"), 1u);
    EXPECT_TRUE(component->getOnOffSwitch().getToggleState());
    EXPECT_FALSE(component->getDeviceSettings().isEnabled());
    EXPECT_EQ(log.count("Gauge connection: a reload command without the end of its path (16 bytes) was dropped"), 1u);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("Got reload event"), std::string::npos) << line.text;
}

TEST_F(LinkTest, WithTheLinkSwitchedOffTheSenderFindsNoController)
{
    Settings::file().setValue(tavroap::keys::kGaugeConnection, "0");
    ASSERT_FALSE(Settings::gaugeConnection());
    makeConnected();
    EXPECT_FALSE(component->getCalibrationLink()->isRunning());
    EXPECT_EQ(log.count("Gauge connection disabled"), 1u);
    EXPECT_EQ(log.count("Gauge connection server started"), 0u);
    const Sent sent = gauge({"filtering", "on"});
    EXPECT_EQ(sent.status, 69) << sent.output;
    EXPECT_NE(sent.output.find("no controller of this user offers the calibration-tool link (_m_6 has no consumer)"),
              std::string::npos)
        << sent.output;
    pumpUntil([] { return false; }, 250);
    EXPECT_EQ(counter.clicks, 0);
}

TEST(LinkSender, AFullRingIsReportedAndTheCommandNotSent)
{
    // A consumer that reads nothing, filled with the sender's own records.
    event::CEventChannel consumer(6, event::CEventChannel::kConsumer);
    ASSERT_TRUE(consumer.open());
    event::CSharedRing producer;
    ASSERT_TRUE(producer.create("/_m_6", event::CEventChannel::kDataSize, event::CSharedRing::kProducer));
    tavroap::CLockDeviceSettingsEvent lock;
    int written = 0;
    while (void* payload = producer.reserve(sizeof lock)) {
        std::memcpy(payload, &lock, sizeof lock);
        producer.commit(payload);
        ++written;
    }
    EXPECT_EQ(written, 4096);
    const Sent sent = gauge({"lock", "on"});
    EXPECT_EQ(sent.status, 75) << sent.output;
    EXPECT_NE(sent.output.find("the calibration-tool link is full"), std::string::npos) << sent.output;
    EXPECT_EQ(std::count(sent.output.begin(), sent.output.end(), '\n'), 1) << sent.output;

    // One record read: room for exactly the one command.
    ASSERT_NE(consumer.ring().peek(), nullptr);
    consumer.ring().release();
    EXPECT_EQ(gauge({"lock", "on"}).status, 0);
    EXPECT_EQ(gauge({"lock", "on"}).status, 75);

    // Gone controller: nothing to write into.
    consumer.close();
    EXPECT_EQ(gauge({"lock", "off"}).status, 69);
}

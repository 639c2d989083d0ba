// The application shell's pieces that need no window: the per-user instance
// lock, the instance ring's name and the forwarded command line, the
// command-line words, the version, and where a stored window position lands.
#include "tavro/app/AppInfo.h"
#include "tavro/app/BaseApp.h"
#include "tavro/app/InstanceLock.h"
#include "tavro/app/WindowPosition.h"

#include "events/SharedRing.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

using namespace tavroap;

namespace {

/// Points XDG_RUNTIME_DIR at a folder of the test's own.
struct RuntimeFolder {
    // Each use gets a new folder, made readable only by its owner like a real runtime folder.
    RuntimeFolder()
    {
        folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getNonexistentChildFile("tavro-rt", "");
        folder.createDirectory();
        ::chmod(folder.getFullPathName().toRawUTF8(), 0700);
        // The previous value is kept for the destructor; an empty value there means the variable
        // was unset.
        previous = juce::SystemStats::getEnvironmentVariable("XDG_RUNTIME_DIR", {});
        setenv("XDG_RUNTIME_DIR", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~RuntimeFolder()
    {
        if (previous.isEmpty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", previous.toRawUTF8(), 1);
        folder.deleteRecursively();
    }
    juce::File folder;
    juce::String previous;
};

}  // namespace

TEST(InstanceLock, ASecondHolderIsRefusedWithoutWaitingUntilTheFirstLetsGo)
{
    RuntimeFolder runtime;
    CInstanceLock first, second;
    std::string error;
    // The lock file is created at tavro/<name>.lock under the runtime folder.
    ASSERT_TRUE(first.enter("Tavro test", &error)) << error;
    EXPECT_TRUE(runtime.folder.getChildFile("tavro/Tavro test.lock").existsAsFile());

    // The refused attempt is timed: it must return within 1 s instead of waiting for the holder.
    const auto began = juce::Time::getMillisecondCounterHiRes();
    EXPECT_FALSE(second.enter("Tavro test", &error));
    // A held lock returns false with no error text, which tells "another instance runs" apart from
    // a real failure.
    EXPECT_TRUE(error.empty()) << "a held lock is not an error: " << error;
    EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - began, 1000.0);

    first.exit();
    // Once the first holder exits, the second object gets the lock.
    EXPECT_TRUE(second.enter("Tavro test"));
}

TEST(InstanceLock, AnotherUsersRuntimeFolderIsNotUsed)
{
    RuntimeFolder runtime;
    // A runtime folder open to others is refused with a reason (and so is one
    // owned by someone else), so nobody else can hold this user's lock.
    ASSERT_TRUE(runtime.folder.getChildFile("tavro").createDirectory());
    ::chmod(runtime.folder.getChildFile("tavro").getFullPathName().toRawUTF8(), 0777);
    CInstanceLock lock;
    std::string error;
    // The lock is refused, and the error names the mode it needs.
    EXPECT_FALSE(lock.enter("Tavro test", &error));
    EXPECT_NE(error.find("mode must be 0700"), std::string::npos) << error;
}

TEST(InstanceRing, NameCarriesTheUser)
{
    // The effective user id after the dot gives each user a separate ring.
    EXPECT_EQ(instanceRingName(appinfo::kInstanceKey), "tapc_3cf7a8aa." + std::to_string(::geteuid()));
}

TEST(InstanceRing, ForwardedCommandLineArrivesWholeOrCutAtACharacter)
{
    // The process id in the name keeps concurrent test runs from sharing one ring.
    const std::string ringName = "tavro_test_instance_" + std::to_string(::getpid());
    EXPECT_FALSE(CBaseApp::forwardCommandLine(ringName, "--hidden")) << "no running instance";

    event::CSharedRing ring;
    // The test is the consumer; forwardCommandLine writes as the producer.
    ASSERT_TRUE(ring.create(ringName, CBaseApp::kInstanceRingDataSize, event::CSharedRing::kConsumer));
    // 253 ASCII bytes and a two-byte character: the character does not fit in 254.
    const juce::String longLine = juce::String::repeatedString("a", 253) + juce::String::fromUTF8("\xc3\xa9");
    struct Case {
        juce::String sent;
        std::string received;
    } cases[] = {
        {"/hidden --audio-providers=virtual", "/hidden --audio-providers=virtual"},
        {longLine, std::string(253, 'a')},
        {"", ""},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(CBaseApp::forwardCommandLine(ringName, c.sent));
        uint32_t bytes = 0;
        const void* payload = ring.peek(&bytes);
        ASSERT_NE(payload, nullptr);
        EXPECT_GE(bytes, 260u);
        CAnotherInstanceStartedEvent record;
        // The record is copied out before release, because release hands the slot back to the
        // ring.
        std::memcpy(&record, payload, sizeof record);
        ring.release();
        EXPECT_EQ(record.m_eventId, CAnotherInstanceStartedEvent::id());
        // commandLine is read as a C string; in the cut case the whole two-byte character is
        // dropped rather than half of it.
        EXPECT_EQ(std::string(record.commandLine), c.received);
    }
    ring.close();
}

TEST(CommandLine, WordsAreWholeWords)
{
    struct Case {
        const char* commandLine;
        bool hidden, quit;
    } cases[] = {
        {"/hidden", true, false},
        {"--hidden --audio-providers=virtual", true, false},
        {"--simulated-devices=/home/me/hidden/devices.json", false, false},
        {"\"/hidden\"", true, false},
        {"--quit", false, true},
        {"--quitter /hidden", true, false},
        {"", false, false},
    };
    // Switches count only as whole words. A path that contains "hidden" does not count, a quoted
    // "/hidden" does, and "--quitter" is not the quit switch.
    for (const auto& c : cases) {
        EXPECT_EQ(commandline::startsHidden(c.commandLine), c.hidden) << c.commandLine;
        EXPECT_EQ(commandline::containsQuitSwitch(c.commandLine), c.quit) << c.commandLine;
    }
}

TEST(AppInfo, VersionText) { EXPECT_EQ(appinfo::version(), "1.0.4 (Build 2464)"); }

TEST(WindowPosition, StoredPositionIsKeptOnASingleDisplay)
{
    const juce::Point<int> window(360, 505);
    // One display is 1440×876. With two displays, the second sits to the right of the first.
    const std::vector<juce::Rectangle<int>> one{{0, 0, 1440, 876}};
    const std::vector<juce::Rectangle<int>> two{{0, 0, 1440, 876}, {1440, 0, 1920, 1080}};
    struct Case {
        int x, y;
        std::vector<juce::Rectangle<int>> displays;
        std::optional<juce::Point<int>> expected;
    } cases[] = {
        {-1, 100, one, std::nullopt},                         // never stored
        {100, -1, one, std::nullopt},
        {100, 80, one, juce::Point<int>(100, 80)},
        {5000, 80, one, juce::Point<int>(1440 - 360, 80)},    // the right edge at the display's
        {100, 3000, one, juce::Point<int>(100, 876 - 505)},
        {1300, 600, one, juce::Point<int>(1300, 600)},        // partly off the display: as stored
        {5000, 3000, two, juce::Point<int>(5000, 3000)},      // several displays: as stored
        {0, 0, one, juce::Point<int>(0, 0)},
    };
    // On one display, a stored point is moved in only when the window would start past the right
    // or bottom edge: x 5000 becomes 1440 − 360 = 1080. A negative coordinate means no position
    // was stored and gives nullopt.
    for (const auto& c : cases)
        EXPECT_EQ(restoredWindowPosition(c.x, c.y, window, c.displays), c.expected) << c.x << ", " << c.y;
}

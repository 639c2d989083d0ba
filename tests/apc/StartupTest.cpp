// The start-up job: while the daemon is not running it logs an ERROR and asks
// the (injected) prompt; OK tries again, Cancel asks the target to quit.
#include "ApcSupport.h"

#include "tavro/APCStartupJob.h"

using namespace apctest;

namespace {

// Records the commands the job posts; the mutex is needed because postStartupCommand runs on the
// pool's thread while the test polls seen from its own thread.
struct CommandRecorder : apcontrol::IStartupTarget {
    void postStartupCommand(int command) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        commands.push_back(command);
    }
    std::vector<int> seen()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return commands;
    }
    std::mutex mutex;
    std::vector<int> commands;
};

class StartupFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own runtime folder through XDG_RUNTIME_DIR, so no daemon from
        // elsewhere is found; TearDown removes the folder.
        char pattern[] = "/tmp/tavro-apc-startup-XXXXXX";
        runtime = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        tavroap::Settings::setSetTapAsDefaultDevice(false);
        system.addProvider(std::make_unique<hal::VirtualProvider>());
        apc = std::make_unique<apcontrol::CAPC>(system);
    }
    void TearDown() override
    {
        // The pool is deleted first, so no job still holding the raw CAPC pointer is running when
        // the CAPC is destroyed.
        apcontrol::ThreadPoolSingleton::deleteInstance();
        apc.reset();
        system.removeProviders();
        daemon.reset();
        std::system(("rm -rf '" + runtime + "'").c_str());
    }

    LevelLog log;
    std::string runtime;
    hal::AudioSystem system;
    std::unique_ptr<apcontrol::CAPC> apc;
    std::unique_ptr<tavro::test::DaemonProcess> daemon;
    CommandRecorder target;
    RecordingListener listener;
    std::atomic<int> prompts{0};
};

}  // namespace

TEST_F(StartupFixture, OkRetriesUntilTheDaemonRuns)
{
    juce::String title, text;
    // Runs on the job's thread; the first call leaves the daemon down, the second starts one and
    // rebuilds the providers so the retry finds it; returning true stands for OK.
    auto prompt = [&](const juce::String& boxTitle, const juce::String& boxText) {
        title = boxTitle;
        text = boxText;
        ++prompts;
        if (prompts == 2) {
            // The user starts the driver and presses OK.
            daemon = std::make_unique<tavro::test::DaemonProcess>();
            system.removeProviders();
            system.addProvider(std::make_unique<hal::VirtualProvider>());
        }
        return true;
    };
    apcontrol::ThreadPoolSingleton::getInstance().addJob(
        new apcontrol::APCStartupJob(target, &listener, apc.get(), prompt), true);
    // The 20 s allow for starting a real daemon during the second prompt.
    ASSERT_TRUE(waitUntil([&] { return !target.seen().empty(); }, 20000));
    EXPECT_EQ(target.seen(), std::vector<int>{apcontrol::IStartupTarget::kProcessorConnected});
    EXPECT_EQ(prompts.load(), 2);
    // Each failed attempt logs one error and asks once, giving two of each before the third
    // attempt connects.
    EXPECT_EQ(log.count("Failed to connect to Tavro Server/Driver"), 2u);
    EXPECT_EQ(title, "Tavro Audio Processor");
    EXPECT_EQ(text, "Failed to connect to Tavro Processor Device, press OK to try again or Cancel to close application");
    EXPECT_TRUE(apc->isConnected());
}

TEST_F(StartupFixture, CancelAsksTheTargetToQuit)
{
    // Returning false stands for Cancel, so one prompt leads straight to a quit request without
    // any connection.
    auto prompt = [&](const juce::String&, const juce::String&) {
        ++prompts;
        return false;
    };
    apcontrol::ThreadPoolSingleton::getInstance().addJob(
        new apcontrol::APCStartupJob(target, &listener, apc.get(), prompt), true);
    ASSERT_TRUE(waitUntil([&] { return !target.seen().empty(); }));
    EXPECT_EQ(target.seen(), std::vector<int>{apcontrol::IStartupTarget::kQuitRequested});
    EXPECT_EQ(prompts.load(), 1);
    EXPECT_FALSE(apc->isConnected());
}

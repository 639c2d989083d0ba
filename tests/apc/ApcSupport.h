// Pieces shared by the processor-control tests: the real daemon in a private
// runtime directory, an audio system with the virtual provider and simulated
// devices, a recording listener, an "application" that plays a sine into the
// virtual device, and a message loop to pump.
#pragma once

#include "../playthrough/Support.h"
#include "../driver/DaemonProcess.h"

#include "APCImpl.h"
#include "tavro/APC.h"
#include "tavro/Settings.h"
#include "tavro/hal/VirtualProvider.h"

#include <juce_events/juce_events.h>

#include <cmath>

namespace apctest {

using namespace playthroughtest;

/// Pumps the message loop until `condition` holds (or the time is up).
inline bool pumpUntil(const std::function<bool()>& condition, int milliseconds = 8000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

/// Records what the control tells its listeners, and on which thread.
struct RecordingListener : apcontrol::IDeviceListener {
    void onDevicesUpdated(int) override { record("updated"); }
    void onProcessorConnected(const apcontrol::DeviceFormat& format, bool, int) override
    {
        connectedFormat = format;
        record("connected");
    }
    void onProcessorDisconnected() override { record("disconnected"); }
    void onDevicePropertyChanged() override { record("property"); }
    void record(const std::string& what)
    {
        calls.push_back(what);
        if (!juce::MessageManager::getInstance()->isThisTheMessageThread())
            offMessageThread = true;
    }
    std::size_t count(const std::string& what) const { return std::size_t(std::count(calls.begin(), calls.end(), what)); }
    std::vector<std::string> calls;  // message thread only
    apcontrol::DeviceFormat connectedFormat;
    bool offMessageThread = false;
};

/// An application playing a sine to the virtual device (an IO procedure on it).
class SinePlayer {
public:
    SinePlayer(hal::AudioSystem& system, float amplitude = 0.25f) : system_(system), amplitude_(amplitude) {}
    ~SinePlayer() { stop(); }
    bool start()
    {
        device_ = system_.device(system_.findDevice("Tavro_Processor"));
        if (!device_ || device_->createIOProc(&SinePlayer::proc, this, proc_) != hal::kOk)
            return false;
        return device_->start(proc_) == hal::kOk;
    }
    void stop()
    {
        if (device_ && proc_ != hal::kNoIOProc) {
            device_->stop(proc_);
            device_->destroyIOProc(proc_);
        }
        proc_ = hal::kNoIOProc;
        device_.reset();
    }

private:
    static hal::Status proc(hal::DeviceId, const hal::TimeStamp&, const hal::TimeStamp&, hal::BufferList& output,
                            void* clientData)
    {
        auto* self = static_cast<SinePlayer*>(clientData);
        for (uint32_t b = 0; b < output.count; ++b) {
            auto* samples = static_cast<float*>(output.buffers[b].data);
            const uint32_t channels = output.buffers[b].channels;
            const uint32_t frames = channels ? output.buffers[b].byteSize / (4 * channels) : 0;
            for (uint32_t f = 0; f < frames; ++f) {
                const float value = self->amplitude_ * std::sin(self->phase_);
                self->phase_ = std::fmod(self->phase_ + 2.0f * float(M_PI) * 441.0f / 48000.0f, 2.0f * float(M_PI));
                for (uint32_t c = 0; c < channels; ++c)
                    samples[f * channels + c] = value;
            }
        }
        return hal::kOk;
    }

    hal::AudioSystem& system_;
    float amplitude_;
    float phase_ = 0.0f;
    std::shared_ptr<hal::Device> device_;
    hal::IOProcId proc_ = hal::kNoIOProc;
};

/// The daemon, the audio system (virtual provider, simulated devices) and a
/// processor control on it. The settings live in the test's own folder.
class ApcFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(daemon.ready);
        system.addProvider(std::make_unique<hal::VirtualProvider>());
        auto owned = std::make_unique<hal::SimulatedProvider>();
        provider = owned.get();
        system.addProvider(std::move(owned));
        tavroap::Settings::file().removeValue(tavroap::keys::kDspGain);
        tavroap::Settings::file().removeValue(tavroap::keys::kDevice);
        tavroap::Settings::setSetTapAsDefaultDevice(false);
        apc = std::make_unique<apcontrol::CAPC>(system);
    }
    void TearDown() override
    {
        player.reset();
        apc.reset();
        system.removeProviders();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);  // messages left for the gone bridge
    }

    /// A real-time simulated output device `name` (stereo, 48 kHz).
    hal::DeviceId addSpeakers(const std::string& name, const std::string& extra = {})
    {
        const hal::DeviceId id = provider->addDevice(
            R"({"name": ")" + name + R"(", "uniqueIdentifier": "sim:)" + name + R"(", "streams": [)" +
            streamJson(48000, 2) + "]" + (extra.empty() ? "" : ", " + extra) + "}");
        EXPECT_NE(id, hal::kNoDevice) << provider->lastError();
        system.waitForNotifications();
        return id;
    }
    void connectTo(const std::string& speakers)
    {
        ASSERT_TRUE(apc->connect());
        system.waitForNotifications();
        apcontrol::DeviceFormat format;
        ASSERT_TRUE(apc->restartStreaming(speakers, format));
        // Let the format following that the connection set off (device
        // listeners on the audio layer's thread) finish before the test goes on.
        system.waitForNotifications();
        pumpUntil([] { return false; }, 100);
        system.waitForNotifications();
    }
    /// Plays a sine to the virtual device until the render cycle runs and
    /// the play-through counts itself streaming (it says so only after its
    /// start, and drops gains and delays sent before).
    void play()
    {
        player = std::make_unique<SinePlayer>(system);
        ASSERT_TRUE(player->start());
        TavroPlayThrough& playThrough = *apc->impl()->playThrough;
        ASSERT_TRUE(waitUntil([&] { return playThrough.IsRunning() && playThrough.IsConnected(); }));
    }

    LevelLog log;
    tavro::test::DaemonProcess daemon;
    hal::AudioSystem system;
    hal::SimulatedProvider* provider = nullptr;
    std::unique_ptr<apcontrol::CAPC> apc;
    std::unique_ptr<SinePlayer> player;
};

}  // namespace apctest

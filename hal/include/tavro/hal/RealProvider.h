#pragma once
// Real devices: the machine's ALSA playback devices and the clients of a
// running JACK server that take audio, through JUCE's audio device types.
//
// Each device offers one output stream in float32 with the rates JUCE reports
// and the channel counts 2 (when the device has more) and all of its output
// channels; the IO procedures run on the device type's real-time thread with
// the device's buffer frame size (512 unless changed; JACK uses the server's
// period). Volume and mute are a software gain on the master element.
//
// Never listed: the "tavro" PCM of the driver and any ALSA device whose
// definition leads to it (such as "default" when the user pointed it there),
// so the processor never plays into its own input.
//
// The device list is scanned on the thread "RealDeviceScan": ALSA every
// 500 ms, JACK every second (JUCE scans it with a short-lived client);
// devices that appear or go are attached and detached then. A JACK device
// whose server went away is dropped at the next scan.
//
// Threading: start/stop from any thread; JUCE is initialised while the
// provider exists (no display needed).

#include "tavro/hal/AudioSystem.h"

#include <memory>

namespace tavro::hal {

class RealProvider : public Provider {
public:
    /// Which of the two device families to list.
    enum class Families { AlsaAndJack, AlsaOnly, JackOnly };

    explicit RealProvider(Families families = Families::AlsaAndJack);
    ~RealProvider() override;

    const char* name() const override { return "real"; }
    void start(AudioSystem& system) override;
    void stop() override;
    /// Scans now and returns when the list is up to date (tools, tests).
    void rescan();

    /// Whether an ALSA PCM name leads to the driver's "tavro" PCM.
    static bool feedsBackIntoProcessor(const std::string& alsaPcmName);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::hal

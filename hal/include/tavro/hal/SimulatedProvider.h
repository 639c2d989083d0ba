#pragma once
// Simulated devices: described in JSON, run by a thread of their own each,
// with fault switches and hooks that change them "from outside" as hardware
// would. Tests and the headless demo use them.
//
// JSON (a file holding {"devices": [ ... ]}, or one device object for
// addDevice); every field but "name" is optional:
//   {
//     "name": "Simulated Speakers", "uniqueIdentifier": "sim:speakers",
//     "bufferFrameSize": 512, "bufferFrameSizeRange": [16, 8192],
//     "safetyOffset": 32,
//     "pacing": "realtime" | "freewheel", "deadline": false,
//     "streams": [ {
//        "format": {"sampleRate": 48000, "channels": 2, "bitsPerChannel": 24, "float": false},
//        "availableFormats": [ {"channels": 2, "bitsPerChannel": 24, "float": false,
//                               "sampleRate": 0, "sampleRateMinimum": 44100,
//                               "sampleRateMaximum": 96000}, ... ] } ],
//     "volume": {"master": {"decibels": 0, "minimum": -96, "maximum": 0, "settable": true},
//                "channels": [ {...} or null, ... ]},
//     "mute": false,
//     "capture": {"file": "/path/out.wav", "seconds": 10},
//     "faults": {"refuseStart": 2, "failRunningState": false,
//                "refuseFormats": [ {"sampleRate": 96000, "channels": 0, "bitsPerChannel": 0} ]}
//   }
// Defaults: one stereo stream at 48000 Hz, 32-bit float, available at 44100,
// 48000, 88200 and 96000 Hz; uniqueIdentifier "sim:" + name; real-time
// pacing; a settable master volume (-96..0 dB) and a mute.
//
// Pacing: "realtime" calls the IO procedures once per buffer period against
// absolute deadlines; "freewheel" calls them back to back (tests). A cycle
// that starts a whole period or more after its time counts as a late
// callback (ioFigures). With "deadline": true a real-time device also tells
// its IO procedures when each cycle must be done (one period after its
// start time), as the real devices do.
// Capture: what the procedures wrote is kept (up to "seconds") and written
// as a 32-bit float WAV file with every stream's channels side by side when
// the device stops. Volume and mute are applied to the captured signal.
//
// Threading: any thread except IO threads; hooks announce their changes on
// the AudioSystem's notification thread.

#include "tavro/hal/AudioSystem.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tavro::hal {

/// Thrown (inside the provider's loading calls only) for a malformed description.
struct SimulatedDeviceError {
    std::string message;
};

/// The fault switches of one simulated device.
struct SimulatedFaults {
    std::uint32_t refuseStart = 0;           ///< the next N starts fail with kErrHardware
    bool failRunningState = false;           ///< reading the running state fails
    std::vector<StreamDescription> refuseFormats;  ///< matching formats (0 = any) are refused
};

class SimulatedDevice;

/// Whether a devices file can be used, read and parsed as the provider reads
/// it (tools check it before they start): on failure `error` says why.
enum class DevicesFileCheck { Ok, Unreadable, Malformed };
DevicesFileCheck checkDevicesFile(const std::string& file, std::string& error);

class SimulatedProvider : public Provider {
public:
    SimulatedProvider();
    /// Devices from a JSON file; the file is read by start(), and a file that
    /// cannot be read or parsed lists no device (the error is logged and kept
    /// in lastError()).
    explicit SimulatedProvider(std::string jsonFile);
    ~SimulatedProvider() override;

    const char* name() const override { return "simulated"; }
    void start(AudioSystem& system) override;
    void stop() override;
    std::string lastError() const;

    // --- hooks (tests, the demo) ----------------------------------------------
    /// Adds a device from its JSON text (one device object). Returns its id, or
    /// kNoDevice with lastError() set when the text is malformed or the unique
    /// identifier is taken.
    DeviceId addDevice(const std::string& json);
    /// Removes the device as if it were unplugged.
    bool removeDevice(const std::string& uniqueIdentifier);
    /// The hardware switches its rate (every stream) or a stream's format by
    /// itself; the change is announced like any other.
    bool changeSampleRate(const std::string& uniqueIdentifier, double rate);
    bool changeFormat(const std::string& uniqueIdentifier, std::uint32_t stream, const StreamDescription& format);
    /// Announces a property change of one channel without changing anything.
    bool announce(const std::string& uniqueIdentifier, Property property, std::uint32_t channel);
    bool setFaults(const std::string& uniqueIdentifier, const SimulatedFaults& faults);
    /// Number of IO cycles the device ran since it was added.
    std::uint64_t cycles(const std::string& uniqueIdentifier) const;
    std::shared_ptr<SimulatedDevice> find(const std::string& uniqueIdentifier) const;

private:
    DeviceId addParsed(std::shared_ptr<SimulatedDevice> device);

    std::string file_;
    mutable std::mutex mutex_;
    AudioSystem* system_ = nullptr;
    std::map<std::string, std::pair<DeviceId, std::shared_ptr<SimulatedDevice>>> devices_;
    std::string lastError_;
};

}  // namespace tavro::hal

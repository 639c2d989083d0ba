#pragma once
// The output "Tavro Audio Processor" in the user's sound server.
//
// Desktop applications play to PipeWire or PulseAudio, not to ALSA. While the
// virtual device exists, the keeper sees to it that the running sound server
// has a sink named "tavro" on the plugin's PCM (PipeWire: an ALSA sink adapter
// created through its library, owned by this process's connection, so it
// goes away with the process; PulseAudio: module-alsa-sink through pactl).
// When the device goes away, or the keeper is destroyed, it removes that sink
// (also one that a fragment declared), so applications move to another output
// instead of waiting for a device that no longer plays. It can make the sink
// the server's default output. It finds the server again after a restart.
//
// Everything it does is written to the controller's log.
//
// Threading: the public operations may be called from any thread; they only
// record what is wanted and wake the keeper's own thread, which does all the
// talking to the server. The destructor waits for the sink's removal (at
// most a few seconds).

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavro::soundserver {

/// The sink's name in the sound server and the name users see.
const char* sinkName();
const char* sinkDescription();

/// Which sound server the keeper talks to.
enum class Server { None, PipeWire, PulseAudio };
const char* serverName(Server server);

class Backend;

class SinkKeeper {
public:
    struct Options {
        /// How often the keeper looks again (the server may have restarted).
        std::chrono::milliseconds interval{2000};
    };

    SinkKeeper();
    explicit SinkKeeper(const Options& options);
    ~SinkKeeper();
    SinkKeeper(const SinkKeeper&) = delete;
    SinkKeeper& operator=(const SinkKeeper&) = delete;

    /// The virtual device exists (add the sink) or not (remove it).
    void setDevicePresent(bool present);
    /// Make the sink the sound server's default output as soon as it exists
    /// (the wish lasts while the virtual device does); logs what happened,
    /// also that no sound server runs.
    void requestDefault();

    /// What the keeper found at its last look.
    struct Status {
        Server server = Server::None;
        bool sinkPresent = false;
        /// Passes made so far (tests wait for the next one).
        unsigned long passes = 0;
    };
    Status status() const;
    /// Waits until the keeper has looked once more after this call.
    bool waitForPass(std::chrono::milliseconds timeout);

private:
    void run();
    void pass(std::unique_lock<std::mutex>& lock);
    void finish();
    bool chooseServer();

    Options options_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable passed_;
    bool stopping_ = false;
    bool devicePresent_ = false;
    bool defaultRequested_ = false;
    bool changed_ = true;
    unsigned long started_ = 0;
    Status status_;
    // Keeper thread only.
    std::unique_ptr<Backend> backend_;
    Server loggedServer_ = Server::None;
    bool serverLogged_ = false;
    std::chrono::steady_clock::time_point nextAddAttempt_{};
    std::chrono::steady_clock::time_point nextFullCheck_{};
    std::string lastAddError_;
    bool defaultPending_ = false;
    bool defaultWaitLogged_ = false;
    std::thread thread_;
};

}  // namespace tavro::soundserver
